/*
 * Tests complete_sign_in, the deep-link paths into it at start-up and on a second launch, and
 * handle_opened_urls, all observed through the navigations the fake shell logs for the app view.
 * Without a gate, the app view is sent straight to the web URL's claim address. With a gate
 * started on a temp folder, the claim runs as a spawned task against a local HTTP service, and the
 * view moves only when the posted follow-up task runs. Helpers build the expected claim addresses
 * and pull the app view's navigations out of the call log in order.
 */
#include "app/sign_in.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/opened_urls.h"
#include "app/startup_config.h"
#include "app/startup.h"
#include "app_harness.h"
#include "gateway/gate.h"
#include "support/http_service.h"
#include "support/temp_dir.h"

namespace pelmor::app {
namespace {

// A 32-character token used wherever a well-formed token is needed; links carrying a shorter token
// are expected to be ignored.
constexpr std::string_view token = "0123456789abcdefABCDEF0123456789";

std::expected<void, std::string> registered() { return {}; }

// The app view's navigations, in order.
std::vector<std::string> navigations(const test::FakeShell& shell) {
  std::vector<std::string> found;
  for (const auto& call : shell.calls) {
    // 18 is the length of the "navigate_view app " prefix, so only the target URL is kept.
    if (call.starts_with("navigate_view app ")) found.push_back(call.substr(18));
  }
  return found;
}

void add_app_view(test::FakeShell& shell) {
  shell::ViewSpec view;
  view.label = "app";
  // A failed ASSERT inside a helper ends only the helper, not the calling test.
  ASSERT_TRUE(shell.add_view(view));
}

// A gate whose jar lives in `data` and whose API calls go to `api_base`.
std::shared_ptr<gateway::GateState> start_test_gate(const test::TempDir& data,
                                                    std::string api_base) {
  gateway::GateOptions options;
  // The cookie jar file lives in the case's own temp folder, so every case begins with a jar of
  // its own.
  options.cookie_file = data / "session-cookies.json";
  options.api_base = std::move(api_base);
  return gateway::start_gate(data.path(), "https://web.example", options);
}

std::string claim_address(std::string_view web_url, std::string_view t = token) {
  // The web URL is used untouched, so a trailing slash yields a doubled slash before "_api"; the
  // start-up test expects the same.
  return std::string(web_url) + "/_api/auth/desktop/claim?token=" + std::string(t);
}

TEST(CompleteSignIn, WithoutTheGateTheAppViewOpensTheClaimAddressItself) {
  test::AppHarness h;
  h.shell.window_exists = true;
  add_app_view(h.shell);
  complete_sign_in(h.app, "https://web.example/", token);
  // The web URL is taken as it is, its trailing slash included.
  EXPECT_EQ(navigations(h.shell), std::vector<std::string>{claim_address("https://web.example/")});
  // Completing sign-in also brings the window forward.
  for (const auto* call : {"unminimize_window", "show_window", "focus_window"}) {
    EXPECT_NE(std::ranges::find(h.shell.calls, call), h.shell.calls.end()) << call;
  }
  // Nothing is spawned, because without a gate the app makes no claim request of its own.
  EXPECT_TRUE(h.spawned.empty());
}

TEST(CompleteSignIn, ThroughTheGateTheClaimFillsTheJarAndTheViewGoesOnFromItsAnswer) {
  struct Case {
    std::string answer;
    std::string path;
  };
  const Case cases[] = {
      {test::http_answer(302, "Found", {"Location: /dashboard", "Set-Cookie: pelmor_session=s1"},
                         ""),
       "/dashboard"},
      {test::http_answer(401, "Unauthorized", {"Set-Cookie: pelmor_session=s1"}, ""),
       "/auth/signin?error=desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::HttpService service(
        [&c](const test::ServiceRequest&, int fd) { test::write_bytes(fd, c.answer); });
    test::TempDir data;
    test::AppHarness h;
    add_app_view(h.shell);
    h.app.gate = start_test_gate(data, service.base_url() + "/_api");
    ASSERT_NE(h.app.gate, nullptr);
    complete_sign_in(h.app, "https://web.example", token);
    EXPECT_TRUE(navigations(h.shell).empty()) << "the view moves only once the claim has ended";
    ASSERT_EQ(h.spawned.size(), 1u);
    // Running the spawned task performs the claim; the request target shows the gate's api_base
    // path put in front of the claim path.
    h.run_spawned();
    EXPECT_EQ(service.requests().at(0).target, "/_api/auth/desktop/claim?token=" + std::string(token));
    // The navigation is posted to the main thread, so it appears only after run_posted.
    h.shell.run_posted();
    // The destination is the gate's origin plus the answer's path, not the web URL.
    EXPECT_EQ(navigations(h.shell), std::vector<std::string>{h.app.gate->origin + c.path});
    // The jar is shared with the gate's tasks, so it is read under its mutex.
    std::lock_guard lock(h.app.gate->jar->mutex);
    ASSERT_EQ(h.app.gate->jar->jar.entries.size(), 1u);
    EXPECT_EQ(h.app.gate->jar->jar.entries[0].value, "s1");
  }
}

TEST(CompleteSignIn, AClaimThatEndsAfterTheAppViewWentShowsNothing) {
  test::TempDir data;
  test::AppHarness h;
  // No app view is added here, so the navigation that would follow the claim has no view to move.
  h.app.gate = start_test_gate(data, "http://127.0.0.1:9/_api");
  ASSERT_NE(h.app.gate, nullptr);
  complete_sign_in(h.app, "https://web.example", token);
  h.run_spawned();
  h.shell.run_posted();
  EXPECT_TRUE(navigations(h.shell).empty());
}

TEST(DeepLinks, StartUpRegistersTheSchemeAndClaimsTheTokenOfTheLinkItWasStartedWith) {
  const std::string link = "pelmor://signin?token=" + std::string(token);
  test::AppHarness h;
  int registrations = 0;
  h.shell.links = std::make_unique<shell::DeepLinks>(
      std::vector<std::string>{"pelmor", link, "pelmor://signin", "--flag"}, [&registrations] {
        ++registrations;
        return registered();
      });
  // Of the start-up arguments, only the link with a token is claimed; the tokenless link and the
  // flag are skipped.
  ASSERT_TRUE(setup(h.app));
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(navigations(h.shell), std::vector<std::string>{claim_address(h.app.web_url)});

  // Links of later launches arrive through the open-URL event.
  h.shell.calls.clear();
  on_second_instance(h.app, {"pelmor", "pelmor://signin?token=" + std::string(token)}, "/");
  EXPECT_EQ(navigations(h.shell), std::vector<std::string>{claim_address(h.app.web_url)});
}

TEST(DeepLinks, StartUpFailsWhenTheSchemeCannotBeRegistered) {
  test::AppHarness h;
  h.shell.links = std::make_unique<shell::DeepLinks>(
      std::vector<std::string>{"pelmor"},
      [] { return std::expected<void, std::string>(std::unexpected("read-only home")); });
  const auto result = setup(h.app);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("read-only home"), std::string::npos);
  EXPECT_FALSE(h.shell.window_visible);
}

TEST(DeepLinks, ASecondLaunchClaimsEachTokenOfItsArgumentsOnce) {
  const std::string link = "pelmor://signin?token=" + std::string(token);
  const std::string other = "pelmor://x?token=ffffffffffffffffffffffffffffffff";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> claimed;
  };
  const Case cases[] = {
      // Handed over as an opened URL, and not claimed a second time from the arguments.
      {{"pelmor", link}, {std::string(token)}},
      // Not a single link: only the arguments' own pass claims, the program path included.
      {{"pelmor", link, "--x"}, {std::string(token)}},
      {{link, other}, {"ffffffffffffffffffffffffffffffff", std::string(token)}},
      {{"pelmor", "pelmor://signin"}, {}},
      {{"pelmor", "http://127.0.0.1:1/ok?token=" + std::string(token)}, {std::string(token)}},
  };
  // The last argument names the case in the trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    test::AppHarness h;
    add_app_view(h.shell);
    // Each case starts from a fresh harness whose open-URL handler feeds handle_opened_urls.
    h.shell.links = std::make_unique<shell::DeepLinks>(std::vector<std::string>{"pelmor"},
                                                       registered);
    h.shell.links->on_open_urls(
        [&h](const std::string& payload) { handle_opened_urls(h.app, payload); });
    on_second_instance(h.app, c.args, "/");
    std::vector<std::string> expected;
    // The expected claims are built on resolve_web_url(), the URL the app claims against in these
    // cases.
    for (const auto& t : c.claimed) expected.push_back(claim_address(resolve_web_url(), t));
    EXPECT_EQ(navigations(h.shell), expected);
  }
}

TEST(HandleOpenedUrls, CompletesTheSignInOfEveryLinkWithATokenButUpdateAndNotifyLinks) {
  test::AppHarness h;
  add_app_view(h.shell);
  const std::string t(token);
  // The payload is a JSON array of five links. The update and notify links and the one with a
  // short token are skipped, so only the first link and the https one, which needs no app scheme,
  // are claimed.
  handle_opened_urls(h.app, R"(["pelmor://a?token=)" + t + R"(", "pelmor://update/relaunch?token=)" +
                                t + R"(", "pelmor://notify?token=)" + t +
                                R"(", "pelmor://b?token=short", "https://x.example/ok?token=)" +
                                t + R"("])");
  EXPECT_EQ(navigations(h.shell), (std::vector<std::string>{claim_address(resolve_web_url()),
                                                           claim_address(resolve_web_url())}));
}

}  // namespace
}  // namespace pelmor::app
