// The desktop layer on GTK 3 and WebKit2GTK 4.1.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/deep_links.h"
#include "shell/gtk/desktop_roles.h"
#include "shell/reload_budget.h"
#include "shell/shell.h"

// Every C callback of this layer is declared noexcept: an exception must not unwind through
// GLib's C frames, so one that escapes ends the program through the crash hook, as an escaping
// exception of a posted task does.

namespace pelmor::shell::gtk {

class GtkShell;

// One web view of window `main`. Signal handlers hold a pointer to it; they are disconnected
// before it goes, so a late signal never reaches a view that is gone.
struct ViewEntry {
  GtkShell* shell = nullptr;
  std::string label;
  WebKitWebView* view = nullptr;
  ViewSpec options;
  bool painted = false;
  // Reloads after the view's web process ended.
  ReloadBudget reloads;
};

// The cover laid over the views: its drawing area in the window's overlay and the packaged
// image, kept scaled for the scale factor it was last drawn at.
struct Cover {
  CoverLook look;
  GtkWidget* area = nullptr;
  GdkPixbuf* image = nullptr;
  GdkPixbuf* scaled = nullptr;
  int scaled_for = 0;

  Cover() = default;
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;
  ~Cover();
};

// An open folder dialog and the callback that settles its promise.
struct FolderPick {
  GtkShell* shell;
  GtkFileChooserNative* dialog;
  GtkWidget* fallback;  // the chooser's own GTK dialog when no portal serves it, held
  std::function<void(std::optional<std::string>)> done;
};

class GtkShell final : public Shell {
 public:
  // An empty key (no randomness could be had) leaves the invoke channel refusing every call.
  GtkShell(GtkApplication* application, std::string invoke_key);
  ~GtkShell() override;

  std::shared_ptr<MainThreadDoor> door() override { return door_; }

  std::expected<void, std::string> create_window(const WindowSpec& options) override;
  bool has_window() override { return window_ != nullptr; }
  std::expected<void, std::string> show_window() override;
  void hide_window() override;
  void focus_window() override;
  void unminimize_window() override;
  void minimize_window() override;
  void toggle_maximize_window() override;
  bool is_window_maximized() override;
  void start_window_drag() override;
  std::optional<PhysicalSize> window_inner_size() override;
  std::optional<double> window_scale_factor() override;
  std::optional<bool> is_window_visible() override;
  void on_window_event(std::function<void(WindowEvent)> handler) override;

  std::expected<void, std::string> add_view(const ViewSpec& options) override;
  bool has_view(std::string_view label) override;
  void eval_script(std::string_view label, std::string_view script) override;
  void navigate_view(std::string_view label, std::string_view url) override;
  std::optional<std::string> view_url(std::string_view label) override;
  void show_view(std::string_view label) override;
  void hide_view(std::string_view label) override;
  void focus_view(std::string_view label) override;
  void close_view(std::string_view label) override;
  void set_view_size(std::string_view label, double width, double height) override;
  void cover_views(const CoverLook& cover) override;
  void uncover_views() override;

  void on_invoke(std::function<void(const Invocation&, InvokeReply)> handler) override;

  void open_external(std::string_view uri, std::function<void(bool)> done) override;
  void pick_folder(std::string_view title,
                   std::function<void(std::optional<std::string>)> done) override;
  void quit() override;

  DeepLinks* deep_links() override { return deep_links_.get(); }
  void set_deep_links(std::unique_ptr<DeepLinks> links) { deep_links_ = std::move(links); }

  Menus& menus() override { return menus_; }
  Tray& tray() override { return tray_; }
  Notifier& notifier() override { return notifier_; }
  Badge& badge() override { return badge_; }

  // Window `main`; null until it is created.
  GtkWindow* window() const { return window_; }

  // Used by the signal handlers of this layer.
  void emit_window_event(WindowEvent event);
  void handle_invoke(ViewEntry& entry, JSCValue* message, WebKitScriptMessageReply* reply);
  void handle_web_process_ended(ViewEntry& entry, WebKitWebProcessTerminationReason reason);
  void finish_folder_pick(FolderPick* pick, std::optional<std::string> chosen);
  void note_configure(int width, int height);
  void note_window_state(bool maximized) { maximized_ = maximized; }
  void note_button_press(const GdkEventButton& event) {
    last_press_ = Press{event.button, event.x_root, event.y_root, event.time};
  }

 private:
  WebKitWebView* find(std::string_view label);
  WebKitWebContext* web_context();
  void cancel_folder_picks();

  GtkApplication* application_;
  std::shared_ptr<MainThreadDoor> door_;
  GtkWindow* window_ = nullptr;
  // The views sit in the layout; the overlay holds the layout and, above it, the cover.
  GtkWidget* overlay_ = nullptr;
  GtkWidget* layout_ = nullptr;
  std::unique_ptr<Cover> cover_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<ViewEntry>, std::less<>> views_;
  std::function<void(WindowEvent)> window_handler_;
  std::function<void(const Invocation&, InvokeReply)> invoke_handler_;
  std::string invoke_key_;
  std::vector<std::unique_ptr<FolderPick>> folder_picks_;
  int last_width_ = 0, last_height_ = 0;
  Rgba background_{255, 255, 255, 255};
  // The window manager maximises asynchronously; the page asks right after toggling, so the
  // state answered is the one last asked for until the manager reports the real one.
  bool maximized_ = false;
  // A drag is asked for by page script after the press that began it; the manager wants that
  // press's position and time.
  struct Press {
    guint button;
    double x_root, y_root;
    guint32 time;
  };
  std::optional<Press> last_press_;
  std::unique_ptr<DeepLinks> deep_links_;

  // The desktop's roles; the tray holds menus of menus_, so it goes first.
  GtkMenus menus_{*this};
  GtkTray tray_{menus_};
  GtkNotifier notifier_{G_APPLICATION(application_)};
  GtkBadge badge_{G_APPLICATION(application_)};
};

// The style sheet that gives window `main`, and no other window, its background colour. Written
// without the locale: GTK's parser reads a decimal point only.
std::string window_background_css(Rgba background);

// The page-side half of the invoke channel, given to the top frame of every view first.
std::string shell_page_script(std::string_view invoke_key);

// Queues a task for the GTK main loop; what the shell's door delivers to.
void deliver_to_main_loop(std::function<void()> task);

// Where the packaged pages and their files live among the program's compiled-in resources.
inline constexpr std::string_view packaged_resource_root = "/com/pelmor/app/pages";

// Serves the packaged pages compiled into the program under the packaged scheme.
void register_packaged_scheme(WebKitWebContext* context);

}  // namespace pelmor::shell::gtk
