#include "shell/reload_budget.h"

#include <gtest/gtest.h>

namespace pelmor::shell {
namespace {

using std::chrono::seconds;

TEST(ReloadBudget, AllowsAFewReloadsAMinuteThenStopsUntilTheOldestAgeOut) {
  const auto start = ReloadBudget::Clock::time_point{} + std::chrono::hours(1);
  ReloadBudget budget;
  const struct {
    seconds at;
    bool allowed;
  } cases[] = {
      {seconds(0), true},   {seconds(1), true},   {seconds(2), true},
      // A fourth crash within the minute: the view is left alone, and refusals are not counted.
      {seconds(3), false},  {seconds(59), false},
      // The first reload is a minute old: one more fits, then the budget is full again.
      {seconds(60), true},  {seconds(60), false},
      {seconds(61), true},  {seconds(62), true},  {seconds(63), false},
      // A page that crashes now and then is reloaded every time.
      {seconds(600), true}, {seconds(1200), true}, {seconds(1800), true}, {seconds(2400), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(budget.take(start + c.at), c.allowed);
  }
}

}  // namespace
}  // namespace pelmor::shell
