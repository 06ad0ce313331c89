#include "shell/gtk/deep_links.h"

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

#include "shell/desktop_entry.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace pelmor::shell::gtk {
namespace {

// A home of the test's own: nothing reaches the user's real desktop files, and the desktop's
// own tools read the same folders the program wrote.
class SchemeRegistration : public ::testing::Test {
 protected:
  std::filesystem::path entry_file() const {
    return home_.path() / "data" / "applications" / "com.pelmor.app.desktop";
  }
  std::filesystem::path mimeapps() const { return home_.path() / "config" / "mimeapps.list"; }

  // What a command of the desktop's tools prints, run with the test's folders.
  static std::string output_of(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return "popen failed";
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
    return output;
  }

  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv data_env_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  test::ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
  test::ScopedEnv data_dirs_env_{"XDG_DATA_DIRS", (home_.path() / "none").string()};
  test::ScopedEnv desktop_env_{"XDG_CURRENT_DESKTOP", std::nullopt};
};

TEST_F(SchemeRegistration, MakesTheProgramTheDefaultHandlerOfPelmorLinks) {
  ASSERT_TRUE(register_scheme_handler("/opt/pelmor/bin/pelmor"));
  const auto entry = util::read_file(entry_file());
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=/opt/pelmor/bin/pelmor %u\n"), std::string::npos);
  EXPECT_NE(entry->find("\nMimeType=x-scheme-handler/pelmor;\n"), std::string::npos);
  EXPECT_EQ(output_of("desktop-file-validate " + entry_file().string()), "");
  // The desktop's own tools now find the program for the scheme.
  EXPECT_EQ(output_of("xdg-mime query default x-scheme-handler/pelmor"),
            "com.pelmor.app.desktop\n");
}

TEST_F(SchemeRegistration, KeepsTheUsersOtherChoicesAndRewritesNothingThatIsAlreadyRight) {
  ASSERT_TRUE(util::write_file_whole(
      mimeapps(), "# mine\n[Default Applications]\ntext/html=browser.desktop\n"
                  "x-scheme-handler/pelmor=old.desktop\n\n[Added Associations]\n"
                  "image/png=viewer.desktop;\n"));
  ASSERT_TRUE(register_scheme_handler("/opt/pelmor/bin/pelmor"));
  const auto list = util::read_file(mimeapps());
  ASSERT_TRUE(list);
  for (const auto* kept : {"# mine", "text/html=browser.desktop", "[Added Associations]",
                           "image/png=viewer.desktop;", "x-scheme-handler/pelmor=com.pelmor.app.desktop"}) {
    EXPECT_NE(list->find(kept), std::string::npos) << kept;
  }
  EXPECT_EQ(list->find("old.desktop"), std::string::npos);

  struct stat before_entry {}, before_list {}, after_entry {}, after_list {};
  ASSERT_EQ(::stat(entry_file().c_str(), &before_entry), 0);
  ASSERT_EQ(::stat(mimeapps().c_str(), &before_list), 0);
  ASSERT_TRUE(register_scheme_handler("/opt/pelmor/bin/pelmor"));
  ASSERT_EQ(::stat(entry_file().c_str(), &after_entry), 0);
  ASSERT_EQ(::stat(mimeapps().c_str(), &after_list), 0);
  // Every write replaces the file, so the same inode means no write.
  EXPECT_EQ(before_entry.st_ino, after_entry.st_ino);
  EXPECT_EQ(before_list.st_ino, after_list.st_ino);

  // A program that moved registers its new place.
  ASSERT_TRUE(register_scheme_handler("/usr/bin/pelmor"));
  EXPECT_NE(util::read_file(entry_file())->find("\nExec=/usr/bin/pelmor %u\n"), std::string::npos);
}

TEST_F(SchemeRegistration, RefusesToRewriteAMimeappsListItCannotRead) {
  const std::string damaged = "this is [not a key file\n";
  ASSERT_TRUE(util::write_file_whole(mimeapps(), damaged));
  const auto result = register_scheme_handler("/opt/pelmor/bin/pelmor");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("mimeapps.list"), std::string::npos);
  EXPECT_EQ(util::read_file(mimeapps()), damaged);
}

TEST_F(SchemeRegistration, AMimeappsListThatCannotBeLookedAtIsAnErrorNotACrash) {
  // A link to itself cannot be opened, nor can it be told whether it exists.
  std::filesystem::create_directories(mimeapps().parent_path());
  std::filesystem::create_symlink(mimeapps(), mimeapps());
  const auto result = register_scheme_handler("/opt/pelmor/bin/pelmor");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("mimeapps.list"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(mimeapps()));
}

TEST(DesktopEntry, AnExecutableWithAwkwardCharactersStaysOneArgument) {
  const std::string paths[] = {
      "/home/a b/pelmor", "/x/\"q\"/$HOME/`id`/back\\slash/pelmor",
      "/x/it's (new)/pelmor",
  };
  for (const auto& path : paths) {
    const auto entry = desktop_entry_text(path);
    ASSERT_TRUE(entry) << path;
    g_autoptr(GKeyFile) file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(file, entry->data(), entry->size(), G_KEY_FILE_NONE,
                                          nullptr));
    g_autofree char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    // Field codes first, as launchers expand them, then the shell-like quoting.
    std::string line(exec);
    ASSERT_TRUE(line.ends_with(" %u")) << line;
    line.resize(line.size() - 3);
    std::string expanded;
    for (std::size_t i = 0; i < line.size(); ++i) {
      expanded += line[i];
      if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
    }
    int argc = 0;
    g_auto(GStrv) argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) << expanded;
    ASSERT_EQ(argc, 1) << expanded;
    EXPECT_EQ(std::string(argv[0]), path);
  }
  // An Exec line cannot carry a control character, nor bytes that are not text: the desktop
  // would not load such an entry, and the links would go nowhere.
  EXPECT_FALSE(desktop_entry_text("/x/new\nline/pelmor"));
  EXPECT_FALSE(desktop_entry_text("/x/caf\xe9/pelmor"));
}

// GIO, the launcher behind browsers' link hand-over and `gio open`, loads the entry only when
// the program it names exists as written, before it undoes the "%%" of a literal '%': a path
// with a '%' can be started by no Exec line, so it gets no entry rather than one that looks
// registered and starts nothing.
TEST(DesktopEntry, TheDesktopsLauncherStartsTheProgramAtItsAwkwardPathOrThereIsNoEntry) {
  const struct {
    std::string folder;
    bool carried;
  } cases[] = {
      {"plain-folder", true},  {"a b", true},       {"q\"uote $HOME `id`", true},
      {"back\\slash", true}, {"it's (new)", true}, {"~tilde;#hash", true},
      {"100%", false},         {"x%u", false},
  };
  test::TempDir dir;
  const std::string link = "pelmor://open/a b";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto program = dir.path() / c.folder / "pelmor";
    const auto ran = dir.path() / ("ran-" + std::to_string(i));
    std::filesystem::create_directories(program.parent_path());
    ASSERT_TRUE(util::write_file_whole(
        program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + ran.string() + ".tmp && mv " +
                     ran.string() + ".tmp " + ran.string() + "\n"));
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto entry = desktop_entry_text(program.string());
    ASSERT_EQ(entry.has_value(), c.carried) << c.folder;
    if (!entry) continue;
    const auto entry_file = dir.path() / ("entry-" + std::to_string(i) + ".desktop");
    ASSERT_TRUE(util::write_file_whole(entry_file, *entry));
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry_file.c_str());
    ASSERT_NE(info, nullptr) << *entry;
    GList uris{const_cast<char*>(link.c_str()), nullptr, nullptr};
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error))
        << error->message;
    for (int waited = 0; waited < 200 && !std::filesystem::exists(ran); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(util::read_file(ran), program.string() + "\n" + link + "\n") << *entry;
  }
}

}  // namespace
}  // namespace pelmor::shell::gtk
