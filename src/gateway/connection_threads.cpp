#include "gateway/connection_threads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "util/threads.h"

namespace pelmor::gateway {
namespace {

// How long a thread without a connection stays around for the next one.
constexpr auto idle_lifetime = std::chrono::seconds(30);

// Connection threads need little stack; a small one keeps the C library's cache of stacks
// able to hold them.
constexpr std::size_t thread_stack_size = 1024 * 1024;

}  // namespace

// One idle thread: the connection handed to it and the signal that wakes it.
struct ConnectionThreads::Waiting {
  std::mutex mutex;
  std::condition_variable wake;
  bool handed_over = false;
  Socket connection;
};

void ConnectionThreads::serve(Socket connection) {
  std::shared_ptr<Waiting> idle;
  {
    std::lock_guard lock(mutex_);
    if (!waiting_.empty()) {
      idle = std::move(waiting_.back());
      waiting_.pop_back();
    }
  }
  if (idle) {
    {
      std::lock_guard lock(idle->mutex);
      idle->connection = std::move(connection);
      idle->handed_over = true;
    }
    // Signalled outside the lock, so the woken thread does not at once block on it.
    idle->wake.notify_one();
    return;
  }
  // If no thread can be started the connection is dropped with the task, closed unanswered.
  static_cast<void>(util::start_thread(
      [self = shared_from_this(), connection = std::move(connection)]() mutable {
        self->run(std::move(connection));
      },
      thread_stack_size));
}

void ConnectionThreads::run(Socket connection) {
  const auto self = std::make_shared<Waiting>();
  while (true) {
    serve_connection(state_, std::move(connection));
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(self);
    }
    const auto handed_over = [&] { return self->handed_over; };
    std::unique_lock own(self->mutex);
    if (!self->wake.wait_for(own, idle_lifetime, handed_over)) {
      own.unlock();
      {
        std::lock_guard lock(mutex_);
        const auto it = std::find(waiting_.begin(), waiting_.end(), self);
        if (it != waiting_.end()) {
          waiting_.erase(it);
          return;
        }
      }
      // A connection was handed over just as the wait ended; it is on its way.
      own.lock();
      self->wake.wait(own, handed_over);
    }
    self->handed_over = false;
    connection = std::move(self->connection);
  }
}

}  // namespace pelmor::gateway
