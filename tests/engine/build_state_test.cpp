/*
 * Checks the process-wide build state. build_busy stays true while any BuildActivity object is
 * alive, and a move hands the activity over without adding or losing one. A stop request made
 * several times is taken by a single take_stop_request.
 */
#include "engine/build_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace pelmor::engine {
namespace {

TEST(BuildBusy, StaysTrueUntilTheLastActivityEnds) {
  EXPECT_FALSE(build_busy());
  std::optional<BuildActivity> command;
  command.emplace();
  {
    BuildActivity session;
    EXPECT_TRUE(build_busy());
    command.reset();
    EXPECT_TRUE(build_busy()) << "one build ending must not report the other as idle";

    // Moving an activity hands the count over without counting it twice or dropping it.
    BuildActivity moved(std::move(session));
    BuildActivity assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(build_busy());
  }
  EXPECT_FALSE(build_busy());
}

TEST(StopRequest, IsTakenExactlyOnce) {
  // Both tests read shared state, so no earlier test may leave an activity alive or a stop
  // pending.
  EXPECT_FALSE(take_stop_request());
  request_stop();
  request_stop();
  EXPECT_TRUE(take_stop_request());
  EXPECT_FALSE(take_stop_request()) << "two requests before a take are one request";
}

}  // namespace
}  // namespace pelmor::engine
