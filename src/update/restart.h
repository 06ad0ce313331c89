// Starting the program again in the place of the running process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pelmor::update {

// Replaces the process with `program` started with `args` (those after the program's name).
// Returns only on failure, with the reason.
std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace pelmor::update
