/*
 * Builds the hub's WebSocket address from the API base URL and the runner token. form_encode
 * escapes the token byte by byte, and hub_socket_url swaps the scheme, appends the socket path and
 * attaches the encoded token as a query pair.
 */
#include "runner/hub_url.h"

#include <boost/url/parse.hpp>

#include "service/endpoints.h"
#include "service/urls.h"

namespace pelmor::runner {

std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble comes first, so byte 0x2F ('/') gives hex[2] then hex[15], that is "%2F";
      // the cast to unsigned char keeps bytes above 0x7F from shifting as negative values.
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
  return out;
}

std::expected<std::string, std::string> hub_socket_url(std::string_view api_base,
                                                       std::string_view token) {
  const std::unexpected<std::string> bad("bad api url");
  std::string url;
  if (api_base.starts_with("https://")) {
    url = "wss://" + std::string(api_base.substr(8));
  } else if (api_base.starts_with("http://")) {
    url = "ws://" + std::string(api_base.substr(7));
  } else {
    return bad;
  }
  url = std::string(service::strip_trailing_slashes(url));
  url += service::endpoints::runner_socket;
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return bad;
  // The token joins a query already in the URL with '&' and otherwise starts one with '?'.
  url += parsed->has_query() ? '&' : '?';
  url += "token=" + form_encode(token);
  return url;
}

}  // namespace pelmor::runner
