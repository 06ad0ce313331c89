// Owned posix_spawn settings objects, and the signal handling a started program should meet.
#pragma once

#include <spawn.h>

#include <csignal>

namespace pelmor::engine {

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

// Puts the child in a new process group that it leads, with no signal blocked and every signal
// back to its default. Ignored signals survive exec, and the program's libraries ignore some
// (SIGPIPE above all); a started program should meet the signal handling it would get from a
// terminal. False when the attributes cannot be set.
inline bool lead_new_group_with_default_signals(SpawnAttributes& attributes) {
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  return attributes.ok() &&
         ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP |
                                                          POSIX_SPAWN_SETSIGMASK |
                                                          POSIX_SPAWN_SETSIGDEF) == 0 &&
         ::posix_spawnattr_setpgroup(attributes.get(), 0) == 0 &&
         ::posix_spawnattr_setsigmask(attributes.get(), &no_signals) == 0 &&
         ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals) == 0;
}

}  // namespace pelmor::engine
