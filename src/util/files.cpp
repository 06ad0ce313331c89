/*
 * Small file-system helpers working on raw descriptors opened close-on-exec. write_file_whole
 * writes into a fresh temporary file beside the target, syncs it and renames it into place, and
 * removes the temporary on every failure once it exists. write_all and read_file loop over partial
 * and interrupted calls.
 */
#include "util/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "util/errno_text.h"
#include "util/unique_fd.h"

namespace pelmor::util {

std::expected<void, std::string> write_file_whole(const std::filesystem::path& path,
                                                  std::string_view bytes, mode_t mode) {
  std::error_code ec;
  // Errors here are dropped; a missing folder makes mkostemp fail, and that failure is reported.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);

  // The temporary sits in the same folder, so rename replaces `path` in one step.
  std::string tmp = path.string() + ".XXXXXX";
  // Close-on-exec, so a child started meanwhile by another thread never holds the half-written
  // file (a secret, for the runner token and the cookie jar).
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("create " + path.string()));
  auto fail = [&](std::string_view what) {
    auto error = errno_text(what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod " + tmp);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmp);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Syncing before the rename keeps a crash from leaving `path` naming a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("sync " + tmp);
  // This does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    auto error = errno_text("close " + tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto error = errno_text("rename " + path.string());
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  }
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // Streams cannot open close-on-exec, so the file is read through its descriptor.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string bytes;
  struct stat st {};
  // The size only reserves space; reading goes on to end of file either way.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65'536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::filesystem::path running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace pelmor::util
