// Writing a new version so that it survives a power cut, waiting only for our own data: the
// disk starts on each file as it is written, and the install then waits for those files and
// folders alone instead of for everything the file system holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace pelmor::update {

// A file being written: asks the disk to start writing what has arrived every few megabytes,
// so that the wait for it at the end is short.
class WrittenFile {
 public:
  explicit WrittenFile(int fd) : fd_(fd) {}
  bool write(std::string_view bytes);
  // Starts writing whatever is still only in memory.
  void flush_started();

 private:
  int fd_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;
};

// One wait for the disk; false when it failed.
using DiskTask = std::function<bool()>;

// The waits that put every file below `folder` and every folder, `folder` included, on disk;
// nothing when the folder cannot be read.
std::optional<std::vector<DiskTask>> tree_syncs(const std::filesystem::path& folder);

// Runs `tasks` side by side and waits for them all; true when all succeeded. Syncs that wait
// together are committed together, where one after the other each waits for a flush of its own.
bool run_side_by_side(std::vector<DiskTask> tasks);

// Waits until the entries of `folder` (names added, renamed or removed) are on disk.
bool sync_folder(const std::filesystem::path& folder);

}  // namespace pelmor::update
