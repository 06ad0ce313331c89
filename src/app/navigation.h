// What the app view may load. The web application stays on the base origin; the program's
// internal addresses are caught and handled here; the rest of the web goes to the system browser.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"
#include "shell/shell.h"

namespace pelmor::app {

// Decides every top-level navigation of the app view. Main thread.
shell::Navigation app_navigation_policy(App& app, std::string_view url);

// window.open and links with a new-window target: never a new window; web pages of other
// origins open in the system browser, everything else is dropped.
void new_window_policy(App& app, std::string_view url);

// Hands a URL or a folder to the desktop's default opener; a failure is not reported.
void open_external(App& app, std::string_view target);

}  // namespace pelmor::app
