// Runs the program as a single-instance GTK application.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace pelmor::shell::gtk {

struct RunCallbacks {
  // Runs once on the main thread when the shell is ready; an error ends the program.
  std::function<std::expected<void, std::string>(Shell&)> setup;
  // Runs in the first instance when the program is launched again; the second process ends.
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> second_instance;
};

// Returns once the program ends: its exit status, or the error that stopped it (the shell
// could not be built, or `setup` failed).
std::expected<int, std::string> run(int argc, char** argv, RunCallbacks callbacks);

}  // namespace pelmor::shell::gtk
