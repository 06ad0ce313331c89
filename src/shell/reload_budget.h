// How often a view may be reloaded after its web process ended. A page that takes its process
// down as soon as it loads would otherwise be reloaded for ever, burning the machine.
#pragma once

#include <chrono>
#include <deque>

namespace pelmor::shell {

class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int max_reloads = 3;
  static constexpr std::chrono::seconds period{60};

  // True, and counted, when fewer than `max_reloads` reloads were taken in the `period` before
  // `now`; false otherwise (a refused reload is not counted).
  bool take(Clock::time_point now);

 private:
  std::deque<Clock::time_point> taken_;
};

}  // namespace pelmor::shell
