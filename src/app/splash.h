// The hand-over from the splash page to the web application.
#pragma once

#include <chrono>

#include "app/app.h"
#include "shell/shell.h"

namespace pelmor::app {

// The splash stays at least this long, so that it never just flickers.
inline constexpr std::chrono::milliseconds splash_minimum{150};
// Without a ready signal the splash gives way this long after start-up.
inline constexpr std::chrono::seconds splash_fallback{14};

// The splash page's look without its page: its background with the mark where the page puts it.
// Laid over the views before the window first shows, it stands in for the splash until the
// page has painted, so the window's very first frame already looks like the splash.
shell::CoverLook splash_cover();

// The splash page loads this long after the window first shows, unless the hand-over came
// first: a quick start never pays for a second web process while the app view loads, and the
// cover shows the splash's look meanwhile.
inline constexpr std::chrono::milliseconds splash_page_delay{1000};

// Loads the splash page into its view after splash_page_delay.
void start_splash_page(App& app);

// Dismisses the splash after the fallback delay, whatever happens.
void start_splash_fallback(App& app);

// The splash page has reached the screen: the minimum display time counts from here, and the
// cover standing in for it goes.
void on_splash_painted(App& app);

// The web application said it is ready: dismiss the splash once it has been on screen for
// 150 ms, or at once when it has not reached the screen yet, since it would only flash.
void on_splash_ready(App& app);

// Shows the app view and closes the splash, once per run: with a fade-out when the splash has
// been on screen, else at once together with its cover. Any thread.
void dismiss_splash(App& app);

}  // namespace pelmor::app
