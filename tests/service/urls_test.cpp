/*
 * Checks the service addresses. The origin is the value fixed at build time, and the API base
 * comes from a trimmed PELMOR_API_URL or else that origin plus /_api. join_api_url places request
 * targets below such a base.
 */
#include "service/urls.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace pelmor::service {
namespace {

TEST(ServiceOrigin, IsTheBuildSetting) {
  EXPECT_EQ(service_origin(), PELMOR_EXPECTED_SERVICE_ORIGIN);
}

TEST(ApiBaseUrl, UsesTheTrimmedVariableOrTheServiceDefault) {
  // String-literal pasting: the build-time origin followed by /_api.
  const std::string fallback = PELMOR_EXPECTED_SERVICE_ORIGIN "/_api";
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // Empty, all-space or unset values fall back, and so does a value that is not valid UTF-8.
  // Spaces around a value are trimmed, but a trailing slash is kept.
  const Case cases[] = {
      {std::nullopt, fallback},
      {"   ", fallback},
      {"", fallback},
      {"  http://127.0.0.1:9/api/ ", "http://127.0.0.1:9/api/"},
      {"\xff", fallback},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("PELMOR_API_URL", c.value);
    EXPECT_EQ(api_base_url(), c.expected) << c.value.value_or("(unset)");
  }
}

TEST(ApiBaseUrl, DoesNotFollowTheWebUrl) {
  test::ScopedEnv api("PELMOR_API_URL", std::nullopt);
  test::ScopedEnv web("PELMOR_WEB_URL", "https://elsewhere.example");
  EXPECT_EQ(api_base_url(), PELMOR_EXPECTED_SERVICE_ORIGIN "/_api");
}

TEST(JoinApiUrl, JoinsTargetsBelowTheBase) {
  struct Case {
    std::string base, target, expected;
  };
  const Case cases[] = {
      {"https://s.example/_api", "/_api/projects?x=1", "https://s.example/_api/projects?x=1"},
      {"http://h/api/", "/_api/projects?x=1", "http://h/api/projects?x=1"},
      {"http://h/api//", "/_api", "http://h/api"},
      {"http://h/api", "/_apiusers", "http://h/api/users"},
      {"http://h/api", "?a=1", "http://h/api?a=1"},
      {"http://h/api", "", "http://h/api"},
      {"http://h/api", "/other", "http://h/api/other"},
      {"http://h/api", "plain", "http://h/api/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_api_url(c.base, c.target), c.expected) << c.target;
}

}  // namespace
}  // namespace pelmor::service
