/*
 * Builds the window's own menu from a fixed list of entries, turns each chosen item id into a
 * program action or a script run in the app view, and keeps every registered "Open at Login" check
 * item in step with the autostart entry. build_app_menu must run first: it stores the built menu
 * in app.state.app_menu, which open_app_menu pops up. It also records the check item, so
 * toggle_open_at_login can tick it along with any other item registered the same way.
 */
#include "app/menu.h"

#include "app/launch_at_login.h"
#include "app/windows.h"
#include "service/urls.h"

namespace pelmor::app {
namespace {

using shell::MenuEntry;
using Kind = MenuEntry::Kind;
using shell::StandardItem;

// Fields in order: kind, id, label, accelerator, checked flag, standard item, children; each
// helper fills only what its kind uses.
MenuEntry item(std::string id, std::string label, std::string accelerator = "") {
  return {Kind::item, std::move(id), std::move(label), std::move(accelerator), false, {}, {}};
}
MenuEntry separator() { return {Kind::separator, "", "", "", false, {}, {}}; }
MenuEntry standard(StandardItem which) { return {Kind::standard, "", "", "", false, which, {}}; }
MenuEntry submenu(std::string title, std::vector<MenuEntry> children) {
  return {Kind::submenu, "", std::move(title), "", false, {}, std::move(children)};
}

constexpr std::string_view open_palette_script =
    "window.dispatchEvent(new Event('pelmor:open-command-palette'))";
constexpr std::string_view toggle_sidebar_script =
    "window.dispatchEvent(new Event('pelmor:toggle-sidebar-collapsed'))";

}  // namespace

// Trailing slashes are trimmed first, and an empty path becomes "/". "/chat/" becomes "/chat",
// which only fires pelmor:new-chat. "/chat/abc" fires it and then goes to /chat. "/settings" only
// goes to /chat.
const std::string_view new_chat_script =
    "(function(){var p=location.pathname.replace(/\\/+$/,'');if(p==='')p='/';"
    "if(p==='/chat'||p.indexOf('/chat/')===0){window.dispatchEvent(new Event('pelmor:new-chat'));}"
    "if(p!=='/chat'){location.assign('/chat');}})()";

// The startsWith test also matches paths such as "/chatroom", which stay where they are. The focus
// event fires even while a navigation is starting.
const std::string_view focus_composer_script =
    "(function(){window.dispatchEvent(new Event('pelmor:close-command-palette'));"
    "if(!location.pathname.startsWith('/chat')){location.assign('/chat');}"
    "window.dispatchEvent(new Event('pelmor:focus-composer'));})()";

// The flag is only the starting tick; later changes go through set_checked in
// toggle_open_at_login.
std::vector<MenuEntry> app_menu_entries(bool open_at_login) {
  MenuEntry login{Kind::check, "open-at-login", "Open at Login", "", open_at_login, {}, {}};
  return {
      submenu("File", {item("new-chat", "New Chat", "CmdOrCtrl+N"), separator(),
                       item("settings", "Settings\u2026", "CmdOrCtrl+,"), separator(), login,
                       separator(), standard(StandardItem::close_window), separator(),
                       item("quit", "Quit Pelmor")}),
      submenu("Edit", {standard(StandardItem::undo), standard(StandardItem::redo), separator(),
                       standard(StandardItem::cut), standard(StandardItem::copy),
                       standard(StandardItem::paste), standard(StandardItem::select_all)}),
      submenu("View", {item("open-palette", "Command Palette", "CmdOrCtrl+K"),
                       item("focus-composer", "Focus Composer", "CmdOrCtrl+L"),
                       item("toggle-sidebar", "Toggle Sidebar"), separator(),
                       item("reload", "Reload", "CmdOrCtrl+R")}),
      submenu("Window", {standard(StandardItem::minimize), standard(StandardItem::maximize)}),
  };
}

std::expected<void, std::string> build_app_menu(App& app) {
  // The callback holds app by reference, so app must outlive the menu.
  auto menu = app.shell.menus().build_menu(
      app_menu_entries(open_at_login_ticked()),
      [&app](std::string_view id) { handle_app_menu_item(app, id); });
  if (!menu) return std::unexpected(menu.error());
  register_open_at_login_item(app, *menu, "open-at-login");
  app.state.app_menu = *menu;
  return {};
}

void open_app_menu(App& app) {
  // With no window or no built menu, nothing happens.
  if (!app.shell.has_window() || !app.state.app_menu) return;
  // Just below the page's menu button in the top left corner of the title bar.
  app.shell.menus().popup_menu(*app.state.app_menu, 6, 36);
}

void handle_app_menu_item(App& app, std::string_view id) {
  if (id == "quit") return quit_app(app);
  if (id == "reload") {
    // A view that reports no URL is not reloaded.
    if (const auto url = app.shell.view_url(app_view)) app.shell.navigate_view(app_view, *url);
    return;
  }
  if (id == "new-chat") {
    app.state.pending_path.set(std::nullopt);
    focus_main_window(app);
    return run_in_app_view(app, new_chat_script);
  }
  if (id == "settings") {
    // Settings are not one of the in-app paths the tray and notifications may open; only this
    // item goes there.
    const std::string base = app.gate ? app.gate->origin : app.web_url;
    app.shell.navigate_view(app_view,
                            std::string(service::strip_trailing_slashes(base)) + "/settings");
    return;
  }
  if (id == "open-palette") return run_in_app_view(app, open_palette_script);
  if (id == "toggle-sidebar") return run_in_app_view(app, toggle_sidebar_script);
  if (id == "focus-composer") return run_in_app_view(app, focus_composer_script);
  // Ids not matched above are ignored.
  if (id == "open-at-login") return toggle_open_at_login(app);
}

// When the entry's state cannot be read, the item shows unticked.
bool open_at_login_ticked() { return launch_at_login_enabled().value_or(false); }

void register_open_at_login_item(App& app, shell::MenuId menu, std::string id) {
  // Read, append and write back; the same menu and id pair can be added twice.
  auto items = app.state.open_at_login_items.get();
  items.push_back({menu, std::move(id)});
  app.state.open_at_login_items.set(std::move(items));
}

void toggle_open_at_login(App& app) {
  const auto enabled = launch_at_login_enabled();
  // An unreadable state counts as off, so the toggle enables. A readable true disables and a
  // readable false enables.
  const bool target = !enabled || !*enabled;
  // A failure to switch shows in the answer read back below.
  static_cast<void>(target ? enable_launch_at_login() : disable_launch_at_login());
  // Ticks follow the state read back after the switch. Only when that read fails do they show the
  // intended target.
  const bool ticked = launch_at_login_enabled().value_or(target);
  for (const auto& item : app.state.open_at_login_items.get()) {
    app.shell.menus().set_checked(item.menu, item.id, ticked);
  }
}

void quit_app(App& app) { app.shell.quit(); }

void run_in_app_view(App& app, std::string_view script) { app.shell.eval_script(app_view, script); }

}  // namespace pelmor::app
