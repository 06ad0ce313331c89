// Whether an answer of the web application waits for the user to come back to the window: a
// red dot on the tray icon, the tray's tooltip and a badge on the window say so.
#pragma once

#include "app/app.h"
#include "shell/tray.h"

namespace pelmor::app {

// Switches reply waiting on or off; a switch to the state it already has does nothing.
void set_reply_waiting(App& app, bool on);

// Draws the reply dot into the icon's top right corner: a red disc in a white ring.
void draw_reply_dot(shell::IconImage& icon);

}  // namespace pelmor::app
