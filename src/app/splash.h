// The hand-over from the splash page to the web application.
#pragma once

#include "app/app.h"

namespace pelmor::app {

// The web application said it is ready: dismiss the splash once it has shown for 150 ms.
void on_splash_ready(App& app);

// Shows the app view and fades out and closes the splash, once per run. Any thread.
void dismiss_splash(App& app);

}  // namespace pelmor::app
