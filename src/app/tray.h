// The tray icon and its menu: the way back to the window, a new chat, the user's apps that the
// web application lists, stopping a build, launch at login and quitting.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "shell/menus.h"
#include "shell/tray.h"

namespace pelmor::app {

// At most this many apps are shown; later ones are dropped.
inline constexpr std::size_t max_tray_apps = 12;

// The apps whose id is 1 to 128 ASCII letters, digits, "-" or "_", in order, at most 12.
std::vector<TrayApp> filter_tray_apps(const std::vector<TrayApp>& apps);

// The tray menu's entries in order for these apps; `open_at_login` ticks its check item.
std::vector<shell::MenuEntry> tray_menu_entries(const std::vector<TrayApp>& apps,
                                                bool open_at_login);

// Builds the tray menu from the current apps and registers its "Open at Login" item.
std::expected<shell::MenuId, std::string> build_tray_menu(App& app);
// Makes the tray icon `main` with its menu; a desktop without a tray has no icon and no error.
std::expected<void, std::string> create_tray_icon(App& app);

// Keeps the valid apps and shows them in a new tray menu. Never fails.
void set_tray_apps(App& app, const std::vector<TrayApp>& apps);

void handle_tray_menu_item(App& app, std::string_view id);
void handle_tray_click(App& app, const shell::TrayClick& click);

}  // namespace pelmor::app
