// Finding the agent's two programs wherever the package put them and copying them to the top
// of the version folder, where the sessions start them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmor::engine {

// The names (ASCII letters compared in lower case) that count as each program.
bool is_agent_program_name(std::string_view name);
bool is_main_program_name(std::string_view name);

// For codex-acp and then codex: unless `<version_folder>/<program>` is already a regular file,
// the last match of a depth-first walk of the folder is copied there (no match is not an error).
// Both programs, where present, are then made executable.
std::expected<void, std::string> place_programs(const std::filesystem::path& version_folder);

}  // namespace pelmor::engine
