/*
 * Tests parse_version, which accepts only complete semantic versions, and compare_versions, which
 * orders parsed versions by precedence as a negative, zero or positive result.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

namespace pelmor::update {
namespace {

TEST(Semver, ReadsOnlyWholeSemanticVersions) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Refused texts cover missing or extra parts, leading zeros in numbers and in numeric prerelease
  // identifiers, empty identifiers or trailing separators, a prefix, surrounding space, a path, a
  // part that is not a number, and a major number too large to hold.
  const Case cases[] = {
      {"0.0.15", true},        {"1.2.3-rc.1", true},   {"1.2.3-alpha-2.0", true},
      {"1.2.3+build.7", true}, {"1.2.3-rc.1+b", true}, {"10.20.30", true},
      {"", false},             {"1.2", false},         {"1.2.3.4", false},
      {"01.2.3", false},       {"1.2.03", false},      {"1.2.3-", false},
      {"1.2.3-rc..1", false},  {"1.2.3-01", false},    {"1.2.3+", false},
      {"v1.2.3", false},       {"1.2.3 ", false},      {"../1.2.3", false},
      {"1.2.x", false},        {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.valid) << c.text;
}

TEST(Semver, OrdersByPrecedence) {
  // Each comes before the next.
  const char* chain[] = {"0.0.9",          "0.0.15",       "0.1.0",          "1.0.0-alpha",
                         "1.0.0-alpha.1",  "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11",  "1.0.0-rc.1",   "1.0.0",          "1.0.1",
                         "1.1.0",          "2.0.0"};
  // Each neighbouring pair is compared both ways, so the order must be strict; for example, beta.2
  // comes before beta.11 because numeric identifiers compare as numbers.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    const auto a = parse_version(chain[i]), b = parse_version(chain[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare_versions(*a, *b), 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0) << chain[i + 1] << " > " << chain[i];
  }
  // Build metadata after '+' does not affect precedence.
  EXPECT_EQ(compare_versions(*parse_version("1.2.3+a"), *parse_version("1.2.3+b")), 0);
}

}  // namespace
}  // namespace pelmor::update
