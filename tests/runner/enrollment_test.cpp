/*
 * Tests the runner token file: saving it trimmed, atomically and owner-only; reading it back; and
 * telling "no file" from "empty" or "unreadable". Also tests that concurrent start_runner calls
 * launch one thread but bump the generation once per call, and that stop_all_builds always leaves
 * a stop request.
 */
#include "runner/enrollment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/build_state.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace pelmor::runner {
namespace {

using test::TempDir;

TEST(SaveRunnerToken, WritesTheTrimmedTokenWholeForTheOwnerOnly) {
  TempDir dir;
  const auto folder = dir / "deep/er/com.pelmor.app";
  // Surrounding spaces, a no-break space and CRLF are trimmed, but the inner space stays. The
  // missing parent folders are created.
  ASSERT_TRUE(save_runner_token(folder, "  tok en\u00a0\r\n"));
  EXPECT_EQ(util::read_file(folder / "runner-token"), "tok en");
  struct stat info {};
  ASSERT_EQ(::stat((folder / "runner-token").c_str(), &info), 0);
  // Only the owner's read and write bits may be set.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(has_runner_token(folder));
  EXPECT_EQ(read_runner_token(folder), "tok en");
  // Nothing beside the file: the temporary one was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(SaveRunnerToken, AnEmptyTokenIsSavedAndReadsAsNoToken) {
  TempDir dir;
  // A blank token trims to empty and is still written. has_runner_token then reports the file,
  // while read_runner_token treats empty as no token.
  ASSERT_TRUE(save_runner_token(dir.path(), " \n"));
  EXPECT_EQ(util::read_file(dir / "runner-token"), "");
  EXPECT_TRUE(has_runner_token(dir.path()));
  EXPECT_EQ(read_runner_token(dir.path()), std::nullopt);
}

TEST(SaveRunnerToken, FailsWithTheSentenceAndKeepsTheOldFile) {
  TempDir dir;
  // No data folder at all.
  EXPECT_EQ(save_runner_token(std::nullopt, "t").error(), "Couldn't save this computer.");
  // A data folder that cannot be created: a file stands where a parent folder should be.
  ASSERT_TRUE(util::write_file_whole(dir / "blocker", "x"));
  // create_directories cannot pass through "blocker" because it is a file.
  EXPECT_EQ(save_runner_token(dir / "blocker/app", "t").error(), "Couldn't save this computer.");
  // A token file that cannot be replaced: a folder by that name.
  std::filesystem::create_directories(dir / "app/runner-token");
  EXPECT_EQ(save_runner_token(dir / "app", "t").error(), "Couldn't save this computer.");
  // The failed save leaves the folder in place, and has_runner_token does not count a folder as a
  // token file.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "app/runner-token"));
  EXPECT_FALSE(has_runner_token(dir / "app"));
}

TEST(ReadRunnerToken, MissingOrNotTextIsNoToken) {
  TempDir dir;
  EXPECT_EQ(read_runner_token(dir.path()), std::nullopt);
  EXPECT_FALSE(has_runner_token(dir.path()));
  EXPECT_FALSE(has_runner_token(std::nullopt));
  // A byte that is not valid UTF-8 makes the token unreadable.
  ASSERT_TRUE(util::write_file_whole(dir / "runner-token", "bad\xff"));
  EXPECT_EQ(read_runner_token(dir.path()), std::nullopt);
}

TEST(StartRunner, TwoSimultaneousEnrollmentsLaunchOneThreadAndBumpTwice) {
  // Fifty rounds raise the chance that the two calls really overlap.
  for (int round = 0; round < 50; ++round) {
    RunnerFlags flags;
    std::atomic<int> launches{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&] {
        // Spins so that both threads enter start_runner as close together as possible.
        while (!go.load()) {
        }
        start_runner(flags, [&] { launches.fetch_add(1); });
      });
    }
    go.store(true);
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(launches.load(), 1);
    // Every call bumps the generation, even the one that did not launch.
    EXPECT_EQ(flags.generation.load(), 2u);
  }
}

TEST(StopAllBuilds, LeavesAStopRequestEvenWithNothingRunning) {
  // Drops any leftover request first, so the check sees only what stop_all_builds leaves.
  static_cast<void>(engine::take_stop_request());
  stop_all_builds();
  EXPECT_TRUE(engine::take_stop_request());
  // Taking the request consumes it.
  EXPECT_FALSE(engine::take_stop_request());
}

}  // namespace
}  // namespace pelmor::runner
