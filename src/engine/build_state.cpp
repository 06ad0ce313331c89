#include "engine/build_state.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pelmor::engine {
namespace {

std::atomic<bool> stop_requested{false};
std::atomic<std::size_t> running_builds{0};

// One wake-up for every waiter: a stop concerns all of them, and a finished command wakes the
// others only to re-check and sleep again, which is cheap for the handful that run at once.
// It is never destroyed, because detached waiter threads may still ring it while the
// program exits.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable signal;
};

Wakeup& wakeup() {
  static Wakeup* const instance = new Wakeup;
  return *instance;
}

}  // namespace

void request_stop() {
  stop_requested.store(true);
  wake_build_waiters();
}

bool take_stop_request() { return stop_requested.exchange(false); }

bool build_busy() { return running_builds.load() > 0; }

BuildActivity::BuildActivity() : held_(true) { running_builds.fetch_add(1); }

BuildActivity::~BuildActivity() {
  if (held_) running_builds.fetch_sub(1);
}

BuildActivity::BuildActivity(BuildActivity&& other) noexcept : held_(other.held_) {
  other.held_ = false;
}

BuildActivity& BuildActivity::operator=(BuildActivity&& other) noexcept {
  if (this != &other) {
    if (held_) running_builds.fetch_sub(1);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void wait_for_stop_or(const std::atomic<bool>& done,
                      std::chrono::steady_clock::time_point deadline) {
  Wakeup& w = wakeup();
  std::unique_lock lock(w.mutex);
  w.signal.wait_until(lock, deadline, [&] { return done.load() || stop_requested.load(); });
}

void wake_build_waiters() {
  Wakeup& w = wakeup();
  // Taking the lock between the writer's store and the notification means a waiter is either
  // still before its check, and sees the new value, or already asleep, and is woken.
  { std::lock_guard lock(w.mutex); }
  w.signal.notify_all();
}

}  // namespace pelmor::engine
