#include "app/app_paths.h"

#include <gtest/gtest.h>

#include "app_harness.h"
#include "support/env.h"

namespace pelmor::app {
namespace {

using test::AppHarness;

TEST(SanitizeAppPath, AcceptsSectionsAndSingleItemsOnly) {
  const std::string id128(128, 'a');
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {" /chat/abc_DEF-1 ", "/chat/abc_DEF-1"},
      {"\u00a0/jobs\u3000", "/jobs"},
      {"/chat", "/chat"},
      {"/apps", "/apps"},
      {"/team", "/team"},
      {"/dashboard", "/dashboard"},
      {"/connectors", "/connectors"},
      {"/apps/" + id128, "/apps/" + id128},
      {"/jobs/" + id128 + "a", std::nullopt},
      {"/chat/a/b", std::nullopt},
      {"/chat/", std::nullopt},
      {"/settings", std::nullopt},
      {"/team?x", std::nullopt},
      {"/chat#x", std::nullopt},
      {"/chat/a.b", std::nullopt},
      {"/chat/..", std::nullopt},
      {"/chat/a..b", std::nullopt},
      {"//chat", std::nullopt},
      {"/chat\\x", std::nullopt},
      {"/connectors/x", std::nullopt},
      {"/dashboard/x", std::nullopt},
      {"/CHAT", std::nullopt},
      {"/chat/\u00e9", std::nullopt},
      {"chat", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_app_path(c.text), c.expected) << c.text;
}

TEST(PathKey, IgnoresQueryFragmentBlanksAndTrailingSlashes) {
  struct Case {
    std::string_view text, expected;
  };
  const Case cases[] = {
      {"/chat/x", "/chat/x"}, {"/chat/x/", "/chat/x"},  {" /chat/x// ", "/chat/x"},
      {"/chat?a=/b", "/chat"}, {"/chat/#top", "/chat"}, {"/", "/"},
      {"", "/"},               {"?q", "/"},             {"///", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_key(c.text), c.expected) << c.text;
}

TEST(NavigateAppToPath, LoadsTheSanitisedPathBelowTheBase) {
  struct Case {
    std::optional<std::string> gate_origin;
    std::optional<std::string> web_url_env;
    std::optional<std::string> current;  // the app view's URL; nothing: no app view
    std::string path;
    std::optional<std::string> expected;  // the URL loaded, if any
  };
  const Case cases[] = {
      {std::nullopt, "https://web.example//", "https://web.example/dashboard", " /chat/c1 ",
       "https://web.example/chat/c1"},
      {"http://127.0.0.1:4321", "https://web.example", "http://127.0.0.1:4321/dashboard",
       "/apps/a", "http://127.0.0.1:4321/apps/a"},
      // Already there, whatever the query or trailing slash.
      {std::nullopt, "https://web.example", "https://web.example/chat/c1/?tab=2#end", "/chat/c1",
       std::nullopt},
      {std::nullopt, "https://web.example", "https://web.example/chat/c2", "/settings",
       std::nullopt},
      {std::nullopt, "https://web.example", "about:blank", "/jobs", "https://web.example/jobs"},
      // An app view whose URL does not parse is simply navigated.
      {std::nullopt, "https://web.example", "", "/jobs", "https://web.example/jobs"},
      {std::nullopt, "https://web.example", std::nullopt, "/jobs", std::nullopt},
      {std::nullopt, "not a url", "https://web.example/dashboard", "/jobs", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::ScopedEnv env("PELMOR_WEB_URL", c.web_url_env);
    AppHarness h;
    if (c.gate_origin) {
      h.app.gate = std::make_shared<gateway::GateState>();
      h.app.gate->origin = *c.gate_origin;
    }
    if (c.current) {
      h.shell.views["app"] = {};
      h.shell.views["app"].url = *c.current;
    }
    navigate_app_to_path(h.app, c.path);
    if (c.expected) {
      EXPECT_EQ(h.shell.calls, std::vector<std::string>{"navigate_view app " + *c.expected});
    } else {
      EXPECT_TRUE(h.shell.calls.empty());
    }
  }
}

}  // namespace
}  // namespace pelmor::app
