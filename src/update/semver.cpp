/*
 * Parses semantic version text into a Version and orders two Versions by precedence. parse_version
 * peels off build data after the first '+', then a pre-release after the first '-', and requires
 * exactly three dot-separated numbers before them. compare_versions compares major, minor and
 * patch numerically, then the pre-release identifiers one by one through compare_identifiers.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace pelmor::update {
namespace {

bool is_numeric(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::optional<std::uint64_t> number(std::string_view text) {
  // Leading zeros are refused, so '007' fails while '0' passes; from_chars also refuses a value
  // too large for 64 bits.
  if (!is_numeric(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = is_numeric(a), b_numeric = is_numeric(b);
  // Numbers come before words; numbers compare by value (no leading zeros, so by length first).
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  if (a_numeric && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Digit strings of equal length compare like their values, so '9' against '10' is settled by
  // length; words compare byte by byte in ASCII, so 'Z' comes before 'a'.
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // Build data is removed before the pre-release is looked for, so the dash in '1.0.0+a-b' does
  // not start a pre-release; '1.0.0+' gives one empty identifier and fails.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = split_dots(text.substr(plus + 1));
    if (!std::all_of(build.begin(), build.end(), is_identifier)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    // '1.0.0-' is refused; the first dash starts the pre-release, so '1.0.0-rc-1' has the single
    // identifier 'rc-1'.
    if (pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  Version version{*major, *minor, *patch, {}};
  if (!pre.empty()) {
    for (const auto part : split_dots(pre)) {
      // A numeric identifier must also be a valid number, so '1.0.0-01' fails.
      if (!is_identifier(part) || (is_numeric(part) && !number(part))) return std::nullopt;
      version.pre_release.emplace_back(part);
    }
  }
  return version;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release comes after its own pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  }
  const auto common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const int order = compare_identifiers(a.pre_release[i], b.pre_release[i])) return order;
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  // When every shared identifier is equal, the shorter list comes first, so 1.0.0-alpha precedes
  // 1.0.0-alpha.1.
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace pelmor::update
