#include "engine/command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "engine/build_state.h"
#include "engine/processes.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace pelmor::engine {
namespace {

constexpr const char* kStopped = "Stopped.";
constexpr const char* kCouldNotRun = "Couldn't run that command.";
constexpr const char* kWasStopped = "That command was stopped.";

std::vector<std::string> split_at_nul(const std::string& text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == '\0') {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  return pieces;
}

TEST(RunCommand, ReturnsBothStreamsAndTheExitCode) {
  test::TempDir dir;
  struct Case {
    std::string command;
    std::string stdout_text;
    int exit_code;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"echo hi; echo oops >&2", "hi\n", 0, "oops\n"},
      {"exit 3", "", 3, ""},
      {"echo partial; exit 255", "partial\n", 255, ""},
      // A non-zero status is a result, not a failure; so is death by a signal.
      {"kill -TERM $$", "", 1, ""},
      {"kill -KILL $$", "", 1, ""},
      // Invalid UTF-8 is replaced, in both streams.
      {"printf 'a\\377b'; printf '\\300\\257' >&2", "a\uFFFDb", 0, "\uFFFD\uFFFD"},
      // Standard input is the null device, so a reader ends at once instead of waiting.
      {"cat; echo done", "done\n", 0, ""},
      {"pwd", dir.path().string() + "\n", 0, ""},
  };
  for (const auto& c : cases) {
    const auto result = run_command(dir.path(), c.command, 10);
    ASSERT_TRUE(result.has_value()) << c.command << ": " << result.error();
    EXPECT_EQ(result->stdout_text, c.stdout_text) << c.command;
    EXPECT_EQ(result->exit_code, c.exit_code) << c.command;
    EXPECT_EQ(result->stderr_text, c.stderr_text) << c.command;
  }
  EXPECT_FALSE(build_busy());
  EXPECT_TRUE(test::zombie_children().empty());
}

TEST(RunCommand, CollectsSeveralMebibytesOfBothStreamsWhole) {
  test::TempDir dir;
  // Standard error is written while standard output is still open, so a reader that drained
  // one pipe before the other would leave the command blocked until its time limit.
  const auto result = run_command(dir.path(),
                                  "head -c 3145728 /dev/zero | tr '\\0' a; "
                                  "head -c 1048576 /dev/zero | tr '\\0' b >&2; "
                                  "printf end",
                                  60);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->stdout_text, std::string(3145728, 'a') + "end");
  EXPECT_EQ(result->stderr_text, std::string(1048576, 'b'));
}

TEST(RunCommand, GivesTheCommandOnlyTheListedEnvironment) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> path, home, userprofile, lang, temp, tmp;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"every listed name set",
       "/usr/bin:/bin", "/home/ann", "C:\\Users\\ann", "de_DE.UTF-8", "/t1", "/t2",
       {"PATH=/usr/bin:/bin", "HOME=/home/ann", "USERPROFILE=C:\\Users\\ann", "LANG=C.UTF-8",
        "TEMP=/t1", "TMP=/t2"}},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, {"LANG=C.UTF-8"}},
      {"some set", "/bin", std::nullopt, std::nullopt, "C", std::nullopt, "/tmp",
       {"PATH=/bin", "LANG=C.UTF-8", "TMP=/tmp"}},
  };
  test::ScopedEnv stray("PELMOR_TEST_STRAY", "must not pass");
  for (const auto& c : cases) {
    test::ScopedEnv path("PATH", c.path), home("HOME", c.home),
        userprofile("USERPROFILE", c.userprofile), lang("LANG", c.lang), temp("TEMP", c.temp),
        tmp("TMP", c.tmp);
    // The shell's own environment as it was handed over, in order; `env` would also show
    // what the shell adds itself (PWD).
    const auto result = run_command(dir.path(), "cat /proc/$$/environ", 10);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(split_at_nul(result->stdout_text), c.expected) << c.name;
  }
}

// Libraries of the program open descriptors that it cannot mark close-on-exec (libcurl's
// resolver opens a socket pair for every call); a command gets none of them, only its three
// standard streams and what the shell opens for itself.
TEST(RunCommand, GivesTheCommandNoDescriptorOfTheProgram) {
  test::TempDir dir;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The shell's own descriptors: "; true" keeps it from handing its process to `ls`.
  const auto result = run_command(dir.path(), "ls -l /proc/$$/fd; true", 10);
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_NE(result->stdout_text.find(" 2 -> "), std::string::npos) << result->stdout_text;
  EXPECT_EQ(result->stdout_text.find("socket:"), std::string::npos) << result->stdout_text;
}

TEST(RunCommand, CopiesEnvironmentValuesAsRawBytes) {
  test::TempDir dir;
  test::ScopedEnv tmp("TMP", std::string("\xff\xfeok"));
  const auto result = run_command(dir.path(), "printf %s \"$TMP\" | od -An -tx1", 10);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->stdout_text, " ff fe 6f 6b\n");
}

TEST(RunCommand, FailsToStartWithoutLeavingTheBuildBusy) {
  test::TempDir dir;
  std::ofstream(dir / "a-file") << "x";
  struct Case {
    const char* name;
    std::filesystem::path folder;
    std::string command;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"missing folder", dir / "missing", "true", std::nullopt},
      {"folder is a file", dir / "a-file", "true", std::nullopt},
      {"no sh on PATH", dir.path(), "true", (dir / "missing").string()},
      // exec would cut the text at the NUL and run a prefix the policy never judged alone.
      {"NUL inside the command", dir.path(), std::string("shutdown\0x", 10), std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<test::ScopedEnv> path;
    if (c.path) path.emplace("PATH", c.path);
    const auto result = run_command(c.folder, c.command, 10);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), kCouldNotRun) << c.name;
    EXPECT_FALSE(build_busy()) << c.name;
  }
}

TEST(RunCommand, RefusedCommandRunsNothingAndLeavesAPendingStop) {
  test::TempDir dir;
  request_stop();
  const auto refused = run_command(dir.path(), "sudo touch ran", 10);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->stdout_text, "");
  EXPECT_EQ(refused->exit_code, 126);
  EXPECT_EQ(refused->stderr_text, "That command needs administrator rights, so it was blocked.");

  // The stop is still there for the next command, which therefore does not run either.
  const auto stopped = run_command(dir.path(), "touch ran", 10);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), kStopped);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  EXPECT_FALSE(build_busy());

  // One stop stops one command: the one after it runs normally.
  const auto next = run_command(dir.path(), "touch ran && echo ran", 10);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->stdout_text, "ran\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
}

TEST(RunCommand, WaitsForABackgroundChildThatKeepsTheOutputOpen) {
  test::TempDir dir;
  const auto result = run_command(dir.path(), "(sleep 0.2; echo late) & echo early", 30);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->stdout_text, "early\nlate\n");
}

// A stop and the time limit both end every process in the command's group, including a
// background child that outlived the shell while holding its output open.
TEST(RunCommand, StopAndTimeLimitKillTheWholeProcessGroup) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string command_format;  // "@" stands for the unique sleep argument
    std::uint64_t timeout_secs;
    bool stop;
  };
  const Case cases[] = {
      {"stop while running", "sleep @ & sleep @", 60, true},
      {"time limit", "sleep @ & sleep @", 1, false},
      {"background child holding the pipes", "sleep @ & echo started", 1, false},
  };
  for (const auto& c : cases) {
    const std::string arg = test::unique_sleep_arg();
    std::string command = c.command_format;
    for (auto at = command.find('@'); at != std::string::npos; at = command.find('@')) {
      command.replace(at, 1, arg);
    }

    std::optional<std::expected<CommandOutput, std::string>> result;
    std::thread caller([&] { result = run_command(dir.path(), command, c.timeout_secs); });
    if (c.stop) {
      ASSERT_TRUE(test::eventually([&] { return test::alive_with_arg(arg).size() == 2; }))
          << c.name;
      EXPECT_TRUE(build_busy()) << c.name;
      request_stop();
    }
    caller.join();

    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << c.name << ": " << (*result)->stdout_text;
    EXPECT_EQ(result->error(), kWasStopped) << c.name;
    EXPECT_FALSE(build_busy()) << c.name;
    EXPECT_FALSE(take_stop_request()) << c.name;
    EXPECT_TRUE(test::eventually([&] { return test::alive_with_arg(arg).empty(); })) << c.name;
    EXPECT_TRUE(test::eventually([] { return test::zombie_children().empty(); })) << c.name;
  }
}

TEST(RunCommand, ManyCallsAtOnceEachGetTheirOwnOutcomeAndOneStopStopsOne) {
  test::TempDir dir;
  constexpr int kCalls = 6;
  const std::string marker = "pelmor-test-" + std::to_string(::getpid()) + "-";

  std::vector<std::optional<std::expected<CommandOutput, std::string>>> results(kCalls);
  std::atomic<int> returned{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    // Each command waits for the file "go", so all of them are running when the stop comes.
    const std::string command = ": " + marker + "; while [ ! -e go ]; do sleep 0.01; done; " +
                                "printf out" + std::to_string(i) + "; printf err" +
                                std::to_string(i) + " >&2; exit " + std::to_string(i + 10);
    callers.emplace_back([&, i, command] {
      results[i] = run_command(dir.path(), command, 60);
      returned.fetch_add(1);
    });
  }
  ASSERT_TRUE(test::eventually(
      [&] { return test::alive_leaders_mentioning(marker).size() == kCalls; }));

  request_stop();
  ASSERT_TRUE(test::eventually([&] { return returned.load() >= 1; }));
  EXPECT_EQ(returned.load(), 1);
  EXPECT_TRUE(build_busy()) << "the other commands still run";

  std::ofstream(dir / "go") << "";
  for (auto& t : callers) t.join();

  int stopped = 0;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(results[i].has_value());
    const auto& result = *results[i];
    if (!result.has_value()) {
      EXPECT_EQ(result.error(), kWasStopped);
      ++stopped;
      continue;
    }
    EXPECT_EQ(result->stdout_text, "out" + std::to_string(i));
    EXPECT_EQ(result->stderr_text, "err" + std::to_string(i));
    EXPECT_EQ(result->exit_code, i + 10);
  }
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(take_stop_request()) << "the stop was taken once";
  EXPECT_FALSE(build_busy());
  EXPECT_TRUE(test::eventually([&] { return test::alive_leaders_mentioning(marker).empty(); }));
  EXPECT_TRUE(test::eventually([] { return test::zombie_children().empty(); }));
}

}  // namespace
}  // namespace pelmor::engine
