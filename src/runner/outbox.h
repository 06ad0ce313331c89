// The one way for threads other than the runner thread to send to the hub: a queue of JSON
// texts per connection, drained by the runner thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelmor::runner {

// The queue of one connection. Texts leave in the order they were queued, so texts from one
// sender reach the hub in the order sent.
class OutboxQueue {
 public:
  // `wake` is called (from the sending thread) when a text arrives in an empty queue, so the
  // runner thread need not wait for its read limit before sending it.
  explicit OutboxQueue(std::function<void()> wake);

  // False once the connection has ended.
  bool push(std::string text);
  // Everything waiting, oldest first.
  std::vector<std::string> take_all();
  bool empty() const;
  // Ends the queue: waiting texts are dropped, later pushes fail and nobody is woken.
  void close();

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> texts_;
  std::function<void()> wake_;
  bool closed_ = false;
};

// The cloneable sending end. A send on a sender whose connection has ended fails; callers
// ignore that, because the hub no longer waits for that connection's messages.
class OutboxSender {
 public:
  explicit OutboxSender(std::shared_ptr<OutboxQueue> queue) : queue_(std::move(queue)) {}
  bool send(std::string text) const { return queue_->push(std::move(text)); }

 private:
  std::shared_ptr<OutboxQueue> queue_;
};

}  // namespace pelmor::runner
