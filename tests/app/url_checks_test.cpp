/*
 * Checks the URL helpers over tables of literal inputs. parse_url accepts only absolute URLs and
 * refuses out-of-range ports and hosts that could be read two ways. The predicates
 * matches_internal_url, same_origin, is_auth_path and is_loopback_host, along with query_value,
 * all run on URLs from parsed(). Each table row pairs an input with its expected answer, and a
 * failure prints that input.
 */
#include "app/url_checks.h"

#include <gtest/gtest.h>

namespace pelmor::app {
namespace {

// Parses text and records a non-fatal failure when it does not parse. In that case it returns a
// view of the literal "x:", so the predicate still runs and the row fails on its expected value
// instead of the test stopping. The view points into text, so the table rows are string literals
// that outlive it.
boost::urls::url_view parsed(std::string_view text) {
  const auto url = parse_url(text);
  if (!url) ADD_FAILURE() << "does not parse: " << text;
  return url.value_or(boost::urls::url_view("x:"));
}

TEST(ParseUrl, TakesAbsoluteUrlsOnly) {
  EXPECT_TRUE(parse_url("https://web.example/a?b=1#c"));
  EXPECT_TRUE(parse_url("pelmor:splash"));
  EXPECT_TRUE(parse_url("http://web.example:65535/"));
  EXPECT_FALSE(parse_url("http://web.example:65536/")) << "wraps around to port 0";
  EXPECT_FALSE(parse_url("http://web.example:99999/"));
  // The parser would read these as host 127.0.0.1 (or port 80) followed by a path.
  EXPECT_FALSE(parse_url("http://127.0.0.1.evil.example/"));
  EXPECT_FALSE(parse_url("http://127.0.0.1:80.evil.example/"));
  // A bare dotted quad still parses, so the two refusals above come from the labels that follow
  // the address, not from the address itself.
  EXPECT_TRUE(parse_url("http://127.0.0.1"));
  EXPECT_FALSE(parse_url("/chat"));
  EXPECT_FALSE(parse_url("not a url"));
  EXPECT_FALSE(parse_url(""));
}

// The rows show the rules. The scheme compares case-insensitively and the host exactly. The path
// ignores case, repeated slashes and trailing slashes, and the query and fragment are dropped. A
// longer path, a different host, a missing authority ("pelmor:splash/ready") and an unparsable
// address all fail.
TEST(MatchesInternalUrl, ComparesSchemeHostAndTrimmedPathOnly) {
  struct Case {
    std::string_view url, address;
    bool expected;
  };
  const Case cases[] = {
      {"pelmor://splash/ready", "pelmor://splash/ready", true},
      {"pelmor://splash/READY/", "pelmor://splash/ready", true},
      {"pelmor://splash//ready//", "pelmor://splash/ready", true},
      {"pelmor://splash/ready?x=1", "pelmor://splash/ready", true},
      {"pelmor://splash/ready#top", "pelmor://splash/ready", true},
      {"PELMOR://splash/ready", "pelmor://splash/ready", true},
      {"pelmor://Splash/ready", "pelmor://splash/ready", false},
      {"pelmor://splashy/ready", "pelmor://splash/ready", false},
      {"pelmor://splash/ready/now", "pelmor://splash/ready", false},
      {"pelmor:splash/ready", "pelmor://splash/ready", false},
      {"https://splash/ready", "pelmor://splash/ready", false},
      {"pelmor://notify", "pelmor://notify", true},
      {"pelmor://notify/", "pelmor://notify", true},
      {"pelmor://notify?title=Hi", "pelmor://notify", true},
      {"pelmor://menu/anything", "pelmor://menu", false},
      {"pelmor://notify", "not an address", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_internal_url(parsed(c.url), c.address), c.expected)
        << c.url << " vs " << c.address;
  }
}

TEST(SameOrigin, AbsentPortsStandForTheDefault) {
  struct Case {
    std::string_view url, base;
    bool expected;
  };
  const Case cases[] = {
      {"https://web.example/chat", "https://web.example", true},
      {"https://web.example:443/chat", "https://web.example/", true},
      {"https://web.example/chat", "https://web.example:443", true},
      {"http://web.example:80/", "http://web.example", true},
      {"https://WEB.Example/", "https://web.example", true},
      {"HTTPS://web.example/", "https://web.example", true},
      {"https://web.example:8443/", "https://web.example", false},
      {"http://web.example/", "https://web.example", false},
      {"https://other.example/", "https://web.example", false},
      {"https://sub.web.example/", "https://web.example", false},
      {"http://127.0.0.1:4321/dashboard", "http://127.0.0.1:4321", true},
      {"http://127.0.0.1:4322/dashboard", "http://127.0.0.1:4321", false},
      {"http://localhost:4321/", "http://127.0.0.1:4321", false},
      // A scheme without a default port only equals a URL that also has no port.
      {"pelmor://web", "pelmor://web", true},
      {"pelmor://web:1", "pelmor://web", false},
      {"pelmor://Web", "pelmor://web", false},
      {"mailto:a@web.example", "mailto:b@web.example", true},
      {"https://web.example/", "not a url", false},
      {"https://web.example/", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(parsed(c.url), c.base), c.expected) << c.url << " vs " << c.base;
  }
}

// Only the path counts, so the same text inside the query is ignored. The path must end in the
// auth segment (exact case, not as a suffix of a longer segment) followed by the sign-in page
// segment, with trailing slashes allowed and any leading segments allowed.
TEST(IsAuthPath, EndsInADesktopSignInPage) {
  struct Case {
    std::string_view url;
    bool expected;
  };
  const Case cases[] = {
      {"https://web.example/auth/desktop-google", true},
      {"https://web.example/auth/desktop-oauth///", true},
      {"https://web.example/en/auth/desktop-google?next=/chat", true},
      {"https://web.example/AUTH/desktop-google", false},
      {"https://web.example/auth/desktop-google/x", false},
      {"https://web.example/myauth/desktop-google", false},
      {"https://web.example/?p=/auth/desktop-google", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_auth_path(parsed(c.url)), c.expected) << c.url;
}

TEST(IsLoopbackHost, NamesThisComputer) {
  struct Case {
    std::string_view url;
    bool expected;
  };
  const Case cases[] = {
      {"http://localhost:3000/", true},      {"http://LOCALHOST/", true},
      {"http://127.0.0.1/", true},           {"http://[::1]:8080/", true},
      {"http://127.0.0.2/", false},          {"http://localhost.example/", false},
      {"https://web.example/", false},       {"mailto:someone@localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(parsed(c.url)), c.expected) << c.url;
}

// The value is percent-decoded and + becomes a space. Only the first url pair counts. A key with
// no = gives an empty string, and an absent key gives nullopt.
TEST(QueryValue, TakesTheFirstPairDecoded) {
  const auto url = parsed("pelmor://open?u=1&url=https%3A%2F%2Fa.example%2Fx+y&url=second&flag");
  EXPECT_EQ(query_value(url, "url"), "https://a.example/x y");
  EXPECT_EQ(query_value(url, "flag"), "");
  EXPECT_EQ(query_value(url, "missing"), std::nullopt);
}

}  // namespace
}  // namespace pelmor::app
