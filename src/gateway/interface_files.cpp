#include <array>
#include <utility>

#include "gateway/gate.h"
#include "util/files.h"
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

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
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

std::expected<void, std::string> serve_interface_file(const GateState& state,
                                                      const Socket& connection,
                                                      std::string_view target) {
  const auto raw_path = target.substr(0, target.find('?'));
  std::string relative = util::percent_decode(raw_path);
  relative.erase(0, relative.find_first_not_of('/'));
  if (relative.empty()) relative = "index.html";
  // The check runs on the decoded path, so "%2e%2e" cannot climb out of the folder either.
  if (has_parent_segment(relative)) {
    return write_simple_response(connection, 400, "text/plain", "Bad Request");
  }

  auto candidate = state.ui_dir / relative;
  if (!is_file(candidate)) {
    if (names_an_asset(raw_path)) {
      return write_simple_response(connection, 404, "text/plain", "Not Found");
    }
    candidate = state.ui_dir / "index.html";
  }
  if (!is_file(candidate)) {
    return write_simple_response(connection, 503, "text/plain; charset=utf-8", "UI missing");
  }

  const auto bytes = util::read_file(candidate);
  if (!bytes) return std::unexpected("couldn't read " + candidate.string());

  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
  head += content_type_for(candidate);
  head += "\r\nContent-Length: " + std::to_string(bytes->size());
  head += "\r\nContent-Security-Policy: ";
  head += content_security_policy;
  head += "\r\nConnection: close\r\n\r\n";
  return write_all(connection, head, *bytes);
}

}  // namespace pelmor::gateway
