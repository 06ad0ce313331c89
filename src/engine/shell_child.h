// Starting one shell command line as a child of its own process group.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "util/unique_fd.h"

namespace pelmor::engine {

// A started `sh -c` with the reading ends of its standard output and standard error pipes.
// Until it is released, it owns the child: dropping it kills the child's process group and
// reaps the child, so a child that nobody is going to wait for never lingers.
class ShellChild {
 public:
  ShellChild(pid_t pid, util::UniqueFd stdout_pipe, util::UniqueFd stderr_pipe);
  ~ShellChild();
  ShellChild(ShellChild&& other) noexcept;
  ShellChild& operator=(ShellChild&&) = delete;
  ShellChild(const ShellChild&) = delete;
  ShellChild& operator=(const ShellChild&) = delete;

  pid_t pid() const { return pid_; }
  util::UniqueFd& stdout_pipe() { return stdout_pipe_; }
  util::UniqueFd& stderr_pipe() { return stderr_pipe_; }

  // Hands the child over to a new owner that kills and reaps it.
  void release() { pid_ = -1; }

 private:
  pid_t pid_;
  util::UniqueFd stdout_pipe_;
  util::UniqueFd stderr_pipe_;
};

// Starts `sh -c command` in `folder`: standard input from the null device, both outputs to
// pipes, a new process group led by the child, every signal back to its default, and an
// environment holding only PATH, HOME, USERPROFILE (each copied when set), LANG=C.UTF-8,
// TEMP and TMP (each copied when set). Nothing when it cannot be started, including a missing
// folder and a text holding a NUL byte.
std::optional<ShellChild> spawn_shell(const std::filesystem::path& folder,
                                      const std::string& command);

}  // namespace pelmor::engine
