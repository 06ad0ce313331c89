#include "engine/process_group.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace pelmor::engine {

void kill_process_group(pid_t leader) {
  // The system call is used rather than the outside `kill` program: procps-ng 4.0.2 (Debian
  // 12) reads the argument "-<pgid>" of "kill -KILL -<pgid>" as a signal option and signals
  // the wrong target, for ids starting with 1 the group -1, which is every process the user may
  // signal. A leader id above 1 also keeps this call itself away from kill(-1).
  if (leader > 1) ::kill(-leader, SIGKILL);
}

void reap_child(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace pelmor::engine
