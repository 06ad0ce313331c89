#include <array>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>

#include "gateway/gate.h"
#include "util/errno_text.h"
#include "util/unique_fd.h"
#include "util/text.h"

namespace pelmor::gateway {
namespace {

constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; media-src 'self' blob: https:; font-src 'self' data:; "
    "connect-src 'self' https: wss:; worker-src 'self' blob:; object-src 'none'; "
    "base-uri 'self'";

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> content_types{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
}};

// The type of a file from the text after the last "." of its name, in any letter case. A name
// whose only "." leads it (".env") has no extension.
std::string_view content_type_for(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string extension = util::ascii_lower(std::string_view(name).substr(dot + 1));
  for (const auto& [known, type] : content_types) {
    if (extension == known) return type;
  }
  return "application/octet-stream";
}

// An open regular file with its size; nothing for anything else (missing, a folder, a device).
// Non-blocking, so that opening a named pipe never waits for a writer.
struct OpenFile {
  util::UniqueFd fd;
  std::uint64_t size = 0;
};

std::optional<OpenFile> open_regular_file(const std::filesystem::path& path) {
  OpenFile file{util::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), 0};
  struct stat st {};
  if (!file.fd || ::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// The head goes out first, held back until the file's bytes follow so that both leave in one
// segment when they fit; the file's bytes go from the page cache to the socket without a copy.
// The file is sent without waiting: a page that reads slowly, or not at all, must not hold a
// worker, so what the socket cannot take now is left in `rest`.
std::expected<void, std::string> send_file(const Socket& connection, std::string_view head,
                                           OpenFile& file, std::optional<FileInFlight>& rest) {
  while (!head.empty()) {
    const ssize_t n = ::send(connection.get(), head.data(), head.size(),
                             MSG_NOSIGNAL | (file.size > 0 ? MSG_MORE : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return std::unexpected("write timed out");
    }
    if (n < 0) return std::unexpected(util::errno_text("write failed"));
    head.remove_prefix(static_cast<std::size_t>(n));
  }
  if (file.size == 0) return {};
  if (::fcntl(connection.get(), F_SETFL, O_NONBLOCK) != 0) {
    return std::unexpected(util::errno_text("write failed"));
  }
  FileInFlight sending{std::move(file.fd), 0, file.size, 0};
  auto sent = send_file_part(connection, sending);
  if (!sent) return std::unexpected(sent.error());
  if (!*sent) rest = std::move(sending);
  return {};
}

bool has_parent_segment(std::string_view path) {
  while (true) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// A last segment with a "." names an asset, which must exist; any other path is a route of
// the single-page application.
bool names_an_asset(std::string_view raw_path) {
  while (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  const auto segment = raw_path.substr(raw_path.rfind('/') + 1);
  return segment.find('.') != std::string_view::npos;
}

}  // namespace

std::expected<bool, std::string> send_file_part(const Socket& connection, FileInFlight& file) {
  while (file.offset < file.size) {
    auto offset = static_cast<off_t>(file.offset);
    const ssize_t n = ::sendfile(connection.get(), file.file.get(), &offset,
                                 static_cast<std::size_t>(file.size - file.offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) return std::unexpected(util::errno_text("write failed"));
    // The file shrank while it was sent; the length already promised cannot be kept.
    if (n == 0) return std::unexpected("interface file changed while it was sent");
    file.offset = static_cast<std::uint64_t>(offset);
  }
  return true;
}

std::expected<void, std::string> serve_interface_file(const GateState& state,
                                                      const Socket& connection,
                                                      std::string_view target,
                                                      std::optional<FileInFlight>& rest) {
  const auto raw_path = target.substr(0, target.find('?'));
  std::string relative = util::percent_decode(raw_path);
  relative.erase(0, relative.find_first_not_of('/'));
  if (relative.empty()) relative = "index.html";
  // The check runs on the decoded path, so "%2e%2e" cannot climb out of the folder either.
  if (has_parent_segment(relative)) {
    return write_simple_response(connection, 400, "text/plain", "Bad Request");
  }

  auto candidate = state.ui_dir / relative;
  auto file = open_regular_file(candidate);
  if (!file) {
    if (names_an_asset(raw_path)) {
      return write_simple_response(connection, 404, "text/plain", "Not Found");
    }
    candidate = state.ui_dir / "index.html";
    file = open_regular_file(candidate);
  }
  if (!file) {
    return write_simple_response(connection, 503, "text/plain; charset=utf-8", "UI missing");
  }

  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
  head += content_type_for(candidate);
  head += "\r\nContent-Length: " + std::to_string(file->size);
  head += "\r\nContent-Security-Policy: ";
  head += content_security_policy;
  head += "\r\nConnection: close\r\n\r\n";
  return send_file(connection, head, *file, rest);
}

}  // namespace pelmor::gateway
