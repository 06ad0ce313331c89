// The hand-over from the splash page to the web application.
#pragma once

#include <chrono>

#include "app/app.h"

namespace pelmor::app {

// The splash stays at least this long, so that it never just flickers.
inline constexpr std::chrono::milliseconds splash_minimum{150};
// Without a ready signal the splash gives way this long after start-up.
inline constexpr std::chrono::seconds splash_fallback{14};

// Notes the start of the splash and dismisses it after the fallback delay, whatever happens.
void start_splash_fallback(App& app);

// The web application said it is ready: dismiss the splash once it has shown for 150 ms.
void on_splash_ready(App& app);

// Shows the app view and fades out and closes the splash, once per run. Any thread.
void dismiss_splash(App& app);

}  // namespace pelmor::app
