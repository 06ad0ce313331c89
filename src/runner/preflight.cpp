#include "runner/preflight.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/process_group.h"
#include "engine/spawn_settings.h"
#include "util/unique_fd.h"

extern char** environ;

namespace pelmor::runner {
namespace {

using engine::SpawnActions;
using engine::SpawnAttributes;

// Waits for the child to end, at most `limit`; false when it is still running.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  // The system call itself: Debian 12's header declares its wrapper without C linkage.
  const util::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle) {
    // Without a handle to wait on, the child is waited for without a limit.
    return true;
  }
  pollfd ready{handle.get(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&ready, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  // A failed wait is treated like an expired one: the check is ended rather than waited for.
  return rc > 0;
}

// Starts `program --version` found on the program's search path, with its output discarded
// and everything else inherited, and waits for it. True when it could be started at all: a
// program that starts and then fails, or outlasts the limit, is present.
bool starts(const char* program, std::chrono::milliseconds limit) {
  SpawnActions actions;
  if (!actions.ok() ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0)) {
    return false;
  }
  // A group of its own lets a check that outlasts its limit be ended together with whatever
  // it started.
  SpawnAttributes attributes;
  if (!engine::lead_new_group_with_default_signals(attributes)) return false;
  std::string name = program, version = "--version";
  char* argv[] = {name.data(), version.data(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, program, actions.get(), attributes.get(), argv, environ) != 0) {
    return false;
  }
  if (!ended_within(pid, limit)) engine::kill_process_group(pid);
  engine::reap_child(pid);
  return true;
}

std::string install_sentence(const std::string& label) {
  return "Install " + label + ", then try the build again.";
}

}  // namespace

nlohmann::json preflight(std::chrono::milliseconds check_limit) {
  auto missing = nlohmann::json::array();
  if (!starts("node", check_limit)) missing.push_back(install_sentence("Node.js"));
  if (!starts("git", check_limit)) missing.push_back(install_sentence("Git"));
  const bool pnpm = starts("pnpm", check_limit);
  const bool npm = starts("npm", check_limit);
  if (!pnpm && !npm) missing.push_back("Install pnpm or npm, then try the build again.");
  return {{"missing", std::move(missing)}};
}

}  // namespace pelmor::runner
