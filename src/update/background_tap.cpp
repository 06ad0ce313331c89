#include "update/background_tap.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "util/threads.h"

namespace pelmor::update {
namespace {

// Pieces are gathered into blocks this large before the thread is woken for them...
constexpr std::size_t block_bytes = std::size_t{1} << 20;
// ...and the download waits while this much is queued.
constexpr std::size_t max_queued_bytes = std::size_t{16} << 20;

}  // namespace

struct BackgroundTap::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> blocks;
  std::size_t queued = 0;
  bool closed = false;
  bool done = false;
  bool refused = false;
  Tap work;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return !blocks.empty() || closed; });
      if (blocks.empty()) break;
      const auto block = std::move(blocks.front());
      blocks.pop_front();
      lock.unlock();
      // Once refused, the rest is dropped unseen, and the refusal stands to the end.
      const bool taken = !refused && work(block);
      lock.lock();
      refused = !taken;
      queued -= block.size();
      changed.notify_all();
    }
    // The work may refer to its owner's state, which can go once `done` is seen.
    work = nullptr;
    done = true;
    changed.notify_all();
  }
};

BackgroundTap::BackgroundTap(Tap work) : queue_(std::make_shared<Queue>()) {
  queue_->work = work;
  if (!util::start_thread([queue = queue_] { queue->run(); })) {
    queue_.reset();
    work_ = std::move(work);
  }
}

BackgroundTap::~BackgroundTap() { static_cast<void>(finish()); }

bool BackgroundTap::take(std::string_view bytes) {
  if (!queue_) {
    refused_ = refused_ || !work_(bytes);
    return !refused_;
  }
  std::unique_lock lock(queue_->mutex);
  queue_->changed.wait(lock, [this] { return queue_->queued < max_queued_bytes; });
  if (queue_->refused) return false;
  // The front block may be in the thread's hands only once popped, so any queued block can grow.
  const bool grow = !queue_->blocks.empty() && queue_->blocks.back().size() < block_bytes;
  if (grow) {
    queue_->blocks.back().append(bytes);
  } else {
    queue_->blocks.emplace_back(bytes);
  }
  queue_->queued += bytes.size();
  if (!grow) queue_->changed.notify_all();
  return true;
}

bool BackgroundTap::finish() {
  if (!queue_) return !refused_;
  std::unique_lock lock(queue_->mutex);
  queue_->closed = true;
  queue_->changed.notify_all();
  queue_->changed.wait(lock, [this] { return queue_->done; });
  return !queue_->refused;
}

}  // namespace pelmor::update
