// The session cookies that the gate keeps for the one service it talks to: a flat, ordered
// list of name/value pairs, mirrored in a small JSON file so that a session survives a restart.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/headers.h"

namespace pelmor::gateway {

struct GateState;

struct Cookie {
  std::string name;
  std::string value;
};

// Names are unique (compared byte for byte) and entries stand in the order they were last set.
struct CookieJar {
  std::vector<Cookie> entries;
};

// The jar and the one mutex that guards it, shared by every connection of a gate.
struct SharedJar {
  std::mutex mutex;
  CookieJar jar;
};

// Reads the cookie file: a JSON array of [name, value] string pairs. Anything else, a missing
// file included, gives an empty jar: the user is then simply signed out.
CookieJar load_jar(const std::filesystem::path& file);

// The value of a "Cookie" request header: the entries with a value, as name=value joined with
// "; ", in jar order; nothing when no entry has a value. The caller holds the jar's lock.
std::optional<std::string> cookie_header_value(const CookieJar& jar);

// The cookie file's content: compact JSON, no white space, "[]" for an empty jar.
std::string jar_file_text(const CookieJar& jar);

// Replaces every entry of that name with one at the end, or only removes them when the value
// is empty.
void set_cookie(CookieJar& jar, std::string name, std::string value);

// Applies every Set-Cookie header of a service answer to the gate's jar and rewrites the
// cookie file after each one. Answers without Set-Cookie leave jar and file untouched.
void store_set_cookies(const GateState& state, const HeaderList& answer_headers);

}  // namespace pelmor::gateway
