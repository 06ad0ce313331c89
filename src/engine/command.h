// Running one shell command line for the build runner in a project folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmor::engine {

// What a command that ran (or was refused) left behind. Both streams are decoded as UTF-8
// with each invalid sequence replaced by U+FFFD, and neither is ever cut short.
struct CommandOutput {
  std::string stdout_text;
  // The exit status when the command exited, 1 when a signal ended it, 126 when the safety
  // policy refused it.
  std::int32_t exit_code;
  // The command's standard error, or the sentence that refused it.
  std::string stderr_text;
};

// The failure of a command that was running when a stop request or its time limit ended it.
inline constexpr std::string_view command_stopped = "That command was stopped.";

// Runs `command` with `sh -c` in `folder` and blocks until it ends, is stopped or has run for
// more than `timeout_secs` seconds. A refused command completes with exit code 126 and touches
// nothing else. Otherwise the call takes a pending stop request (failing with "Stopped."
// without running anything), counts as a running build while the command runs, and fails
// with "That command was stopped." when a stop request or the time limit ends the command's
// whole process group, or with "Couldn't run that command." when it cannot be started or
// waited for. The command counts as running until both of its output pipes are closed.
std::expected<CommandOutput, std::string> run_command(const std::filesystem::path& folder,
                                                      const std::string& command,
                                                      std::uint64_t timeout_secs);

}  // namespace pelmor::engine
