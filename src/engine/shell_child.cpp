/*
 * Starts `sh -c` commands through spawn_group_leader with a short environment and wraps each in a
 * ShellChild that owns the child. Its destructor kills the child's whole process group and reaps
 * the leader, unless the pid was moved out or released; both of those set it to -1.
 */
#include "engine/shell_child.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "engine/process_group.h"
#include "engine/spawn.h"

namespace pelmor::engine {
namespace {

std::vector<std::string> child_environment() {
  std::vector<std::string> entries;
  const auto copy = [&](const char* name) {
    // Unset names are left out instead of being passed empty.
    if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
  };
  copy("PATH");
  copy("HOME");
  copy("USERPROFILE");
  entries.push_back("LANG=C.UTF-8");
  copy("TEMP");
  copy("TMP");
  return entries;
}

}  // namespace

ShellChild::ShellChild(pid_t pid, util::UniqueFd stdout_pipe, util::UniqueFd stderr_pipe)
    : pid_(pid), stdout_pipe_(std::move(stdout_pipe)), stderr_pipe_(std::move(stderr_pipe)) {}

// A pid of -1, after a move or release, skips both the kill and the reap.
ShellChild::~ShellChild() {
  if (pid_ > 0) {
    kill_process_group(pid_);
    reap_child(pid_);
  }
}

// The source is left with -1, so only one object ever kills and reaps the child.
ShellChild::ShellChild(ShellChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_pipe_(std::move(other.stdout_pipe_)),
      stderr_pipe_(std::move(other.stderr_pipe_)) {}

std::optional<ShellChild> spawn_shell(const std::filesystem::path& folder,
                                      const std::string& command) {
  // A command holding a NUL is refused by the spawn: exec would cut it to a prefix that the
  // safety policy never judged on its own.
  auto child = spawn_group_leader(
      {.program = "sh", .arguments = {"-c", command}, .environment = child_environment(),
       .folder = folder});
  if (!child) return std::nullopt;
  // The child's input is read from the null device, so only its two output pipes are kept.
  return ShellChild(child->pid, std::move(child->output), std::move(child->errors));
}

}  // namespace pelmor::engine
