// Whether an answer of the web application waits for the user to come back to the window.
#pragma once

#include "app/app.h"

namespace pelmor::app {

// Switches reply waiting on or off.
void set_reply_waiting(App& app, bool on);

}  // namespace pelmor::app
