#include "app/launch_at_login.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "service/identity.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace pelmor::app {
namespace {

TEST(AutostartEntryPath, FollowsXdgConfigHomeElseHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/x/config", "/home/u", "/x/config/autostart/com.pelmor.app.desktop"},
      {"relative", "/home/u", "/home/u/.config/autostart/com.pelmor.app.desktop"},
      {std::nullopt, "/home/u", "/home/u/.config/autostart/com.pelmor.app.desktop"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    test::ScopedEnv home("HOME", c.home);
    const auto path = autostart_entry_path();
    EXPECT_EQ(path ? std::optional(path->string()) : std::nullopt, c.expected);
  }
}

TEST(LaunchAtLogin, EnableWritesAnEntryForThisProgramAndDisableRemovesIt) {
  test::TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  test::ScopedEnv image("APPIMAGE", std::nullopt);
  const auto entry = config / "autostart/com.pelmor.app.desktop";

  EXPECT_EQ(launch_at_login_enabled(), false);
  ASSERT_TRUE(enable_launch_at_login());
  EXPECT_EQ(launch_at_login_enabled(), true);
  const auto text = util::read_file(entry);
  ASSERT_TRUE(text);
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // The test program's path needs no quotes, so the Exec line names it bare.
  EXPECT_NE(text->find("\nExec=" + self.string() + "\n"), std::string::npos) << *text;
  EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\nName=Pelmor\n")) << *text;

  ASSERT_TRUE(disable_launch_at_login());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(launch_at_login_enabled(), false);
  // Disabling twice is no error.
  EXPECT_TRUE(disable_launch_at_login());
}

TEST(LaunchAtLogin, AnEntryTheUserHidOrThatIsNoFileCountsAsOff) {
  test::TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  const auto entry = config / "autostart/com.pelmor.app.desktop";
  ASSERT_TRUE(util::write_file_whole(entry, "[Desktop Entry]\nExec=x\nHidden=true\n"));
  EXPECT_EQ(launch_at_login_enabled(), false);
  std::filesystem::remove(entry);
  std::filesystem::create_directories(entry);
  EXPECT_EQ(launch_at_login_enabled(), false);
}

TEST(LaunchAtLogin, WithoutAConfigurationFolderNothingAnswersOrChanges) {
  test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(launch_at_login_enabled());
  EXPECT_FALSE(enable_launch_at_login());
  EXPECT_FALSE(disable_launch_at_login());
}

TEST(InstalledProgram, AnAppImageStartsFromItsOwnFileNotItsMount) {
  test::TempDir folder;
  const auto image_file = folder / "Pelmor.AppImage";
  ASSERT_TRUE(util::write_file_whole(image_file, "x"));
  {
    test::ScopedEnv image("APPIMAGE", image_file.string());
    EXPECT_EQ(installed_program(), image_file);
  }
  // A line break would end the entry's Exec line and start a line of the file's own choosing;
  // the mount is no way back either, so there is no program to name.
  const auto broken_name = folder / "Pel\nHidden=true.AppImage";
  ASSERT_TRUE(util::write_file_whole(broken_name, "x"));
  {
    test::ScopedEnv image("APPIMAGE", broken_name.string());
    EXPECT_EQ(installed_program(), std::nullopt);
  }
  // A stale or relative name is not trusted; the program's own file is used.
  for (const std::string& stale : {(folder / "gone.AppImage").string(), std::string("rel")}) {
    test::ScopedEnv image("APPIMAGE", stale);
    EXPECT_EQ(installed_program(), std::filesystem::read_symlink("/proc/self/exe"));
  }
}

// A package upgrade replaces the program's file while it runs: the kernel then names the running
// file "<path> (deleted)", and the entry must name the new file at the old path.
TEST(ProgramFile, AProgramReplacedWhileItRunsIsStartedFromItsPathAgain) {
  test::TempDir folder;
  const auto program = folder / "pel mor";
  std::filesystem::copy_file("/bin/sleep", program);
  const std::string name = program.string();
  char* const argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = 0;
  // Returns once the child runs the program.
  ASSERT_EQ(posix_spawn(&pid, name.c_str(), nullptr, nullptr, argv, environ), 0);
  const auto link = "/proc/" + std::to_string(pid) + "/exe";
  EXPECT_EQ(program_file(link), program);

  // Replaced as package managers do: the new file is renamed over the old one.
  std::filesystem::copy_file("/bin/sleep", folder / "new");
  std::filesystem::rename(folder / "new", program);
  EXPECT_EQ(program_file(link), program);
  // Removed for good: there is nothing a login could start.
  std::filesystem::remove(program);
  EXPECT_EQ(program_file(link), std::nullopt);

  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A copy in a folder that updates itself runs from its version's folder, which a later update
// removes; a login starts what `current` names, the version the updates left.
TEST(ProgramFile, ACopyThatUpdatesItselfIsStartedThroughItsCurrentLink) {
  test::TempDir root;
  const auto version_folder = root / ("pelmor-" + std::string(service::version));
  std::filesystem::create_directories(version_folder / "bin");
  std::filesystem::copy_file("/bin/sleep", version_folder / "bin" / "pelmor");
  std::filesystem::create_directory_symlink(version_folder.filename(), root / "current");
  const auto launcher = root / "current" / "bin" / "pelmor";
  const std::string name = launcher.string();
  char* const argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, name.c_str(), nullptr, nullptr, argv, environ), 0);
  const auto link = "/proc/" + std::to_string(pid) + "/exe";
  // The kernel names the version's own folder.
  ASSERT_EQ(std::filesystem::read_symlink(link), version_folder / "bin" / "pelmor");
  EXPECT_EQ(program_file(link), launcher);

  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(AutostartEntry, QuotesThePathAsDesktopEntriesWant) {
  const auto entry = autostart_entry("/opt/My Apps/pel\"mor$`\\x");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=\"/opt/My Apps/pel\\\\\"mor\\\\$\\\\`\\\\\\\\x\"\n"),
            std::string::npos)
      << *entry;
  // A path the Exec line cannot carry gives no entry rather than a broken one.
  EXPECT_FALSE(autostart_entry("/opt/new\nline/pelmor"));
  EXPECT_FALSE(autostart_entry("/opt/100%/pelmor"));
}

}  // namespace
}  // namespace pelmor::app
