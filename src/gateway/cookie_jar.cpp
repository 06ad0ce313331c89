#include "gateway/cookie_jar.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "gateway/gate.h"
#include "util/files.h"
#include "util/text.h"

namespace pelmor::gateway {
namespace {

// The file holds session secrets, so nobody but the user may read it.
constexpr mode_t cookie_file_mode = 0600;

struct SetCookie {
  std::string name;
  std::string value;
};

// Reads the name and value of one Set-Cookie header; nothing when the header names no cookie.
// Only the first attribute counts; a "max-age=0" anywhere in the header makes it a removal.
std::optional<SetCookie> parse_set_cookie(std::string_view header) {
  const auto pair = util::trim(header.substr(0, header.find(';')));
  const auto equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  SetCookie cookie{std::string(util::trim(pair.substr(0, equals))),
                   std::string(util::trim(pair.substr(equals + 1)))};
  if (cookie.name.empty()) return std::nullopt;
  if (util::ascii_lower(header).find("max-age=0") != std::string::npos) cookie.value.clear();
  return cookie;
}

}  // namespace

CookieJar load_jar(const std::filesystem::path& file) {
  const auto text = util::read_file(file);
  if (!text) return {};
  const auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return {};
  CookieJar jar;
  for (const auto& pair : parsed) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return {};
    }
    jar.entries.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
  }
  return jar;
}

std::optional<std::string> cookie_header_value(const CookieJar& jar) {
  std::string header;
  for (const auto& cookie : jar.entries) {
    if (cookie.value.empty()) continue;
    if (!header.empty()) header += "; ";
    header += cookie.name + "=" + cookie.value;
  }
  if (header.empty()) return std::nullopt;
  return header;
}

std::string jar_file_text(const CookieJar& jar) {
  auto pairs = nlohmann::json::array();
  for (const auto& cookie : jar.entries) pairs.push_back({cookie.name, cookie.value});
  // Entries come from headers checked to be UTF-8 or from a parsed file, so the replacement
  // handler never fires; it only keeps a surprise from throwing on a connection thread.
  return pairs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void set_cookie(CookieJar& jar, std::string name, std::string value) {
  std::erase_if(jar.entries, [&](const Cookie& cookie) { return cookie.name == name; });
  if (!value.empty()) jar.entries.push_back({std::move(name), std::move(value)});
}

void store_set_cookies(const GateState& state, const HeaderList& answer_headers) {
  for (const auto& header : answer_headers) {
    if (!util::iequals_ascii(header.name, "set-cookie") || !util::is_valid_utf8(header.value)) {
      continue;
    }
    auto cookie = parse_set_cookie(header.value);
    if (!cookie) continue;
    // The lock covers the file write too, so writes from two connections never cross and the
    // file always ends up holding the latest jar.
    std::lock_guard lock(state.jar->mutex);
    set_cookie(state.jar->jar, std::move(cookie->name), std::move(cookie->value));
    // A failed write leaves the jar in memory up to date; the next answer that sets a cookie
    // stores it again, so the failure needs no further handling here.
    (void)util::write_file_whole(state.cookie_file, jar_file_text(state.jar->jar),
                                 cookie_file_mode);
  }
}

}  // namespace pelmor::gateway
