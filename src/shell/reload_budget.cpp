/*
 * Counts reloads in a sliding window, dropping times at least one period old before checking.
 */
#include "shell/reload_budget.h"

namespace pelmor::shell {

bool ReloadBudget::take(Clock::time_point now) {
  while (!taken_.empty() && now - taken_.front() >= period) taken_.pop_front();
  if (taken_.size() >= static_cast<std::size_t>(max_reloads)) return false;
  taken_.push_back(now);
  return true;
}

}  // namespace pelmor::shell
