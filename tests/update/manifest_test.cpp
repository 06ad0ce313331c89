/*
 * Tests parse_manifest, which takes a manifest's JSON text and a platform key and gives either a
 * release (version, notes, publication date, and that platform's url and signature) or an error
 * text. One test reads a well-formed manifest, and the other feeds texts that must each be refused
 * with a message.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace pelmor::update {
namespace {

TEST(Manifest, ReadsThePlatformsRelease) {
  // Two platforms are listed and the second is asked for, so the url and signature must come from
  // the named entry and not from the first one.
  const auto release = parse_manifest(R"({"version":"0.0.16","notes":"Faster.","pubDate":"2026-12-12T00:00:00Z",
      "platforms":{"linux-x86_64":{"url":"https://x.test/p.zip","signature":"sig"},
                   "linux-aarch64":{"url":"https://x.test/a.zip","signature":"asig"}}})",
                                      "linux-aarch64");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "0.0.16");
  EXPECT_EQ(release->notes, "Faster.");
  EXPECT_EQ(release->pub_date, "2026-12-12T00:00:00Z");
  EXPECT_EQ(release->url, "https://x.test/a.zip");
  EXPECT_EQ(release->signature, "asig");
}

TEST(Manifest, RefusesWhatItCannotUse) {
  // Each case spoils one needed piece: the JSON itself, a top-level object, the version, a version
  // that parses as semantic (not a path, not a number), the platform's entry, a url of an accepted
  // scheme, and the signature.
  const char* cases[] = {
      "not json",
      "[]",
      R"({"platforms":{"linux-x86_64":{"url":"https://x.test/p","signature":"s"}}})",
      R"({"version":"../../x","platforms":{"linux-x86_64":{"url":"https://x.test/p","signature":"s"}}})",
      R"({"version":"0.0.16"})",
      R"({"version":"0.0.16","platforms":{"windows-x86_64":{"url":"https://x.test/p","signature":"s"}}})",
      R"({"version":"0.0.16","platforms":{"linux-x86_64":{"url":"file:///etc/passwd","signature":"s"}}})",
      R"({"version":"0.0.16","platforms":{"linux-x86_64":{"url":"https://x.test/p"}}})",
      R"({"version":16,"platforms":{"linux-x86_64":{"url":"https://x.test/p","signature":"s"}}})",
  };
  for (const auto* text : cases) {
    const auto release = parse_manifest(text, "linux-x86_64");
    EXPECT_FALSE(release) << text;
    if (!release) {
      EXPECT_FALSE(release.error().empty());
    }
  }
}

}  // namespace
}  // namespace pelmor::update
