// The start-up sequence that runs once the desktop layer is ready, and the hand-over when the
// program is launched a second time.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/app.h"

namespace pelmor::app {

// Decides the mode, creates window `main` with its views and starts the background work.
// An error ends the program.
std::expected<void, std::string> setup(App& app);

// Runs in the first instance when the program is started again with `args`.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace pelmor::app
