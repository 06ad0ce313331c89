#include "runner/outbox.h"

#include <utility>

namespace pelmor::runner {

OutboxQueue::OutboxQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

bool OutboxQueue::push(std::string text) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  const bool was_empty = texts_.empty();
  texts_.push_back(std::move(text));
  // One wake-up per batch: the runner takes everything waiting at once. It is called under
  // the lock so that close() cannot finish while a wake-up is still under way.
  if (was_empty && wake_) wake_();
  return true;
}

std::vector<std::string> OutboxQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts(std::make_move_iterator(texts_.begin()),
                                 std::make_move_iterator(texts_.end()));
  texts_.clear();
  return texts;
}

bool OutboxQueue::empty() const {
  std::lock_guard lock(mutex_);
  return texts_.empty();
}

void OutboxQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  texts_.clear();
  wake_ = nullptr;
}

}  // namespace pelmor::runner
