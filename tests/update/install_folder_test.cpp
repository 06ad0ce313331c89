// The install folder on a real file system: unpacking, the swap of `current`, the kept previous
// version, the refusals, and the roll-back of a new version that never became ready.
#include "update/install_folder.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "update/unpack.h"

namespace pelmor::update {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

fs::path make_installed(const fs::path& root, const std::string& version) {
  return test::make_installed(root, version, "#!/bin/sh\n");
}

std::string current_of(const fs::path& root) { return fs::read_symlink(root / "current").string(); }

TEST(InstallFolder, FindsOnlyItsOwnShape) {
  TempDir dir;
  const auto program = make_installed(dir.path(), "0.0.15");
  const auto found = locate_install(program, "0.0.15");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->root, fs::canonical(dir.path()));
  EXPECT_EQ(launcher_path(*found), found->root / "current" / "bin" / "pelmor");
  // Reached through the stable link, it is the same copy.
  EXPECT_TRUE(locate_install(dir.path() / "current" / "bin" / "pelmor", "0.0.15"));

  EXPECT_FALSE(locate_install(program, "0.0.16")) << "another version's folder";
  TempDir build;
  fs::create_directories(build.path() / "bin");
  test::write_whole(build.path() / "bin" / "pelmor", "x");
  const auto elsewhere = locate_install(build.path() / "bin" / "pelmor", "0.0.15");
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().find("isn't installed in a folder it can update"), std::string::npos);
}

// What locate_install answers for `program` to a user who cannot write the install folder:
// as root that is another user (a system package belongs to root); else the folder is made
// read-only for a moment.
std::string refusal_for_other_user(const fs::path& root, const fs::path& program) {
  if (::geteuid() != 0) {
    fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec);
    const auto found = locate_install(program, "0.0.15");
    fs::permissions(root, fs::perms::owner_all);
    return found ? "found" : found.error();
  }
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string answer = "no user";
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const auto found = locate_install(program, "0.0.15");
      answer = found ? "found" : found.error();
    }
    static_cast<void>(::write(pipe_fds[1], answer.data(), answer.size()));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return answer;
}

TEST(InstallFolder, RefusesAFolderTheUserCannotWrite) {
  TempDir dir;
  const auto program = make_installed(dir.path(), "0.0.15");
  EXPECT_EQ(refusal_for_other_user(dir.path(), program),
            "This copy of Pelmor belongs to the system; update it with the system's package "
            "manager.");
}

// A packaged program (/usr/bin/pelmor) is the package manager's to update, even for root, who
// could write there.
TEST(InstallFolder, AProgramInThePackageManagersFoldersBelongsToTheSystem) {
  const auto packaged = locate_install("/usr/bin/env", "0.0.15");
  ASSERT_FALSE(packaged);
  EXPECT_EQ(packaged.error(),
            "This copy of Pelmor belongs to the system; update it with the system's package "
            "manager.");
}

TEST(InstallFolder, SwapsCurrentAndKeepsThePreviousVersion) {
  TempDir dir, packages;
  const auto program = make_installed(dir.path(), "0.0.15");
  const auto folder = *locate_install(program, "0.0.15");
  test::make_release_package(packages / "p16.zip", "0.0.16");
  ASSERT_TRUE(install_package(folder, packages / "p16.zip", "0.0.16"));
  EXPECT_EQ(current_of(folder.root), "pelmor-0.0.16");
  EXPECT_EQ(fs::read_symlink(folder.root / "previous").string(), "pelmor-0.0.15");
  EXPECT_EQ(test::read_whole(launcher_path(folder)), "#!/bin/sh\necho 0.0.16\n");
  EXPECT_EQ(::access(launcher_path(folder).c_str(), X_OK), 0);
  EXPECT_TRUE(fs::exists(folder.root / "pelmor-0.0.15" / "bin" / "pelmor"));

  // The next update keeps only the version it replaces.
  const auto second = *locate_install(folder.root / "pelmor-0.0.16" / "bin" / "pelmor", "0.0.16");
  std::string why;
  EXPECT_EQ(check_after_update(second, why), AfterUpdate::on_trial);
  confirm_update(second);
  test::make_release_package(packages / "p17.zip", "0.0.17");
  ASSERT_TRUE(install_package(second, packages / "p17.zip", "0.0.17"));
  EXPECT_EQ(current_of(folder.root), "pelmor-0.0.17");
  EXPECT_FALSE(fs::exists(folder.root / "pelmor-0.0.15"));
  EXPECT_TRUE(fs::exists(folder.root / "pelmor-0.0.16"));
  for (const auto& entry : fs::directory_iterator(folder.root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST(InstallFolder, AHostilePackageLeavesNothingBehind) {
  const std::vector<std::vector<test::PackageFile>> hostile = {
      {{"../escape", "x"}},
      {{"bin/../../escape", "x"}},
      {{"share/pelmor/ui/index.html", "no program"}},
  };
  for (const auto& files : hostile) {
    TempDir dir, packages;
    const auto program = make_installed(dir.path(), "0.0.15");
    const auto folder = *locate_install(program, "0.0.15");
    test::make_zip(packages / "bad.zip", "pelmor-0.0.16", files);
    EXPECT_FALSE(install_package(folder, packages / "bad.zip", "0.0.16"));
    EXPECT_EQ(current_of(folder.root), "pelmor-0.0.15");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.root)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names.size(), 2u) << "only pelmor-0.0.15 and current remain";
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
  }
  // Entries outside the version's own folder, and links, are refused by the unpacker itself.
  TempDir target, packages;
  test::make_zip(packages / "other.zip", "pelmor-0.0.99", {{"bin/pelmor", "x", true}});
  EXPECT_FALSE(unpack_package(packages / "other.zip", target.path(), "pelmor-0.0.16"));
  test::write_whole(packages / "junk.zip", "not a zip");
  EXPECT_FALSE(unpack_package(packages / "junk.zip", target.path(), "pelmor-0.0.16"));
}

// A run that ended between the download and the install left its unpacked version behind.
TEST(InstallFolder, LeftoversOfUnpackingGoAtTheNextStart) {
  TempDir dir;
  const auto folder = *locate_install(make_installed(dir.path(), "0.0.15"), "0.0.15");
  const auto staging = Staging::create(folder);
  ASSERT_TRUE(staging);
  fs::create_directories(staging->path() / "pelmor-0.0.16" / "bin");
  test::write_whole(staging->path() / "pelmor-0.0.16" / "bin" / "pelmor", "x");
  test::write_whole(dir / ".unpack-notes", "a file of the user's, not a folder of ours");
  remove_unpack_leftovers(folder);
  EXPECT_FALSE(fs::exists(staging->path()));
  EXPECT_TRUE(fs::exists(dir / ".unpack-notes"));
  EXPECT_EQ(current_of(folder.root), "pelmor-0.0.15");
  EXPECT_TRUE(fs::exists(folder.root / "pelmor-0.0.15" / "bin" / "pelmor"));
}

// Two installs at once (a newer download arrives while the held one is being installed, and the
// page asks again): whichever ends last is current, complete, and the one on trial.
TEST(InstallFolder, InstallsAtTheSameTimeLeaveOneCompleteVersion) {
  TempDir packages;
  std::vector<test::PackageFile> files{{"bin/pelmor", "#!/bin/sh\n", true}};
  for (int i = 0; i < 40; ++i) files.push_back({"share/pelmor/f" + std::to_string(i), "x"});
  test::make_zip(packages / "p16.zip", "pelmor-0.0.16", files);
  test::make_zip(packages / "p17.zip", "pelmor-0.0.17", files);
  for (int round = 0; round < 30; ++round) {
    TempDir dir;
    const auto folder = *locate_install(make_installed(dir.path(), "0.0.15"), "0.0.15");
    std::thread other([&] {
      static_cast<void>(install_package(folder, packages / "p17.zip", "0.0.17"));
    });
    static_cast<void>(install_package(folder, packages / "p16.zip", "0.0.16"));
    other.join();
    const auto current = current_of(folder.root);
    ASSERT_TRUE(fs::exists(folder.root / current / "bin" / "pelmor")) << "round " << round;
    const auto pending = nlohmann::json::parse(test::read_whole(folder.root / "update-pending"));
    ASSERT_EQ("pelmor-" + pending["version"].get<std::string>(), current) << "round " << round;
    ASSERT_EQ(fs::read_symlink(folder.root / "previous").string(), "pelmor-0.0.15");
  }
}

// 0.0.15 installed, then updated to 0.0.16, which has not started yet.
class AfterAnUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    old_folder = *locate_install(make_installed(dir.path(), "0.0.15"), "0.0.15");
    test::make_release_package(packages / "p16.zip", "0.0.16");
    ASSERT_TRUE(install_package(old_folder, packages / "p16.zip", "0.0.16"));
    fresh = {old_folder.root, "0.0.16"};
  }

  TempDir dir, packages;
  InstallFolder old_folder, fresh;
};

TEST_F(AfterAnUpdate, RollsBackAVersionThatNeverBecameReady) {
  std::string why;
  EXPECT_EQ(check_after_update(fresh, why), AfterUpdate::on_trial);
  EXPECT_TRUE(why.empty());
  // Its first start ended without the ready signal: the next start goes back.
  EXPECT_EQ(check_after_update(fresh, why), AfterUpdate::rolled_back);
  EXPECT_EQ(why,
            "rolled back to version 0.0.15: version 0.0.16 did not become ready in its first "
            "start after the update");
  EXPECT_EQ(current_of(fresh.root), "pelmor-0.0.15");
  // The old version then starts as settled.
  why.clear();
  EXPECT_EQ(check_after_update(old_folder, why), AfterUpdate::settled);
  EXPECT_TRUE(why.empty());
}

// A child process that is ended and waited for however the test leaves it.
struct ChildProcess {
  pid_t pid;
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
  ~ChildProcess() { end(); }
};

// The first start of 0.0.16 runs as a real child process: it settles the update, then becomes
// `program` (a real program that waits). Meanwhile the test is a second launch.
TEST_F(AfterAnUpdate, ALaunchWhileTheFirstStartRunsLeavesItsTrialAlone) {
  const auto own_program = fresh.root / "pelmor-0.0.16" / "bin" / "pelmor";
  struct Case {
    const char* what;
    fs::path program;
    bool record_without_pid;
    AfterUpdate while_it_runs;
  };
  const Case cases[] = {
      {"the version's own program", own_program, false, AfterUpdate::on_trial_elsewhere},
      {"its process id reused by another program", "/bin/sleep", false, AfterUpdate::rolled_back},
      {"a record written before the id was kept", own_program, true, AfterUpdate::rolled_back},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(install_package(old_folder, packages / "p16.zip", "0.0.16"));
    fs::copy_file("/bin/sleep", own_program, fs::copy_options::overwrite_existing);
    int exec_done[2];
    ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
    ChildProcess first_start{::fork()};
    const pid_t child = first_start.pid;
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string why;
      if (check_after_update(fresh, why) != AfterUpdate::on_trial) ::_exit(3);
      ::execl(c.program.c_str(), c.program.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(exec_done[1]);
    char byte;
    // The pipe closes when the child's program replaces it.
    ASSERT_EQ(::read(exec_done[0], &byte, 1), 0);
    ::close(exec_done[0]);
    ASSERT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the first start ended early";
    const auto record = nlohmann::json::parse(test::read_whole(fresh.root / "update-pending"));
    EXPECT_EQ(record.value("pid", 0), child);
    if (c.record_without_pid) {
      auto older = record;
      older.erase("pid");
      test::write_whole(fresh.root / "update-pending", older.dump());
    }

    std::string why;
    EXPECT_EQ(check_after_update(fresh, why), c.while_it_runs);
    if (c.while_it_runs == AfterUpdate::on_trial_elsewhere) {
      EXPECT_TRUE(why.empty()) << why;
      EXPECT_EQ(current_of(fresh.root), "pelmor-0.0.16");
      EXPECT_EQ(nlohmann::json::parse(test::read_whole(fresh.root / "update-pending")), record);
    }
    first_start.end();
    // Once it has ended without becoming ready, the next start goes back as before.
    if (c.while_it_runs == AfterUpdate::on_trial_elsewhere) {
      EXPECT_EQ(check_after_update(fresh, why), AfterUpdate::rolled_back);
    }
    EXPECT_EQ(current_of(fresh.root), "pelmor-0.0.15");
  }
}

TEST_F(AfterAnUpdate, AConfirmedVersionStays) {
  std::string why;
  EXPECT_EQ(check_after_update(fresh, why), AfterUpdate::on_trial);
  confirm_update(fresh);
  EXPECT_EQ(check_after_update(fresh, why), AfterUpdate::settled);
  EXPECT_EQ(check_after_update(fresh, why), AfterUpdate::settled);
  EXPECT_EQ(current_of(fresh.root), "pelmor-0.0.16");
}

}  // namespace
}  // namespace pelmor::update

namespace pelmor::update {
namespace {

TEST(InstallFolder, AnUnreadableRecordIsClearedWithoutARollBack) {
  for (const std::string record : {"{", R"({"version":"0.0.15","starts":"many"})", "[]"}) {
    TempDir dir;
    const auto program = make_installed(dir.path(), "0.0.15");
    const auto folder = *locate_install(program, "0.0.15");
    test::write_whole(folder.root / "update-pending", record);
    std::string why;
    const auto after = check_after_update(folder, why);
    EXPECT_NE(after, AfterUpdate::rolled_back) << record;
    EXPECT_EQ(current_of(folder.root), "pelmor-0.0.15");
  }
}

}  // namespace
}  // namespace pelmor::update
