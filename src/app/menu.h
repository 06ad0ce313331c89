// The application menu (File, Edit, View, Window) that the program pops up under the web
// application's own menu button, and the actions its items run.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "shell/menus.h"

namespace pelmor::app {

// Dispatches "pelmor:new-chat" on a chat page and goes to "/chat" from anywhere but "/chat".
extern const std::string_view new_chat_script;
// Closes the command palette, goes to "/chat" from outside the chats and focuses the composer.
extern const std::string_view focus_composer_script;

// The menu's entries in order; `open_at_login` is the tick of its "Open at Login" item.
std::vector<shell::MenuEntry> app_menu_entries(bool open_at_login);

// Builds the menu, registers its "Open at Login" item and keeps it for the run.
std::expected<void, std::string> build_app_menu(App& app);
// Pops the menu up under the page's menu button; nothing without window `main` or the menu.
void open_app_menu(App& app);
void handle_app_menu_item(App& app, std::string_view id);

// Switches launch at login and ticks every "Open at Login" item with the state it then has.
void toggle_open_at_login(App& app);
// The tick a new "Open at Login" item starts with.
bool open_at_login_ticked();
void register_open_at_login_item(App& app, shell::MenuId menu, std::string id);

void quit_app(App& app);
// Evaluates the script in the app view, if it exists.
void run_in_app_view(App& app, std::string_view script);

}  // namespace pelmor::app
