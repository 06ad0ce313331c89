#include "util/files.h"

#include <gtest/gtest.h>
#include <atomic>
#include <sys/stat.h>
#include <thread>

#include "support/child_descriptors.h"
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

// A command started by another thread while a file is being written or read must not inherit a
// descriptor to it: children are started all the time while the cookie file is rewritten.
TEST(Files, ChildrenStartedMeanwhileInheritNoDescriptorToThem) {
  test::TempDir dir;
  const std::string bytes(256 * 1024, 'c');
  std::atomic<bool> stop = false;
  std::atomic<int> rounds = 0;
  std::thread writer([&] {
    while (!stop) {
      EXPECT_TRUE(write_file_whole(dir / "session-cookies.json", bytes, 0600));
      EXPECT_EQ(read_file(dir / "session-cookies.json")->size(), bytes.size());
      ++rounds;
    }
  });
  while (rounds == 0) std::this_thread::yield();
  for (int i = 0; i < 40; ++i) {
    const auto listing = test::child_descriptors();
    ASSERT_NE(listing.find("/proc/"), std::string::npos) << "the child listed nothing";
    EXPECT_EQ(listing.find(dir.path().string()), std::string::npos) << listing;
  }
  stop = true;
  writer.join();
}

TEST(ReadFile, MissingFileReadsAsNothing) {
  test::TempDir dir;
  EXPECT_EQ(read_file(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace pelmor::util
