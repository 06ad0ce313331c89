// The desktop layer as the rest of the program sees it: one window `main`, web views stacked
// in it and looked up by label, the desktop's opener, notifications and folder dialog, and the
// one door into the main thread. The GTK/WebKit implementation lives in shell/gtk; tests use a
// recording fake. Every method must be called on the main thread; other threads reach it only
// through its door, which they hold on to, never through the shell itself.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/deep_links.h"
#include "shell/main_thread_door.h"
#include "shell/menus.h"
#include "shell/notifier.h"
#include "shell/tray.h"

namespace pelmor::shell {

enum class Navigation { allow, deny };

enum class WindowEvent { close_requested, focused, unfocused, resized, scale_factor_changed };

struct Rgba {
  unsigned char r, g, b, a;
};

struct WindowSpec {
  std::string title;
  int width = 0, height = 0;          // logical pixels
  int min_width = 0, min_height = 0;  // logical pixels
  Rgba background{0, 0, 0, 255};
  bool decorated = true;
  bool resizable = true;
};

struct ViewSpec {
  std::string label;
  // An http(s) URL or packaged_page_url(...); empty: nothing loads until navigate_view.
  std::string url;
  std::string user_agent;   // empty: the engine's own
  std::string init_script;  // runs at the start of every document of the top frame only
  // Decides every navigation of the view, the top frame's and every sub-frame's alike (a frame
  // given an address of its own goes through it too); empty allows everything.
  std::function<Navigation(const std::string& url)> on_navigation;
  // Called for window.open and links with a new-window target. No window is ever created.
  std::function<void(const std::string& url)> on_new_window;
  std::function<void()> on_load_finished;
  // Called once, soon after the view has shown its first frame of the top document.
  std::function<void()> on_first_paint;
  double x = 0, y = 0, width = 0, height = 0;  // logical pixels
};

// A picture the desktop layer draws itself over every view of window `main`: a plain colour with
// a packaged image on it. It needs no web process, so it can be on screen with the window's
// very first frame, before any page has painted.
struct CoverLook {
  Rgba background{0, 0, 0, 255};
  std::string image;                         // a packaged file's name, e.g. "ribbon.png"
  double image_width = 0, image_height = 0;  // logical pixels
  // Where the image's centre sits, counted from the window's centre; logical pixels.
  double centre_dx = 0, centre_dy = 0;
};

struct PhysicalSize {
  int width = 0, height = 0;
};

// A call of `core.invoke(command, args)` from page script. The shell has already checked that
// it came from the top frame that received the shell's own script; who may call what is the
// program's decision.
struct Invocation {
  std::string view_label;
  std::string page_url;   // the view's current top-level URL, read by the shell, not the page
  std::string command;
  std::string args_json;  // the JSON text of the arguments object as the page sent it
};

// Settles the page's promise: a JSON text to fulfil with, or a sentence to reject with.
using InvokeReply = std::function<void(std::expected<std::string, std::string>)>;

// Packaged pages are compiled into the program and served under this scheme.
inline constexpr std::string_view packaged_scheme = "pelmor-app";
std::string packaged_page_url(std::string_view name);
bool is_packaged_page(std::string_view url);

class Shell {
 public:
  virtual ~Shell() = default;

  // The door into the main thread. It stays valid after the shell is gone; it is closed then.
  virtual std::shared_ptr<MainThreadDoor> door() = 0;

  // Window `main`.
  virtual std::expected<void, std::string> create_window(const WindowSpec& options) = 0;
  virtual bool has_window() = 0;
  virtual std::expected<void, std::string> show_window() = 0;
  virtual void hide_window() = 0;
  virtual void focus_window() = 0;
  virtual void unminimize_window() = 0;
  virtual void minimize_window() = 0;
  virtual void toggle_maximize_window() = 0;
  virtual bool is_window_maximized() = 0;
  virtual void start_window_drag() = 0;
  virtual std::optional<PhysicalSize> window_inner_size() = 0;
  virtual std::optional<double> window_scale_factor() = 0;
  virtual std::optional<bool> is_window_visible() = 0;
  // Close requests are always prevented; the handler decides what happens instead.
  virtual void on_window_event(std::function<void(WindowEvent)> handler) = 0;

  // Views of window `main`, looked up by label. Operations on a missing view do nothing.
  virtual std::expected<void, std::string> add_view(const ViewSpec& options) = 0;
  virtual bool has_view(std::string_view label) = 0;
  virtual void eval_script(std::string_view label, std::string_view script) = 0;
  virtual void navigate_view(std::string_view label, std::string_view url) = 0;
  virtual std::optional<std::string> view_url(std::string_view label) = 0;
  virtual void show_view(std::string_view label) = 0;
  virtual void hide_view(std::string_view label) = 0;
  virtual void focus_view(std::string_view label) = 0;
  virtual void close_view(std::string_view label) = 0;
  virtual void set_view_size(std::string_view label, double width, double height) = 0;

  // Lays the cover over every view of window `main`, replacing one already there; it follows
  // the window's size, and the pointer reaches the views beneath it.
  virtual void cover_views(const CoverLook& cover) = 0;
  // Takes the cover away; nothing happens without one.
  virtual void uncover_views() = 0;

  // Page script's `core.invoke`; one handler for every view.
  virtual void on_invoke(std::function<void(const Invocation&, InvokeReply)> handler) = 0;

  // The desktop: default opener, notifications, folder dialog. None of them holds up the main
  // thread while the desktop answers.
  // Hands a URI (or an absolute path) to the default opener; `done`, when given, learns later
  // on the main thread whether the opener reported success.
  virtual void open_external(std::string_view uri, std::function<void(bool opened)> done) = 0;
  // A notification that does nothing when clicked.
  void show_notification(std::string_view title, std::string_view body) {
    notifier().notify(title, body, {});
  }
  // Opens a folder chooser modal to window `main` without blocking the main loop; `done` gets
  // the chosen path, or nothing whenever the dialog goes away otherwise (cancelled, closed,
  // destroyed, the program ending).
  virtual void pick_folder(std::string_view title,
                           std::function<void(std::optional<std::string>)> done) = 0;

  // The deep-link component; nothing when the desktop layer has none.
  virtual DeepLinks* deep_links() { return nullptr; }

  // The tray icon's tooltip; nothing happens while there is no tray icon.
  void set_tray_tooltip(std::string_view text) { tray().set_tray_tooltip(text); }

  // The desktop's roles around the window, one interface each.
  virtual Menus& menus() = 0;
  virtual Tray& tray() = 0;
  virtual Notifier& notifier() = 0;
  virtual Badge& badge() = 0;

  virtual void quit() = 0;
};

}  // namespace pelmor::shell
