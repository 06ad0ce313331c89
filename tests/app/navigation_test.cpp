/*
 * Checks how app_navigation_policy and new_window_policy treat each address. Every case runs on a
 * fresh AppHarness, so the opened list, the spawned tasks and the splash flag start empty each
 * time. The policy is judged by its return value and by its side effects: pages handed to the
 * shell opener, probes spawned, and the splash-ready flag. Neither policy may ever move or show a
 * view itself.
 */
#include "app/navigation.h"

#include <gtest/gtest.h>

#include "app_harness.h"

namespace pelmor::app {
namespace {

using shell::Navigation;
using test::AppHarness;

constexpr std::string_view web_base = "https://web.example";
constexpr std::string_view gate_base = "http://127.0.0.1:4321";

// What a case expects beyond the verdict: probe means exactly one spawned task, splash_ready means
// the splash-ready flag ends up set.
enum class Effect { none, probe, splash_ready };

// The defaults cover most cases: nothing opened, no side effect, and the web base as the app's
// base URL.
struct PolicyCase {
  std::string_view url;
  Navigation expected;
  std::vector<std::string> opened = {};
  Effect effect = Effect::none;
  std::string_view base = web_base;
};

// The trace names the URL and the base, so a failing case inside a loop can be identified.
void check_policy(const PolicyCase& c) {
  SCOPED_TRACE(std::string(c.url) + " on " + std::string(c.base));
  AppHarness h;
  h.app.base_url = std::string(c.base);
  EXPECT_EQ(app_navigation_policy(h.app, c.url), c.expected);
  EXPECT_EQ(h.shell.opened, c.opened);
  // Any effect other than probe must leave the spawned list empty, so a stray probe also fails the
  // case.
  EXPECT_EQ(h.spawned.size(), c.effect == Effect::probe ? 1u : 0u);
  EXPECT_EQ(h.app.state.splash_ready_seen.load(), c.effect == Effect::splash_ready);
  EXPECT_TRUE(h.shell.calls.empty()) << "the policy itself never moves a view";
}

TEST(AppNavigationPolicy, CatchesInternalAddresses) {
  const PolicyCase cases[] = {
      {"pelmor://update/relaunch", Navigation::deny},
      {"pelmor://menu", Navigation::deny},
      {"pelmor://menu/anything", Navigation::deny},
      {"pelmor://notify?title=Hi&body=There", Navigation::deny},
      {"pelmor://offline/down", Navigation::deny, {}, Effect::probe},
      {"pelmor://offline/retry", Navigation::deny, {}, Effect::probe},
      {"pelmor://splash/ready", Navigation::deny, {}, Effect::splash_ready},
      {"pelmor://splash/READY/", Navigation::deny, {}, Effect::splash_ready},
      {"pelmor://splash/ready?x=1", Navigation::deny, {}, Effect::splash_ready},
      {"pelmor://Splash/ready", Navigation::deny},
      {"pelmor://splash/ready/now", Navigation::deny},
      {"pelmor://unknown/thing", Navigation::deny},
  };
  for (const auto& c : cases) check_policy(c);
}

// The open address opens only an http or https URL whose path is /auth/desktop-google or
// /auth/desktop-oauth, and that origin need not be the base. Only the first url parameter counts,
// and any path after "open" is ignored. File URLs, relative paths, other parameter names and a
// missing query open nothing.
TEST(AppNavigationPolicy, OpensOnlySignInPagesThroughTheOpenAddress) {
  const PolicyCase cases[] = {
      {"pelmor://open?url=https%3A%2F%2Fweb.example%2Fauth%2Fdesktop-google",
       Navigation::deny,
       {"https://web.example/auth/desktop-google"}},
      {"pelmor://open?x=1&url=http%3A%2F%2Fid.example%2Fauth%2Fdesktop-oauth%2F&url=https%3A",
       Navigation::deny,
       {"http://id.example/auth/desktop-oauth/"}},
      {"pelmor://open/some/path?url=https%3A%2F%2Fweb.example%2Fauth%2Fdesktop-oauth",
       Navigation::deny,
       {"https://web.example/auth/desktop-oauth"}},
      {"pelmor://open?url=https%3A%2F%2Fevil.example%2F", Navigation::deny},
      {"pelmor://open?url=file%3A%2F%2F%2Fhome%2Fauth%2Fdesktop-google", Navigation::deny},
      {"pelmor://open?url=%2Fauth%2Fdesktop-google", Navigation::deny},
      {"pelmor://open?next=https%3A%2F%2Fweb.example%2Fauth%2Fdesktop-google", Navigation::deny},
      {"pelmor://open", Navigation::deny},
  };
  for (const auto& c : cases) check_policy(c);
}

// Only the base origin is allowed, and an explicit :443 counts as that origin. The sign-in path
// match is case sensitive, so /AUTH/ is a plain page. Plain http on the web host is a different
// origin and goes to the browser. Loopback and non-web schemes are denied without being opened.
TEST(AppNavigationPolicy, KeepsTheBaseOriginAndSendsTheWebOutside) {
  const PolicyCase cases[] = {
      {"https://web.example/dashboard", Navigation::allow},
      {"https://web.example:443/chat/x", Navigation::allow},
      {"https://web.example/AUTH/desktop-google", Navigation::allow},
      // Sign-in opens the browser and, on the base origin only, proceeds inside too.
      {"https://web.example/auth/desktop-google", Navigation::allow,
       {"https://web.example/auth/desktop-google"}},
      {"https://web.example/auth/desktop-oauth/", Navigation::allow,
       {"https://web.example/auth/desktop-oauth/"}},
      {"https://other.example/auth/desktop-google", Navigation::deny,
       {"https://other.example/auth/desktop-google"}},
      {"file:///home/user/auth/desktop-google", Navigation::deny},
      {"smb://host.example/share/auth/desktop-oauth", Navigation::deny},
      {"https://other.example/page", Navigation::deny, {"https://other.example/page"}},
      {"http://web.example/dashboard", Navigation::deny, {"http://web.example/dashboard"}},
      {"http://localhost:3000/", Navigation::deny},
      {"http://127.0.0.1:9/", Navigation::deny},
      {"http://[::1]:8080/", Navigation::deny},
      {"mailto:someone@web.example", Navigation::deny},
      {"about:blank", Navigation::deny},
      {"not a url", Navigation::deny},
      // In local mode the base is the gate, a loopback origin of its own.
      {"http://127.0.0.1:4321/dashboard", Navigation::allow, {}, Effect::none, gate_base},
      {"http://127.0.0.1:4322/dashboard", Navigation::deny, {}, Effect::none, gate_base},
      {"https://web.example/dashboard", Navigation::deny, {"https://web.example/dashboard"},
       Effect::none, gate_base},
  };
  for (const auto& c : cases) check_policy(c);
}

// The verdict does not depend on whether the opener succeeded, and both pages are still handed to
// it.
TEST(AppNavigationPolicy, DecidesTheSameWhenTheOpenerFails) {
  AppHarness h;
  h.shell.opener_succeeds = false;
  EXPECT_EQ(app_navigation_policy(h.app, "https://web.example/auth/desktop-google"),
            Navigation::allow);
  EXPECT_EQ(app_navigation_policy(h.app, "https://other.example/"), Navigation::deny);
  EXPECT_EQ(h.shell.opened.size(), 2u);
}

// new_window_policy returns nothing here; only what it hands to the opener is checked. A page on
// web.example is not opened, while other web pages are, including localhost, which
// app_navigation_policy refuses to open. Non-web schemes and the empty string are dropped.
TEST(NewWindowPolicy, NeverOpensAWindowAndSendsOtherWebPagesOutside) {
  struct Case {
    std::string_view url;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"https://web.example/chat", {}},
      {"https://other.example/doc", {"https://other.example/doc"}},
      {"http://localhost:3000/", {"http://localhost:3000/"}},
      {"mailto:someone@web.example", {}},
      {"javascript:alert(1)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    AppHarness h;
    new_window_policy(h.app, c.url);
    EXPECT_EQ(h.shell.opened, c.opened) << c.url;
    EXPECT_TRUE(h.shell.calls.empty()) << c.url;
  }
}

}  // namespace
}  // namespace pelmor::app
