#include "app/url_checks.h"

#include <boost/url/parse.hpp>
#include <cstdint>

#include "service/urls.h"
#include "util/text.h"

namespace pelmor::app {
namespace {

std::string_view trim_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Schemes whose hosts are domain names or addresses, compared without letter case, and which
// have a default port.
struct SpecialScheme {
  std::string_view name;
  std::uint16_t default_port;
};
constexpr SpecialScheme special_schemes[] = {
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21},
};

const SpecialScheme* special_scheme(boost::urls::url_view url) {
  for (const auto& scheme : special_schemes) {
    if (util::iequals_ascii(url.scheme(), scheme.name)) return &scheme;
  }
  return nullptr;
}

// The number of a port text; nothing beyond 65535, which no browser takes for an address.
std::optional<std::uint16_t> port_value(std::string_view digits) {
  std::uint32_t port = 0;
  for (const char c : digits) {
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// The explicit port, else the scheme's default; nothing for a scheme without one.
std::optional<std::uint16_t> effective_port(boost::urls::url_view url) {
  if (url.has_port() && !url.port().empty()) return port_value(url.port());
  if (const auto* scheme = special_scheme(url)) return scheme->default_port;
  return std::nullopt;
}

}  // namespace

std::optional<boost::urls::url_view> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  if (parsed->has_port() && !parsed->port().empty() && !port_value(parsed->port())) {
    return std::nullopt;
  }
  // The parser ends an IPv4 host or a port at the first character that does not fit and reads
  // the rest as the path: "http://127.0.0.1.evil.example/" would be host 127.0.0.1. After an
  // authority a real path is empty or begins with "/".
  if (const auto path = parsed->encoded_path();
      parsed->has_authority() && !path.empty() && !path.starts_with('/')) {
    return std::nullopt;
  }
  return *parsed;
}

bool is_web_scheme(boost::urls::url_view url) {
  return util::iequals_ascii(url.scheme(), "http") || util::iequals_ascii(url.scheme(), "https");
}

std::optional<std::string> host_text(boost::urls::url_view url) {
  if (!url.has_authority()) return std::nullopt;
  std::string host(url.encoded_host());
  if (special_scheme(url)) host = util::ascii_lower(host);
  return host;
}

std::optional<std::string> query_value(boost::urls::url_view url, std::string_view key) {
  for (const auto& param : url.params()) {
    if (param.key == key) return param.has_value ? param.value : std::string();
  }
  return std::nullopt;
}

bool matches_internal_url(boost::urls::url_view url, std::string_view address) {
  const auto internal = parse_url(address);
  if (!internal) return false;
  return util::iequals_ascii(url.scheme(), internal->scheme()) &&
         host_text(url) == host_text(*internal) &&
         util::iequals_ascii(trim_slashes(url.encoded_path()),
                             trim_slashes(internal->encoded_path()));
}

bool same_origin(boost::urls::url_view url, std::string_view base) {
  const auto origin = parse_url(base);
  if (!origin) return false;
  return util::iequals_ascii(url.scheme(), origin->scheme()) &&
         host_text(url) == host_text(*origin) && effective_port(url) == effective_port(*origin);
}

bool is_auth_path(boost::urls::url_view url) {
  const auto path = service::strip_trailing_slashes(url.encoded_path());
  return path.ends_with("/auth/desktop-google") || path.ends_with("/auth/desktop-oauth");
}

bool is_loopback_host(boost::urls::url_view url) {
  const auto host = host_text(url);
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "::1" ||
                  *host == "[::1]");
}

}  // namespace pelmor::app
