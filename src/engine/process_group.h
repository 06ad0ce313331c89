// Ending a child together with everything it started in its process group.
#pragma once

#include <sys/types.h>

namespace pelmor::engine {

// Sends SIGKILL to the process group led by `leader`. The caller must still own the leader
// (alive, or exited but not yet reaped), so that the group id cannot have been reused by an
// unrelated group.
void kill_process_group(pid_t leader);

// Waits for the child `pid` to exit and collects its status, so that it leaves no zombie.
void reap_child(pid_t pid);

}  // namespace pelmor::engine
