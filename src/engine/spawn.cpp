#include "engine/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <utility>

namespace pelmor::engine {
namespace {

// A posix_spawn settings object, destroyed with its owner if it could be made.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnSettings {
 public:
  SpawnSettings() { ok_ = Init(&value_) == 0; }
  ~SpawnSettings() {
    if (ok_) Destroy(&value_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  bool ok() const { return ok_; }
  T* get() { return &value_; }

 private:
  T value_;
  bool ok_;
};

using SpawnActions = SpawnSettings<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                   ::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnSettings<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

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

  // Ignored signals survive exec, and the runner's libraries ignore some (SIGPIPE above all);
  // the child should meet the signal handling it would get from a terminal.
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  SpawnAttributes attributes;
  if (!attributes.ok() ||
      ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETSIGDEF) ||
      ::posix_spawnattr_setpgroup(attributes.get(), 0) ||
      ::posix_spawnattr_setsigmask(attributes.get(), &no_signals) ||
      ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals)) {
    return std::nullopt;
  }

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
