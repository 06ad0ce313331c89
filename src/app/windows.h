// Window `main` and the views stacked in it: the app view with the web application, the splash
// laid over it at start-up, and the offline page put in front while the service is unreachable.
#pragma once

#include <string_view>

#include "app/app.h"
#include "shell/shell.h"

namespace pelmor::app {

inline constexpr std::string_view app_view = "app";
inline constexpr std::string_view splash_view = "splash";
inline constexpr std::string_view offline_view = "offline";

// The colour behind every page of the window, the packaged pages' own background.
inline constexpr shell::Rgba page_background{7, 7, 8, 255};

// The window start-up creates (hidden) and shows once the views are in place.
shell::WindowSpec main_window_spec();

// Sizes every view to the window's logical inner size; does nothing when the size or the scale
// factor cannot be read.
void layout_views(App& app);

// Un-minimises, shows and focuses window `main`, then switches reply waiting off.
void focus_main_window(App& app);

// The window-event handler of window `main`. Closing only hides the window; the first time ever
// the user is told that the program keeps running in the tray.
void handle_window_event(App& app, shell::WindowEvent event);

}  // namespace pelmor::app
