// Menus on GTK: a menu of items, check items, separators, the desktop's standard editing and
// window items, and submenus, popped up over window `main` or handed to the tray.
#include "shell/gtk/desktop_roles.h"
#include "shell/gtk/gtk_shell.h"

namespace pelmor::shell::gtk {
namespace {

// GTK calls this for every click on a non-separator item. The data is the Item that add_entries
// stored in its menu's Built, and release disconnects this handler before that Built is freed.
void on_item_activate(GtkMenuItem*, gpointer data) noexcept {
  const auto* item = static_cast<GtkMenus::Item*>(data);
  item->menus->activate(*item);
}

// "CmdOrCtrl+N" in GTK's own words: the key shows beside the label. Accelerators are shown on
// the items only, never taken from the page: a web page keeps its own shortcuts.
void show_accelerator(GtkWidget* item, std::string_view accelerator) {
  if (accelerator.empty()) return;
  // Only the text after the last '+' is kept, and Control is always put in front of it. For
  // example, "CmdOrCtrl+N" becomes "<Control>N". Without a '+', rfind gives npos and npos + 1 is
  // 0, so the whole string is used as the key.
  std::string key(accelerator.substr(accelerator.rfind('+') + 1));
  // GTK parses keys by their keyval names, and the name for ',' is "comma". "CmdOrCtrl+,"
  // therefore becomes "<Control>comma".
  if (key == ",") key = "comma";
  guint keyval = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse(("<Control>" + key).c_str(), &keyval, &modifiers);
  // gtk_accelerator_parse leaves keyval at 0 for a name it does not know, and then no accelerator
  // is shown.
  if (keyval == 0) return;
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  // An item made with a label has a GtkAccelLabel as its child; the check guards the cast.
  if (GTK_IS_ACCEL_LABEL(label)) {
    // Letter keyvals are set lowercase, so "<Control>N" shows the same key as "<Control>n".
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), gdk_keyval_to_lower(keyval), modifiers);
  }
}

// Gives the fixed English label of a standard item; a value outside the enum gets an empty label.
const char* standard_label(StandardItem which) {
  switch (which) {
    case StandardItem::close_window: return "Close Window";
    case StandardItem::undo: return "Undo";
    case StandardItem::redo: return "Redo";
    case StandardItem::cut: return "Cut";
    case StandardItem::copy: return "Copy";
    case StandardItem::paste: return "Paste";
    case StandardItem::select_all: return "Select All";
    case StandardItem::minimize: return "Minimize";
    case StandardItem::maximize: return "Maximize";
  }
  return "";
}

// Maps the editing items to WebKit editing commands. The window items give nullptr, but
// run_standard returns for those before it gets here.
const char* editing_command(StandardItem which) {
  switch (which) {
    case StandardItem::undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case StandardItem::redo: return WEBKIT_EDITING_COMMAND_REDO;
    case StandardItem::cut: return WEBKIT_EDITING_COMMAND_CUT;
    case StandardItem::copy: return WEBKIT_EDITING_COMMAND_COPY;
    case StandardItem::paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case StandardItem::select_all: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

// Disconnects every item of the menu first: the tray host or a popup may hold the menu a moment
// longer, and a late click must not reach items that are gone.
void release(GtkWidget* menu) {
  // Walks the direct children and recurses into submenus, so items nested at any depth lose their
  // handler too.
  gtk_container_foreach(
      GTK_CONTAINER(menu),
      [](GtkWidget* item, gpointer) noexcept {
        // Matching by function alone removes every on_item_activate connection on the widget,
        // whatever its data. Separators have none, so nothing is removed from them.
        g_signal_handlers_disconnect_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(on_item_activate),
                                             nullptr);
        if (GTK_IS_MENU_ITEM(item)) {
          if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
            release(submenu);
          }
        }
      },
      nullptr);
}

}  // namespace

// Each menu is disconnected before this object's reference is dropped. If the tray or a popup
// still holds the widget, a click on it then finds no handler pointing into the freed Items.
GtkMenus::~GtkMenus() {
  for (auto& [id, built] : menus_) {
    release(built->menu);
    g_object_unref(built->menu);
  }
}

// An unknown id is ignored. The order matters: handlers go first, then the reference, and only
// then the Built whose Items the handlers pointed at.
void GtkMenus::drop_menu(MenuId id) {
  const auto it = menus_.find(id);
  if (it == menus_.end()) return;
  release(it->second->menu);
  g_object_unref(it->second->menu);
  menus_.erase(it);
}

// Items of every submenu go into the same Built as the top menu. Because of that, gtk_item and
// set_checked find nested items by their entry id. On an error, the widgets already appended are
// left for build_menu to destroy with the whole menu.
std::expected<void, std::string> GtkMenus::add_entries(Built& built, MenuId id, GtkWidget* menu,
                                                       const std::vector<MenuEntry>& entries) {
  for (const auto& entry : entries) {
    GtkWidget* widget = nullptr;
    std::optional<StandardItem> standard;
    switch (entry.kind) {
      case MenuEntry::Kind::separator:
        // Separators get no Item and no handler, so they can never be looked up or activated.
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      case MenuEntry::Kind::submenu: {
        widget = gtk_menu_item_new_with_label(entry.label.c_str());
        GtkWidget* child = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), child);
        if (auto added = add_entries(built, id, child, entry.children); !added) {
          // The item is still floating and in no container. Sinking it and then unreffing it
          // destroys it together with its submenu.
          g_object_ref_sink(widget);
          g_object_unref(widget);
          return added;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        continue;
      }
      case MenuEntry::Kind::item:
        widget = gtk_menu_item_new_with_label(entry.label.c_str());
        break;
      case MenuEntry::Kind::check:
        widget = gtk_check_menu_item_new_with_label(entry.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
        break;
      case MenuEntry::Kind::standard:
        widget = gtk_menu_item_new_with_label(standard_label(entry.standard));
        standard = entry.standard;
        break;
    }
    if (!widget) return std::unexpected("the menu item " + entry.id + " could not be made");
    show_accelerator(widget, entry.accelerator);
    // Each Item is held by unique_ptr, so its address stays fixed as the vector grows; the signal
    // keeps that raw address.
    auto& item = built.items.emplace_back(std::make_unique<Item>(Item{this, id, entry.id, standard}));
    g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), item.get());
    // An item with an empty id still runs on_item, but it cannot be looked up. When ids repeat,
    // the later widget replaces the earlier one in the map.
    if (!entry.id.empty()) built.widgets[entry.id] = widget;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return {};
}

std::expected<MenuId, std::string> GtkMenus::build_menu(
    const std::vector<MenuEntry>& entries, std::function<void(std::string_view)> on_item) {
  // Ids come only from this increment and are never reused, even for menus that failed or were
  // dropped.
  const MenuId id = ++last_id_;
  auto built = std::make_unique<Built>();
  built->menu = gtk_menu_new();
  // The sink makes the menu owned by Built. Attaching it to the window or handing it to the tray
  // then does not take it over.
  g_object_ref_sink(built->menu);
  built->on_item = std::move(on_item);
  if (auto added = add_entries(*built, id, built->menu, entries); !added) {
    // Dropping the only reference destroys the partly built menu. Its Items go with `built`, and
    // no handler survives because the widgets are gone.
    g_object_unref(built->menu);
    return std::unexpected(added.error());
  }
  // Items are made hidden, so everything is shown once here, before the menu is popped up or given
  // to the tray.
  gtk_widget_show_all(built->menu);
  menus_[id] = std::move(built);
  return id;
}

void GtkMenus::popup_menu(MenuId id, double x, double y) {
  GtkMenu* menu = gtk_menu(id);
  GtkWindow* window = shell_.window();
  // An unknown id, a missing window or a window not yet realized makes this a no-op, since the
  // popup needs the window's GdkWindow.
  if (!menu || !window || !gtk_widget_get_realized(GTK_WIDGET(window))) return;
  if (gtk_menu_get_attach_widget(menu) != GTK_WIDGET(window)) {
    // A menu can have only one attach widget, so one attached elsewhere is detached before it is
    // attached to the window.
    if (gtk_menu_get_attach_widget(menu)) gtk_menu_detach(menu);
    gtk_menu_attach_to_widget(menu, GTK_WIDGET(window), nullptr);
  }
  // A 1×1 rectangle at the point, in window coordinates; fractions are truncated, so (10.7, 4.2)
  // becomes (10, 4).
  const GdkRectangle at{static_cast<int>(x), static_cast<int>(y), 1, 1};
  // North-west gravity on both the rectangle and the menu puts the menu's top-left corner at the
  // point.
  gtk_menu_popup_at_rect(menu, gtk_widget_get_window(GTK_WIDGET(window)), &at,
                         GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

void GtkMenus::set_checked(MenuId id, std::string_view item_id, bool checked) {
  GtkWidget* widget = gtk_item(id, item_id);
  // An unknown menu or id, or an item that is not a check item, is ignored.
  if (!widget || !GTK_IS_CHECK_MENU_ITEM(widget)) return;
  // Setting the tick activates the item in GTK; that is not the user choosing it.
  g_signal_handlers_block_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                  reinterpret_cast<gpointer>(on_item_activate), nullptr);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
  g_signal_handlers_unblock_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                    reinterpret_cast<gpointer>(on_item_activate), nullptr);
}

GtkMenu* GtkMenus::gtk_menu(MenuId id) {
  const auto it = menus_.find(id);
  return it == menus_.end() ? nullptr : GTK_MENU(it->second->menu);
}

GtkWidget* GtkMenus::gtk_item(MenuId id, std::string_view item_id) {
  const auto it = menus_.find(id);
  if (it == menus_.end()) return nullptr;
  const auto widget = it->second->widgets.find(item_id);
  return widget == it->second->widgets.end() ? nullptr : widget->second;
}

void GtkMenus::activate(const Item& item) {
  // Standard items act on their own and never reach the menu's on_item.
  if (item.standard) return run_standard(*item.standard);
  const auto it = menus_.find(item.menu);
  // The menu may have been dropped since the click, or it may have no handler; then the click is
  // ignored.
  if (it == menus_.end() || !it->second->on_item) return;
  // A copy: the handler may build menus, and the id must outlive a rebuilt one.
  const auto on_item = it->second->on_item;
  // `item` lives in the menu's Built, which the handler may free by dropping or rebuilding that
  // menu.
  const std::string id = item.id;
  on_item(id);
}

void GtkMenus::run_standard(StandardItem which) {
  switch (which) {
    // Window items go to the shell. The rest fall through to the editing commands below.
    case StandardItem::close_window: return shell_.emit_window_event(WindowEvent::close_requested);
    case StandardItem::minimize: return shell_.minimize_window();
    case StandardItem::maximize: return shell_.toggle_maximize_window();
    default: break;
  }
  // Editing acts on the page that has the keyboard.
  GtkWindow* window = shell_.window();
  GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
  // When nothing has focus, or the focus is not a web view, an editing item does nothing.
  if (focus && WEBKIT_IS_WEB_VIEW(focus)) {
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), editing_command(which));
  }
}

}  // namespace pelmor::shell::gtk
