// The in-app pages that the tray, the menus and notifications may open in the app view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"

namespace pelmor::app {

// The trimmed path when it is one of the app's sections ("/chat", "/apps", ...) or a single item
// of one ("/chat/<id>" with an id of 1 to 128 letters, digits, "-" or "_"); nothing otherwise.
std::optional<std::string> sanitize_app_path(std::string_view text);

// The path without query, fragment, surrounding blanks and trailing slashes; "/" when empty.
std::string path_key(std::string_view text);

// Loads the path below the base (the gate origin in local mode, else the web URL) in the app
// view, unless the path is refused or the view already shows it.
void navigate_app_to_path(App& app, std::string_view text);

}  // namespace pelmor::app
