/*
 * Wraps each task so it checks the door again when it runs, dropping it if closed meanwhile.
 */
#include "shell/main_thread_door.h"

namespace pelmor::shell {

void MainThreadDoor::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!deliver_) return;
  deliver_([door = shared_from_this(), task = std::move(task)] {
    {
      std::lock_guard open(door->mutex_);
      if (!door->deliver_) return;
    }
    task();
  });
}

void MainThreadDoor::close() {
  Deliver closed;
  {
    std::lock_guard lock(mutex_);
    // Swapping lets the old function be destroyed after the lock is released.
    closed.swap(deliver_);
  }
}

}  // namespace pelmor::shell
