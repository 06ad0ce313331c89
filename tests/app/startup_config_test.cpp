/*
 * Tests the start-up helpers that need no shell: reading the web URL from the environment,
 * building the start URL, detecting a bundled single-page interface, composing the init script and
 * forming the user agent. Each is table-driven where it has edge cases. The environment is set per
 * case through ScopedEnv, and files are written to a fresh temp folder.
 */
#include "app/startup_config.h"

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace pelmor::app {
namespace {

TEST(ResolveWebUrl, TrimsTheVariableAndKeepsTrailingSlashes) {
  // The fallback is a build-time definition, not a value this test chooses.
  const std::string fallback = PELMOR_EXPECTED_SERVICE_ORIGIN;
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {" \thttps://web.example/ \n", "https://web.example/"},
      {"   ", fallback},
      {std::nullopt, fallback},
      {"\xC3", fallback},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("PELMOR_WEB_URL", c.value);
    EXPECT_EQ(resolve_web_url(), c.expected);
  }
}

TEST(StartUrl, HasExactlyOneSlashBeforeDashboardAndPassesTheNavigationRulesParser) {
  const std::expected<std::string, std::string> refused = std::unexpected(std::string("web url"));
  const struct {
    std::string_view base;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"https://web.example/", "https://web.example/dashboard"},
      {"http://127.0.0.1:4000///", "http://127.0.0.1:4000/dashboard"},
      {"http://localhost:65535", "http://localhost:65535/dashboard"},
      {"not a url", refused},
      {"", refused},
      // Absolute URLs to a generic parser, yet no address a browser can load: the navigation
      // rules would refuse them and leave the view blank.
      {"http://localhost:99999", refused},
      {"http://localhost:65536/", refused},
      {"http://127.0.0.1:8080x", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(start_url(c.base), c.expected);
  }
}

TEST(HasSpa, NeedsBothMarkersInReadableText) {
  struct Case {
    std::optional<std::string> index;
    bool expected;
  };
  const Case cases[] = {
      {R"(<div id="root"></div><script src="/assets/app.js">)", true},
      {R"(<script src="/assets/app.js">)", false},
      {R"(<div id="root"></div>)", false},
      {"\xff/assets/ id=\"root\"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.index) {
      ASSERT_TRUE(util::write_file_whole(dir / "index.html", *c.index));
    }
    EXPECT_EQ(has_spa(dir.path()), c.expected) << c.index.value_or("(missing)");
  }
}

TEST(ComposeInitScript, AppendsTheWebOriginAsJson) {
  // The two scripts are joined as given, and the origin follows as a JSON string, so its quote is
  // escaped.
  EXPECT_EQ(compose_init_script("B;", "G;", "https://w.example/\"x"),
            "B;G;window.__PELMOR_DESKTOP__&&(window.__PELMOR_DESKTOP__.webOrigin="
            "\"https://w.example/\\\"x\");");
  // An origin that is not valid UTF-8 becomes an empty JSON string.
  EXPECT_EQ(compose_init_script("", "", "\xff"),
            "window.__PELMOR_DESKTOP__&&(window.__PELMOR_DESKTOP__.webOrigin=\"\");");
}

TEST(AppUserAgent, NamesVersionPortAndSystem) {
  // The loopback port and the system name are written into the agent's last part.
  EXPECT_EQ(app_user_agent(43817),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/131.0.0.0 Safari/537.36 PelmorDesktop/0.0.15 (loopback 43817; linux)");
}

}  // namespace
}  // namespace pelmor::app
