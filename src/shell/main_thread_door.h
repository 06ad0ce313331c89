// The one door into the main thread, shared by everyone who posts through it. The desktop layer
// closes it when its loop has ended, before it goes away: a task posted after that, or one still
// waiting to run then, is dropped unrun, so a thread that outlives the loop never reaches a
// shell that is gone.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace pelmor::shell {

class MainThreadDoor : public std::enable_shared_from_this<MainThreadDoor> {
 public:
  // Queues a task for the main loop, which must run it on the main thread later.
  using Deliver = std::function<void(std::function<void()>)>;

  // Always held by a std::shared_ptr (std::make_shared): every task it delivers keeps it alive.
  explicit MainThreadDoor(Deliver deliver) : deliver_(std::move(deliver)) {}

  // Any thread. Runs `task` on the main thread soon, never inline; once the door is closed the
  // task is dropped.
  void post(std::function<void()> task);

  // After it returns, nothing is delivered and no delivered task runs any more.
  void close();

 private:
  std::mutex mutex_;
  Deliver deliver_;  // empty once closed
};

}  // namespace pelmor::shell
