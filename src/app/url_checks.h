// The checks that decide where an address belongs: one of the program's internal addresses, the
// base origin of the app view, a sign-in page, or the user's own computer.
#pragma once

#include <boost/url/url_view.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::app {

// An absolute URL (a fragment allowed), or nothing. The view refers to `text`.
std::optional<boost::urls::url_view> parse_url(std::string_view text);

// The scheme is "http" or "https", in any letter case.
bool is_web_scheme(boost::urls::url_view url);

// The host as the browser compares it: absent without an authority, lower-cased for the web's
// own schemes, as written for every other scheme (so "pelmor://Splash" is not "splash").
std::optional<std::string> host_text(boost::urls::url_view url);

// The value of the first query pair with this key, percent escapes and "+" decoded.
std::optional<std::string> query_value(boost::urls::url_view url, std::string_view key);

// Same scheme, same host (or none on both), and the same path once the slashes around it are
// removed, ignoring ASCII letter case. Query and fragment do not count.
bool matches_internal_url(boost::urls::url_view url, std::string_view address);

// Same scheme, host and port, an absent port standing for the scheme's default port. False when
// the base does not parse.
bool same_origin(boost::urls::url_view url, std::string_view base);

// The path, without its trailing slashes, ends in one of the desktop sign-in pages.
bool is_auth_path(boost::urls::url_view url);

bool is_loopback_host(boost::urls::url_view url);

}  // namespace pelmor::app
