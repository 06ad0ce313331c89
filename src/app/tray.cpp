/*
 * Builds the tray icon and its menu from the app list kept in app.state, and routes its clicks and
 * items. filter_tray_apps trims the page's list, tray_menu_entries lays it out between fixed
 * items, and build_tray_menu turns the entries into a shell menu whose "Open at Login" item it
 * registers. create_tray_icon makes the icon once, recording its menu in app.state.tray_menu;
 * set_tray_apps later rebuilds the menu and drops the recorded one. Item ids come back through
 * handle_tray_menu_item.
 */
#include "app/tray.h"

#include "app/app_paths.h"
#include "app/menu.h"
#include "app/runner.h"
#include "app/windows.h"
#include "service/identity.h"

namespace pelmor::app {
namespace {

using shell::MenuEntry;
using Kind = MenuEntry::Kind;

// The rest of an id with this prefix is the app id, put after "/apps/" by handle_tray_menu_item.
constexpr std::string_view app_item_prefix = "tray-app:";

bool valid_app_id(std::string_view id) {
  // The range checks are ASCII only, so every byte of a non-ASCII character fails, whichever way
  // char is signed.
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

MenuEntry item(std::string id, std::string label) {
  // The false field is the tick state, which only the "Open at Login" check entry sets.
  return {Kind::item, std::move(id), std::move(label), "", false, {}, {}};
}
MenuEntry separator() { return {Kind::separator, "", "", "", false, {}, {}}; }

}  // namespace

std::vector<TrayApp> filter_tray_apps(const std::vector<TrayApp>& apps) {
  std::vector<TrayApp> kept;
  for (const auto& entry : apps) {
    // Only valid entries count toward the limit: with 15 entries of which 2 among the first 14 are
    // invalid, the first 12 valid ones are kept.
    if (kept.size() == max_tray_apps) break;
    if (valid_app_id(entry.id)) kept.push_back(entry);
  }
  return kept;
}

std::vector<MenuEntry> tray_menu_entries(const std::vector<TrayApp>& apps, bool open_at_login) {
  std::vector<MenuEntry> entries = {item("tray-open", "Open Pelmor"),
                                    item("tray-new-chat", "New Chat"), separator()};
  for (const auto& entry : apps) {
    entries.push_back(item(std::string(app_item_prefix) + entry.id, entry.name));
  }
  // Without apps no second separator follows the first. With two apps the menu has 10 entries: 3
  // fixed, 2 apps, separator, stop, check, separator, quit.
  if (!apps.empty()) entries.push_back(separator());
  entries.push_back(item("tray-stop-build", "Stop build"));
  entries.push_back(
      {Kind::check, "tray-open-at-login", "Open at Login", "", open_at_login, {}, {}});
  entries.push_back(separator());
  entries.push_back(item("tray-quit", "Quit Pelmor"));
  return entries;
}

std::expected<shell::MenuId, std::string> build_tray_menu(App& app) {
  auto menu = app.shell.menus().build_menu(
      tray_menu_entries(app.state.tray_apps.get(), open_at_login_ticked()),
      [&app](std::string_view id) { handle_tray_menu_item(app, id); });
  // On failure nothing is registered and the error goes to the caller.
  if (menu) register_open_at_login_item(app, *menu, "tray-open-at-login");
  return menu;
}

std::expected<void, std::string> create_tray_icon(App& app) {
  const auto menu = build_tray_menu(app);
  if (!menu) return std::unexpected(menu.error());
  shell::TraySpec options;
  options.id = "main";
  options.tooltip = std::string(service::product_name);
  options.image = app.shell.tray().default_icon();
  options.menu = *menu;
  // Recorded so that set_tray_apps can drop this menu when it replaces it.
  app.state.tray_menu = *menu;
  options.on_click = [&app](const shell::TrayClick& click) { handle_tray_click(app, click); };
  return app.shell.tray().create_tray(options);
}

void set_tray_apps(App& app, const std::vector<TrayApp>& apps) {
  app.state.tray_apps.set(filter_tray_apps(apps));
  const auto menu = build_tray_menu(app);
  if (!menu) return;
  // Without a tray the new menu is still built and recorded, so the next call drops it.
  if (app.shell.tray().has_tray()) app.shell.tray().set_tray_menu(*menu);
  // The menu it replaces goes, with its "Open at Login" item: a page that sets its apps again
  // and again must not pile up menus.
  const auto replaced = std::exchange(app.state.tray_menu, *menu);
  if (!replaced) return;
  auto items = app.state.open_at_login_items.get();
  // The old menu's registered check items go before the menu itself, so none is left pointing at a
  // dropped menu.
  std::erase_if(items, [&](const CheckItemRef& item) { return item.menu == *replaced; });
  app.state.open_at_login_items.set(std::move(items));
  app.shell.menus().drop_menu(*replaced);
}

void handle_tray_menu_item(App& app, std::string_view id) {
  if (id.starts_with(app_item_prefix)) {
    app.state.pending_path.set(std::nullopt);
    focus_main_window(app);
    navigate_app_to_path(app, "/apps/" + std::string(id.substr(app_item_prefix.size())));
  } else if (id == "tray-open") {
    app.state.pending_path.set(std::nullopt);
    focus_main_window(app);
  } else if (id == "tray-new-chat") {
    app.state.pending_path.set(std::nullopt);
    focus_main_window(app);
    run_in_app_view(app, new_chat_script);
  } else if (id == "tray-stop-build") {
    stop_builds(app);
  } else if (id == "tray-open-at-login") {
    toggle_open_at_login(app);
  } else if (id == "tray-quit") {
    quit_app(app);
  }
}

void handle_tray_click(App& app, const shell::TrayClick& click) {
  // Only the release of a single left click brings the window forward; presses, other buttons and
  // double clicks do nothing.
  if (click.button != shell::ClickButton::left || click.state != shell::ClickState::released ||
      click.double_click) {
    return;
  }
  app.state.pending_path.set(std::nullopt);
  focus_main_window(app);
}

}  // namespace pelmor::app
