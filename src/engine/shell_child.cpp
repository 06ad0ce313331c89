#include "engine/shell_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "engine/process_group.h"
#include "engine/spawn_settings.h"

namespace pelmor::engine {
namespace {

std::vector<std::string> child_environment() {
  std::vector<std::string> entries;
  const auto copy = [&](const char* name) {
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

// Both ends are close-on-exec, so a command started at the same time by another thread never
// inherits this command's pipes and keeps them open.
std::optional<std::pair<util::UniqueFd, util::UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return std::pair{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

}  // namespace

ShellChild::ShellChild(pid_t pid, util::UniqueFd stdout_pipe, util::UniqueFd stderr_pipe)
    : pid_(pid), stdout_pipe_(std::move(stdout_pipe)), stderr_pipe_(std::move(stderr_pipe)) {}

ShellChild::~ShellChild() {
  if (pid_ > 0) {
    kill_process_group(pid_);
    reap_child(pid_);
  }
}

ShellChild::ShellChild(ShellChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_pipe_(std::move(other.stdout_pipe_)),
      stderr_pipe_(std::move(other.stderr_pipe_)) {}

std::optional<ShellChild> spawn_shell(const std::filesystem::path& folder,
                                      const std::string& command) {
  // The command reaches exec as a C string: a NUL inside would silently cut it to a prefix
  // that the safety policy never judged on its own.
  if (command.find('\0') != std::string::npos || folder.native().find('\0') != std::string::npos) {
    return std::nullopt;
  }
  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) return std::nullopt;

  SpawnActions actions;
  if (!actions.ok() ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) ||
      ::posix_spawn_file_actions_adddup2(actions.get(), out->second.get(), STDOUT_FILENO) ||
      ::posix_spawn_file_actions_adddup2(actions.get(), err->second.get(), STDERR_FILENO) ||
      // Whatever a library left open without close-on-exec stays in the program.
      ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) ||
      ::posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str())) {
    return std::nullopt;
  }

  SpawnAttributes attributes;
  if (!lead_new_group_with_default_signals(attributes)) return std::nullopt;

  std::vector<std::string> environment = child_environment();
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string shell = "sh", dash_c = "-c", text = command;
  char* argv[] = {shell.data(), dash_c.data(), text.data(), nullptr};

  // `sh` is looked up in the runner's PATH, which is also the PATH the child receives.
  pid_t pid;
  if (::posix_spawnp(&pid, "sh", actions.get(), attributes.get(), argv, envp.data()) != 0) {
    return std::nullopt;
  }
  return ShellChild(pid, std::move(out->first), std::move(err->first));
}

}  // namespace pelmor::engine
