// Process-wide state of the builds this computer runs for the hub: the pending stop request
// and whether any build is running. Shell commands and engine sessions write it; the tray,
// the runner status and the hub session read it.
#pragma once

#include <atomic>
#include <chrono>

namespace pelmor::engine {

// Records a stop request from the user or the hub. A request made while nothing runs waits
// for the next command, which then does not run.
void request_stop();

// Clears a pending stop request and tells whether there was one, so that each request is
// taken by exactly one caller.
bool take_stop_request();

// True while at least one BuildActivity is alive.
bool build_busy();

// Counts as one running build for as long as it lives. Every running shell command holds one;
// engine sessions hold one each. Counting lets a command that ends leave the others reported
// as running, where a single shared flag would read idle as soon as any one of them ended.
class BuildActivity {
 public:
  BuildActivity();
  ~BuildActivity();
  BuildActivity(BuildActivity&& other) noexcept;
  BuildActivity& operator=(BuildActivity&& other) noexcept;
  BuildActivity(const BuildActivity&) = delete;
  BuildActivity& operator=(const BuildActivity&) = delete;

 private:
  bool held_;
};

// Blocks until `done` is set, a stop request is pending or `deadline` has passed, whichever
// comes first; it may also return early. Whoever sets `done` calls wake_build_waiters()
// afterwards, and request_stop() wakes waiters itself, so neither waits for a polling interval.
void wait_for_stop_or(const std::atomic<bool>& done,
                      std::chrono::steady_clock::time_point deadline);
void wake_build_waiters();

}  // namespace pelmor::engine
