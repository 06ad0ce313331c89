#include "runner/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/build_state.h"
#include "engine/processes.h"
#include "runner/project_fixture.h"
#include "runner/requests.h"

namespace pelmor::runner {
namespace {

using nlohmann::json;

const json not_saved = {{"saved", false}, {"sha", nullptr}};
const std::string commit_line =
    "-c user.name=Pelmor -c user.email=runner@pelmor.invalid commit -m Save-the-step\n";

class Snapshot : public test::ProjectFixture {
 protected:
  Snapshot() { static_cast<void>(engine::take_stop_request()); }
  ~Snapshot() override { static_cast<void>(engine::take_stop_request()); }

  std::string head() { return setup("git rev-parse HEAD").output; }
  std::filesystem::path index_lock() const { return project / ".git" / "index.lock"; }

  // git_save, with a stop pressed as soon as `started` exists.
  std::expected<json, std::string> save_stopped_once(const std::filesystem::path& started) {
    std::atomic<bool> done = false;
    std::thread stopper([&] {
      test::eventually([&] { return done.load() || std::filesystem::exists(started); });
      engine::request_stop();
    });
    auto saved = git_save(project.path());
    done = true;
    stopper.join();
    return saved;
  }
};

TEST_F(Snapshot, NothingToSaveRunsOnlyTheStatusCommand) {
  // A clean repository, and a folder that is no repository at all.
  make_repository_with_a_commit();
  const std::string before = head();
  EXPECT_EQ(git_save(project.path()), not_saved);
  EXPECT_EQ(take_git_log(), "status --porcelain\n");
  EXPECT_EQ(head(), before);

  test::TempDir plain;
  ASSERT_TRUE(util::write_file_whole(plain / "a.txt", "x"));
  EXPECT_EQ(git_save(plain.path()), not_saved);
  EXPECT_EQ(take_git_log(), "status --porcelain\n");
  EXPECT_FALSE(std::filesystem::exists(plain / ".git"));
  EXPECT_EQ(git_head(plain.path()), json({{"sha", nullptr}}));
}

TEST_F(Snapshot, SavesEveryChangeAsPelmorAndLeavesTheUsersIdentityAlone) {
  ASSERT_EQ(setup("git init -q").status, 0);
  // A repository without commits has no head yet.
  EXPECT_EQ(git_head(project.path()), json({{"sha", nullptr}}));
  take_git_log();

  ASSERT_TRUE(util::write_file_whole(project / "new.txt", "new"));
  ASSERT_TRUE(util::write_file_whole(project / "dir" / "nested.txt", "nested"));
  const auto saved = git_save(project.path());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(take_git_log(), "status --porcelain\nadd -A\n" + commit_line + "rev-parse HEAD\n");

  const std::string sha = (*saved)["sha"].get<std::string>();
  EXPECT_EQ(*saved, json({{"saved", true}, {"sha", sha}}));
  EXPECT_EQ(sha.size(), 40u);
  EXPECT_EQ(head(), sha + "\n");
  EXPECT_EQ(git_head(project.path()), json({{"sha", sha}}));
  EXPECT_EQ(setup("git log -1 --format='%an <%ae>|%cn <%ce>|%B'").output,
            "Pelmor <runner@pelmor.invalid>|Pelmor <runner@pelmor.invalid>|Save-the-step\n\n");
  EXPECT_EQ(setup("git status --porcelain").output, "");
  EXPECT_EQ(setup("git ls-files").output, "dir/nested.txt\nnew.txt\n");

  // Neither the user's own settings nor the repository's learned another identity.
  EXPECT_EQ(util::read_file(home / ".gitconfig"), test::user_gitconfig);
  EXPECT_EQ(setup("git config --get user.name").output, "Someone Else\n");
  EXPECT_EQ(setup("git config --local --get-regexp user").output, "");

  // A deleted file is a change too.
  std::filesystem::remove(project / "new.txt");
  const auto again = git_save(project.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["saved"], true);
  EXPECT_NE((*again)["sha"], sha);
  EXPECT_EQ(setup("git ls-files").output, "dir/nested.txt\n");
}

TEST_F(Snapshot, AFailingCommitIsNotSavedAndKeepsTheStagedChanges) {
  make_repository_with_a_commit();
  const std::string before = head();
  ASSERT_TRUE(util::write_file_whole(project / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexit 1\n",
                                     0755));
  ASSERT_TRUE(util::write_file_whole(project / "b.txt", "b"));
  EXPECT_EQ(git_save(project.path()), not_saved);
  EXPECT_EQ(take_git_log(), "status --porcelain\nadd -A\n" + commit_line);
  EXPECT_EQ(head(), before);
  EXPECT_EQ(setup("git status --porcelain").output, "A  b.txt\n");
}

TEST_F(Snapshot, AStopRequestAnswersWithTheStopSentence) {
  make_repository_with_a_commit();
  ASSERT_TRUE(util::write_file_whole(project / "b.txt", "b"));

  // Pressed while nothing runs: the first step does not run at all.
  engine::request_stop();
  EXPECT_EQ(git_save(project.path()), std::unexpected(std::string("Stopped.")));
  EXPECT_EQ(take_git_log(), "");

  // Pressed while the commit runs: its whole process group ends.
  const std::string marker = (project / ".git" / "hook-started").string();
  const std::string sleep_arg = test::unique_sleep_arg();
  ASSERT_TRUE(util::write_file_whole(project / ".git" / "hooks" / "pre-commit",
                                     "#!/bin/sh\ntouch '" + marker + "'\nsleep " + sleep_arg + "\n",
                                     0755));
  EXPECT_EQ(save_stopped_once(marker), std::unexpected(std::string("That command was stopped.")));
  EXPECT_TRUE(test::eventually([&] { return test::alive_with_arg(sleep_arg).empty(); }));
  EXPECT_EQ(take_git_log(), "status --porcelain\nadd -A\n" + commit_line);
  std::filesystem::remove(project / ".git" / "hooks" / "pre-commit");

  // Pressed while git add holds the index locked (here while a slow clean filter runs, as
  // hashing a huge project would): the killed git cannot take its lock away, and the lock
  // would refuse every later save and the user's own git as well.
  const std::string filter_started = (project / ".git" / "filter-started").string();
  ASSERT_EQ(setup("git config filter.slow.clean \"touch '" + filter_started + "'; sleep " +
                  test::unique_sleep_arg() + "; cat\" && echo 'c.txt filter=slow' > .gitattributes")
                .status,
            0);
  ASSERT_TRUE(util::write_file_whole(project / "c.txt", "c"));
  EXPECT_EQ(save_stopped_once(filter_started), std::unexpected(std::string("That command was stopped.")));
  EXPECT_EQ(take_git_log(), "status --porcelain\nadd -A\n");
  EXPECT_FALSE(std::filesystem::exists(index_lock()));
  ASSERT_EQ(setup("git config --unset filter.slow.clean").status, 0);
  const auto later = git_save(project.path());
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ((*later)["saved"], true);

  // A stopped git_head is no head.
  engine::request_stop();
  EXPECT_EQ(git_head(project.path()), json({{"sha", nullptr}}));
}

TEST_F(Snapshot, ALockThatWasThereBeforeTheStepStays) {
  // Another git (the user's editor, say) holds the index: the save fails and the lock is left
  // to its owner, even when the step that met it is stopped.
  make_repository_with_a_commit();
  ASSERT_TRUE(util::write_file_whole(project / "b.txt", "b"));
  ASSERT_TRUE(util::write_file_whole(index_lock(), ""));
  EXPECT_EQ(git_save(project.path()), not_saved);
  EXPECT_TRUE(std::filesystem::exists(index_lock()));

  const auto started = tools / "started";
  ASSERT_TRUE(util::write_file_whole(
      tools / "bin" / "git",
      "#!/bin/sh\ntouch '" + started.string() + "'\nexec sleep " + test::unique_sleep_arg() + "\n",
      0755));
  EXPECT_EQ(save_stopped_once(started), std::unexpected(std::string("That command was stopped.")));
  EXPECT_TRUE(std::filesystem::exists(index_lock()));
}

TEST_F(Snapshot, TheHubGetsTheSnapshotAsAResult) {
  make_repository_with_a_commit();
  const std::string folder = json(project.path().string()).dump();
  EXPECT_EQ(handle_hub_text(R"({"op":"git_save","requestId":"s1","cwd":)" + folder + "}"),
            R"({"ok":true,"payload":{"saved":false,"sha":null},"requestId":"s1","type":"result"})");
  ASSERT_TRUE(util::write_file_whole(project / "b.txt", "b"));
  const auto reply = handle_hub_text(R"({"op":"git_save","requestId":"s2","cwd":)" + folder + "}");
  std::string sha = head();
  sha.pop_back();
  EXPECT_EQ(reply, R"({"ok":true,"payload":{"saved":true,"sha":")" + sha +
                       R"("},"requestId":"s2","type":"result"})");
  EXPECT_EQ(handle_hub_text(R"({"op":"git_head","requestId":"h","cwd":)" + folder + "}"),
            R"({"ok":true,"payload":{"sha":")" + sha + R"("},"requestId":"h","type":"result"})");
  engine::request_stop();
  EXPECT_EQ(handle_hub_text(R"({"op":"git_save","requestId":"s3","cwd":)" + folder + "}"),
            R"({"error":"Stopped.","ok":false,"requestId":"s3","type":"result"})");
}

}  // namespace
}  // namespace pelmor::runner
