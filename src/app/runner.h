// The program's side of the build runner: the runner thread with the program's data folder,
// API base URL and tray, and the page commands that enroll the computer and stop builds.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/app.h"

namespace pelmor::app {

// Starts the runner thread the first time; every call makes the session pick up the token now
// on disk.
void start_runner(App& app);

// runner_enroll: saves the token, then starts (or wakes) the runner. Fails with
// "Couldn't save this computer." without starting anything.
std::expected<void, std::string> enroll_runner(App& app, std::string_view token);

// runner_stop: stops every build and shows the idle tooltip.
void stop_builds(App& app);

}  // namespace pelmor::app
