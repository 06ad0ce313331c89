/*
 * Tests preflight(), which tries to start node, git, pnpm and npm with --version and returns
 * {"missing": [...]} holding one install sentence for node, git, or for having neither pnpm nor
 * npm. Tools sets PATH to a single folder of logging scripts, so only the listed programs can be
 * found. A program counts as present once it starts, whatever its exit status or whether it
 * finishes in time.
 */
#include "runner/preflight.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "engine/processes.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace pelmor::runner {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The sentences expected in "missing", which come in the order node, git, package managers.
const std::string node = "Install Node.js, then try the build again.";
const std::string git = "Install Git, then try the build again.";
const std::string managers = "Install pnpm or npm, then try the build again.";

// A PATH of one folder holding only the given programs, each a script that logs how it was
// called and then does what the test says.
class Tools {
 public:
  // `dir` is declared before `path_`, so the folder exists when PATH is set to it.
  explicit Tools(const std::map<std::string, std::string>& programs)
      : path_("PATH", dir.path().string()) {
    for (const auto& [name, body] : programs) {
      // Each script appends its own path and arguments to the shared log before running its body.
      EXPECT_TRUE(util::write_file_whole(
          dir / name, "#!/bin/sh\necho \"$0 $*\" >> '" + log().string() + "'\n" + body + "\n",
          0755));
    }
  }
  std::filesystem::path log() const { return dir / "calls.log"; }
  // No log file means no program was started.
  std::string calls() const { return util::read_file(log()).value_or(""); }

  test::TempDir dir;

 private:
  test::ScopedEnv path_;
};

TEST(Preflight, NamesEachToolThatCannotBeStarted) {
  struct Case {
    std::map<std::string, std::string> programs;
    json missing;
  };
  // The exit status does not matter, only whether the program could be started.
  const std::string works = "exit 0", fails = "exit 3";
  const Case cases[] = {
      {{{"node", works}, {"git", works}, {"npm", works}}, json::array()},
      {{{"node", works}, {"git", works}, {"pnpm", works}}, json::array()},
      {{{"node", works}, {"git", works}, {"pnpm", works}, {"npm", works}}, json::array()},
      {{{"git", works}}, {node, managers}},
      {{{"node", works}, {"npm", works}}, {git}},
      {{{"git", works}, {"pnpm", works}}, {node}},
      {{{"node", works}, {"git", works}}, {managers}},
      {{}, {node, git, managers}},
      // A program that starts and then fails is there all the same.
      {{{"node", fails}, {"git", fails}, {"npm", fails}}, json::array()},
  };
  for (const auto& c : cases) {
    Tools tools(c.programs);
    SCOPED_TRACE(json(c.programs).dump());
    EXPECT_EQ(preflight(), json({{"missing", c.missing}}));
  }
}

TEST(Preflight, StartsEachProgramDirectlyWithVersionInOrder) {
  Tools tools({{"node", "exit 0"}, {"git", "exit 0"}, {"pnpm", "exit 0"}, {"npm", "exit 0"}});
  EXPECT_EQ(preflight(), json({{"missing", json::array()}}));
  // npm is asked even though pnpm answered.
  const auto folder = tools.dir.path().string();
  // "$0" is the full path inside the tools folder, and the order is node, git, pnpm, npm.
  EXPECT_EQ(tools.calls(), folder + "/node --version\n" + folder + "/git --version\n" + folder +
                               "/pnpm --version\n" + folder + "/npm --version\n");
}

TEST(Preflight, AFileThatCannotBeRunIsMissing) {
  Tools tools({{"git", "exit 0"}, {"npm", "exit 0"}});
  // Mode 0644 gives a file that exists but cannot be executed.
  ASSERT_TRUE(util::write_file_whole(tools.dir / "node", "not a program", 0644));
  EXPECT_EQ(preflight(), json({{"missing", {node}}}));
}

TEST(Preflight, AHangingShimCountsAsPresentAndIsEndedWithWhatItStarted) {
  // As corepack's pnpm may do while it fetches the real program.
  const std::string sleep_arg = test::unique_sleep_arg();
  Tools tools({{"node", "exit 0"},
               {"git", "exit 0"},
               {"pnpm", "/bin/sleep " + sleep_arg + " & /bin/sleep " + sleep_arg}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(preflight(300ms), json({{"missing", json::array()}}));
  // Far shorter than the sleeps, so preflight stopped waiting instead of letting them finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The background sleep must end too, not only the shim's own process.
  EXPECT_TRUE(test::eventually([&] { return test::alive_with_arg(sleep_arg).empty(); }));
  // Every ended child was also waited for.
  EXPECT_TRUE(test::zombie_children().empty());
}

}  // namespace
}  // namespace pelmor::runner
