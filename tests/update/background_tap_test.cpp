// The thread that hashes and unpacks a package while it downloads: once its work has said no,
// it stays no, so the download can fall back to an ordinary one.
#include "update/background_tap.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace pelmor::update {
namespace {

// Two pieces are queued before the work has answered the first: the second must not be worked
// on, and the refusal must hold at the end however many pieces followed it.
TEST(BackgroundTap, ARefusalHoldsForEveryPieceAfterIt) {
  for (const int pieces : {2, 3}) {
    SCOPED_TRACE(pieces);
    std::promise<void> go;
    const auto released = go.get_future().share();
    int calls = 0;
    BackgroundTap tap([&calls, released](std::string_view) {
      ++calls;
      released.wait();
      return false;
    });
    // Each piece fills a block of its own.
    const std::string piece(std::size_t{1} << 20, 'p');
    for (int i = 0; i < pieces; ++i) EXPECT_TRUE(tap.take(piece));
    go.set_value();
    EXPECT_FALSE(tap.finish());
    EXPECT_EQ(calls, 1);
  }
}

}  // namespace
}  // namespace pelmor::update
