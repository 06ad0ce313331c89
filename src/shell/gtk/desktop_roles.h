// The desktop's roles around window `main` on GTK: menus, the tray icon (through the
// appindicator library, loaded at run time), notifications that can be clicked and the
// launcher badge. Each is its own small class; GtkShell owns one of each and hands them out.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/menus.h"
#include "shell/notifier.h"
#include "shell/tray.h"

namespace pelmor::shell::gtk {

class GtkShell;

class GtkMenus final : public Menus {
 public:
  explicit GtkMenus(GtkShell& shell) : shell_(shell) {}
  ~GtkMenus() override;
  GtkMenus(const GtkMenus&) = delete;
  GtkMenus& operator=(const GtkMenus&) = delete;

  std::expected<MenuId, std::string> build_menu(
      const std::vector<MenuEntry>& entries,
      std::function<void(std::string_view id)> on_item) override;
  void popup_menu(MenuId menu, double x, double y) override;
  void set_checked(MenuId menu, std::string_view item_id, bool checked) override;
  void drop_menu(MenuId menu) override;

  // The GTK menu and one of its items, for the tray; null when gone.
  GtkMenu* gtk_menu(MenuId menu);
  GtkWidget* gtk_item(MenuId menu, std::string_view item_id);

  // Used by the signal handlers of this layer.
  struct Item {
    GtkMenus* menus;
    MenuId menu;
    std::string id;
    std::optional<StandardItem> standard;
  };
  void activate(const Item& item);

 private:
  struct Built {
    GtkWidget* menu = nullptr;  // held
    std::function<void(std::string_view)> on_item;
    std::vector<std::unique_ptr<Item>> items;
    std::map<std::string, GtkWidget*, std::less<>> widgets;
  };
  std::expected<void, std::string> add_entries(Built& built, MenuId id, GtkWidget* menu,
                                               const std::vector<MenuEntry>& entries);
  void run_standard(StandardItem which);

  GtkShell& shell_;
  std::map<MenuId, std::unique_ptr<Built>> menus_;
  MenuId last_id_ = 0;
};

// The appindicator library's few functions this program calls, found with dlsym.
struct IndicatorLibrary;

// Whether an appindicator library with those functions can be loaded: without one there is no
// tray icon, whatever the desktop runs.
bool tray_library_available();

class GtkTray final : public Tray {
 public:
  explicit GtkTray(GtkMenus& menus) : menus_(menus) {}
  ~GtkTray() override;
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  std::optional<IconImage> default_icon() override;
  std::expected<void, std::string> create_tray(const TraySpec& options) override;
  bool has_tray() override { return indicator_ != nullptr; }
  void set_tray_menu(MenuId menu) override;
  void set_tray_image(const IconImage& image) override;
  void set_tray_tooltip(std::string_view text) override;

 private:
  GtkMenus& menus_;
  const IndicatorLibrary* library_ = nullptr;
  GObject* indicator_ = nullptr;
  std::string icon_folder_;  // where the icon's pictures are written for the tray host
  std::string icon_name_;    // the picture shown now, a file name in icon_folder_ without ".png"
  unsigned icon_serial_ = 0;
};

class GtkNotifier final : public Notifier {
 public:
  explicit GtkNotifier(GApplication* application) : application_(application) {}
  ~GtkNotifier() override;
  GtkNotifier(const GtkNotifier&) = delete;
  GtkNotifier& operator=(const GtkNotifier&) = delete;

  void notify(std::string_view title, std::string_view body,
              std::function<void()> on_click) override;

  // What the notification service's answers and signals reach.
  struct Clicks {
    // The click action of each shown notification, by the id the service gave it.
    std::map<guint32, std::function<void()>> actions;
  };

 private:
  void subscribe(GDBusConnection* bus);

  GApplication* application_;
  std::shared_ptr<Clicks> clicks_ = std::make_shared<Clicks>();
  GDBusConnection* subscribed_bus_ = nullptr;
  guint invoked_subscription_ = 0, closed_subscription_ = 0, owner_subscription_ = 0;
};

class GtkBadge final : public Badge {
 public:
  explicit GtkBadge(GApplication* application) : application_(application) {}
  void set_badge_count(std::optional<int> count) override;

 private:
  GApplication* application_;
};

}  // namespace pelmor::shell::gtk
