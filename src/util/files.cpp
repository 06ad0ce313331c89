#include "util/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "service/identity.h"

namespace pelmor::util {
namespace {

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::expected<void, std::string> write_file_whole(const std::filesystem::path& path,
                                                  std::string_view bytes, mode_t mode) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);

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
  if (::fsync(fd) != 0) return fail("sync " + tmp);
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

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

std::optional<std::filesystem::path> app_data_folder() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / service::app_identifier;
}

}  // namespace pelmor::util
