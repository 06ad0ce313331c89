// Semantic versions (major.minor.patch, an optional pre-release after "-" and build data after
// "+") and their order of precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // empty: a release
};

// Nothing unless the whole text is a semantic version: numbers without leading zeros,
// identifiers of ASCII letters, digits and "-", none empty. Build data is accepted and ignored.
std::optional<Version> parse_version(std::string_view text);

// Negative, zero or positive as `a` comes before, level with or after `b`.
int compare_versions(const Version& a, const Version& b);

}  // namespace pelmor::update
