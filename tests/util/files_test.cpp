#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/env.h"
#include "support/temp_dir.h"

namespace pelmor::util {
namespace {

TEST(WriteFileWhole, CreatesParentsAndWritesWithTheGivenMode) {
  test::TempDir dir;
  const auto path = dir / "a/b/secret.json";
  ASSERT_TRUE(write_file_whole(path, "[]", 0600));
  EXPECT_EQ(read_file(path), "[]");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(write_file_whole(path, "[[\"a\",\"1\"]]", 0600));
  EXPECT_EQ(read_file(path), "[[\"a\",\"1\"]]");
  // No temporary file is left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(WriteFileWhole, ReportsAFolderItCannotWriteIn) {
  test::TempDir dir;
  const auto blocker = dir / "file";
  ASSERT_TRUE(write_file_whole(blocker, "x"));
  EXPECT_FALSE(write_file_whole(blocker / "child", "y"));
}

TEST(ReadFile, MissingFileReadsAsNothing) {
  test::TempDir dir;
  EXPECT_EQ(read_file(dir / "missing"), std::nullopt);
}

TEST(AppDataFolder, FollowsXdgDataHomeWhenAbsolute) {
  struct Case {
    std::optional<std::string> xdg, home, expected;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/com.pelmor.app"},
      {"relative", "/home/u", "/home/u/.local/share/com.pelmor.app"},
      {std::nullopt, "/home/u", "/home/u/.local/share/com.pelmor.app"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    test::ScopedEnv home("HOME", c.home);
    const auto folder = app_data_folder();
    EXPECT_EQ(folder ? std::optional(folder->string()) : std::nullopt, c.expected);
  }
}

}  // namespace
}  // namespace pelmor::util
