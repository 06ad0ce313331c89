#include "engine/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "engine/spawn_settings.h"

namespace pelmor::engine {
namespace {

// Both ends are close-on-exec, so a child started at the same time by another thread never
// inherits this child's pipes and keeps them open.
std::optional<std::pair<util::UniqueFd, util::UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return std::pair{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::optional<SpawnedChild> spawn_group_leader(const SpawnRequest& request) {
  if (holds_nul(request.program) || holds_nul(request.folder.native()) ||
      std::ranges::any_of(request.arguments, holds_nul) ||
      std::ranges::any_of(request.environment, holds_nul)) {
    return std::nullopt;
  }
  std::optional<std::pair<util::UniqueFd, util::UniqueFd>> in;
  if (request.with_input && !(in = make_pipe())) return std::nullopt;
  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) return std::nullopt;

  SpawnActions actions;
  if (!actions.ok() ||
      (in ? ::posix_spawn_file_actions_adddup2(actions.get(), in->first.get(), STDIN_FILENO)
          : ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY,
                                               0)) ||
      ::posix_spawn_file_actions_adddup2(actions.get(), out->second.get(), STDOUT_FILENO) ||
      ::posix_spawn_file_actions_adddup2(actions.get(), err->second.get(), STDERR_FILENO) ||
      // Whatever a library left open without close-on-exec stays in the program.
      ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) ||
      ::posix_spawn_file_actions_addchdir_np(actions.get(), request.folder.c_str())) {
    return std::nullopt;
  }

  SpawnAttributes attributes;
  if (!lead_new_group_with_default_signals(attributes)) return std::nullopt;

  std::vector<std::string> arguments{request.program};
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> environment = request.environment;
  const auto argv = c_strings(arguments);
  const auto envp = c_strings(environment);

  // A bare name is looked up in the runner's PATH, which is also the PATH the child receives.
  pid_t pid;
  if (::posix_spawnp(&pid, request.program.c_str(), actions.get(), attributes.get(), argv.data(),
                     envp.data()) != 0) {
    return std::nullopt;
  }
  SpawnedChild child;
  child.pid = pid;
  if (in) child.input = std::move(in->second);
  child.output = std::move(out->first);
  child.errors = std::move(err->first);
  return child;
}

}  // namespace pelmor::engine
