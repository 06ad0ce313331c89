#include "update/durable_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "util/files.h"
#include "util/threads.h"
#include "util/unique_fd.h"

namespace pelmor::update {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t writeback_step = std::uint64_t{4} << 20;
constexpr std::size_t max_side_by_side = 16;

// fsync, not fdatasync, for files too: a file unpacked as it downloaded gets its mode only
// once the package is trusted, and fdatasync need not keep a mode, so the program could come
// back from a power cut without its execute bit.
bool sync_path(const fs::path& path, bool folder) {
  const util::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0)));
  return fd && ::fsync(fd.get()) == 0;
}

}  // namespace

bool WrittenFile::write(std::string_view bytes) {
  if (!util::write_all(fd_, bytes)) return false;
  written_ += bytes.size();
  if (written_ - started_ >= writeback_step) flush_started();
  return true;
}

void WrittenFile::flush_started() {
  if (written_ == started_) return;
  // Only a head start: the sync at the end is what makes the file durable, so a file system
  // that does not take the hint loses nothing.
  static_cast<void>(::sync_file_range(fd_, static_cast<off_t>(started_),
                                      static_cast<off_t>(written_ - started_),
                                      SYNC_FILE_RANGE_WRITE));
  started_ = written_;
}

std::optional<std::vector<DiskTask>> tree_syncs(const fs::path& folder) {
  std::vector<DiskTask> tasks;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) return std::nullopt;
    if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
    tasks.push_back(
        [path = it->path(), type] { return sync_path(path, type == fs::file_type::directory); });
  }
  if (ec) return std::nullopt;
  tasks.push_back([folder] { return sync_path(folder, true); });
  return tasks;
}

bool run_side_by_side(std::vector<DiskTask> tasks) {
  struct Shared {
    std::vector<DiskTask> tasks;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;
    std::size_t ended = 0;
    bool failed = false;
  };
  if (tasks.empty()) return true;
  const auto shared = std::make_shared<Shared>();
  shared->tasks = std::move(tasks);
  const auto work = [shared] {
    std::unique_lock lock(shared->mutex);
    while (shared->next < shared->tasks.size()) {
      auto& task = shared->tasks[shared->next++];
      lock.unlock();
      const bool done = task();
      lock.lock();
      shared->failed = shared->failed || !done;
      ++shared->ended;
    }
    shared->changed.notify_all();
  };
  // The calling thread takes its share; a helper that cannot start only leaves it more.
  const auto threads = std::min(shared->tasks.size(), max_side_by_side);
  for (std::size_t i = 1; i < threads; ++i) {
    if (!util::start_thread(work)) break;
  }
  work();
  std::unique_lock lock(shared->mutex);
  shared->changed.wait(lock, [&] { return shared->ended == shared->tasks.size(); });
  return !shared->failed;
}

bool sync_folder(const fs::path& folder) { return sync_path(folder, true); }

}  // namespace pelmor::update
