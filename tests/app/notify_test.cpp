#include "app/notify.h"

#include <gtest/gtest.h>

#include "app_harness.h"
#include "support/env.h"
#include "app/navigation.h"

namespace pelmor::app {
namespace {

using namespace std::chrono_literals;
using test::AppHarness;
using Shown = std::vector<std::pair<std::string, std::string>>;

// NotificationRequest is built positionally: title, body, reply_kind, path, force. A reply
// therefore carries the default reply body and is not forced.
NotificationRequest reply(std::string title, std::optional<std::string> path = std::nullopt) {
  return {std::move(title), "Your answer is ready.", true, std::move(path), false};
}

// A sign-in has reply_kind false and no path, so it clears any stored page.
NotificationRequest sign_in(std::string title) {
  return {std::move(title), "Signed in.", false, std::nullopt, false};
}

// The window is closed to the tray: nothing suppresses a notification.
struct Away : AppHarness {
  Away() { app.state.window_focused = false; }
};

// The throttle is shared: a sign-in blocks a following reply just like a reply does. The limit is
// inclusive at 4.0 s, so 3.9 s is dropped and 4.0 s is shown.
TEST(NotifyUser, RepliesAreThrottledToOneInFourWholeSeconds) {
  struct Case {
    const char* what;
    bool first_is_reply;
    std::chrono::milliseconds gap;
    bool second_shown;
  };
  const Case cases[] = {
      {"3.5 s after a reply", true, 3500ms, false},
      {"4.0 s after a reply", true, 4000ms, true},
      {"3.9 s after a sign-in", false, 3900ms, false},
      {"4.0 s after a sign-in", false, 4000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Away h;
    notify_user(h.app, c.first_is_reply ? reply("first", "/chat/1") : sign_in("first"));
    // Advancing the harness's fake clock stands in for real elapsed time.
    h.clock += c.gap;
    notify_user(h.app, reply("second", "/chat/2"));
    EXPECT_EQ(h.shell.notifications.size(), c.second_shown ? 2u : 1u);
    // Dropped or not, the second request marks the reply and stores its page.
    EXPECT_TRUE(h.app.state.reply_waiting);
    EXPECT_EQ(h.app.state.pending_path.get(), "/chat/2");
  }
}

// A negative gap of -10 s is treated as too soon rather than as a long wait.
TEST(NotifyUser, AClockThatWentBackwardsDropsTheReply) {
  Away h;
  notify_user(h.app, reply("first"));
  h.clock -= 10s;
  notify_user(h.app, reply("second"));
  EXPECT_EQ(h.shell.notifications, (Shown{{"first", "Your answer is ready."}}));
}

// With the window visible and the harness left focused, both requests are dropped before they
// touch any state. reply_waiting stays false and the earlier "/jobs" page survives.
TEST(NotifyUser, NothingHappensWhileTheUserLooksAtTheWindow) {
  AppHarness h;
  h.shell.window_exists = true;
  h.shell.window_visible = true;
  h.app.state.pending_path.set("/jobs");
  notify_user(h.app, reply("ready", "/chat/1"));
  notify_user(h.app, sign_in("signed in"));
  EXPECT_TRUE(h.shell.notifications.empty());
  EXPECT_FALSE(h.app.state.reply_waiting);
  EXPECT_EQ(h.app.state.pending_path.get(), "/jobs");
  EXPECT_TRUE(h.shell.calls.empty()) << h.shell.calls.front();
}

// Any one of these is enough to show it: window unfocused, window hidden, no window at all, or
// force set.
TEST(NotifyUser, ShownWhenTheWindowIsAwayOrTheRequestIsForced) {
  struct Case {
    const char* what;
    bool focused, exists, visible, force;
  };
  const Case cases[] = {
      {"hidden in the tray", false, true, false, false},
      {"focused but hidden", true, true, false, false},
      {"no window yet", true, false, false, false},
      {"forced while looked at", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppHarness h;
    h.app.state.window_focused = c.focused;
    h.shell.window_exists = c.exists;
    h.shell.window_visible = c.visible;
    auto request = reply("ready", "/chat/7");
    request.force = c.force;
    notify_user(h.app, request);
    EXPECT_EQ(h.shell.notifications, (Shown{{"ready", "Your answer is ready."}}));
    EXPECT_TRUE(h.app.state.reply_waiting);
    EXPECT_EQ(h.app.state.pending_path.get(), "/chat/7");
  }
}

// In the first harness, forced replies skip the throttle entirely. The third reply lands 4 s after
// the first, so it is shown.
TEST(NotifyUser, ForcedRepliesNeitherReadNorSetTheThrottle) {
  Away h;
  notify_user(h.app, reply("first"));
  auto forced = reply("forced");
  forced.force = true;
  h.clock += 1s;
  notify_user(h.app, forced);
  h.clock += 3s;  // 4 s after the first: the forced one did not count
  notify_user(h.app, reply("third"));
  EXPECT_EQ(h.shell.notifications.size(), 3u);

  // A forced sign-in does set the time.
  Away s;
  // Unlike a forced reply, a forced sign-in records its time, so a reply 2 s later is dropped.
  auto forced_sign_in = sign_in("signed in");
  forced_sign_in.force = true;
  notify_user(s.app, forced_sign_in);
  s.clock += 2s;
  notify_user(s.app, reply("too soon"));
  EXPECT_EQ(s.shell.notifications.size(), 1u);
}

// "/settings" is refused and leaves no stored page. Surrounding spaces are trimmed before a path
// is stored, and a sign-in with no path clears the stored page.
TEST(NotifyUser, EveryRequestReplacesTheStoredPathAndRefusedPathsClearIt) {
  Away h;
  notify_user(h.app, reply("a", "/chat/1"));
  notify_user(h.app, reply("b", "/settings"));
  EXPECT_EQ(h.app.state.pending_path.get(), std::nullopt);
  notify_user(h.app, reply("c", " /team/x_1 "));
  EXPECT_EQ(h.app.state.pending_path.get(), "/team/x_1");
  notify_user(h.app, sign_in("d"));
  EXPECT_EQ(h.app.state.pending_path.get(), std::nullopt);
}

// The stored path is joined to PELMOR_WEB_URL, which the scoped variable sets for this test only.
// Calls are cleared before the click, so the expected list holds only what the click itself did:
// restore, show and focus the window, clear the badge, then navigate.
TEST(NotifyUser, ClickingTheNotificationOpensTheWindowOnTheStoredPage) {
  Away h;
  test::ScopedEnv web("PELMOR_WEB_URL", "https://web.example");
  h.shell.window_exists = true;
  shell::ViewSpec view;
  view.label = "app";
  view.url = "https://web.example/dashboard";
  ASSERT_TRUE(h.shell.add_view(view));
  notify_user(h.app, reply("ready", "/chat/42"));
  ASSERT_EQ(h.shell.fake_notifier.clicks.size(), 1u);
  h.shell.calls.clear();
  h.shell.fake_notifier.clicks[0]();
  EXPECT_EQ(h.shell.calls,
            (std::vector<std::string>{"unminimize_window", "show_window", "focus_window",
                                      "clear_badge",
                                      "navigate_view app https://web.example/chat/42"}));
  EXPECT_FALSE(h.app.state.reply_waiting);
  EXPECT_EQ(h.app.state.pending_path.get(), std::nullopt);
}

// A 100-character title is cut to 80. A blank or missing title or body gets the defaults, and a
// trailing slash after "notify" is accepted. Only kind=oauth in lowercase is not a reply, and the
// query is percent-decoded with "+" read as a space. Addresses other than notify, including
// "notifyx", show nothing.
TEST(NotifyFromUrl, ReadsTheQueryAsTheNotificationsOwnRequest) {
  const std::string hundred(100, 'x');
  struct Case {
    std::string url;
    std::optional<std::pair<std::string, std::string>> shown;
    bool reply_waiting;
  };
  const Case cases[] = {
      {"pelmor://notify?title=" + hundred + "&body=Done", {{std::string(80, 'x'), "Done"}}, true},
      {"pelmor://notify?title=%20%09&body=", {{"Pelmor", "Your answer is ready."}}, true},
      {"pelmor://notify", {{"Pelmor", "Your answer is ready."}}, true},
      {"pelmor://notify/?title=Hi&kind=oauth", {{"Hi", "Your answer is ready."}}, false},
      {"pelmor://notify?title=Hi&kind=OAUTH", {{"Hi", "Your answer is ready."}}, true},
      {"pelmor://notify?title=%C3%A9t%C3%A9+ok", {{"\u00e9t\u00e9 ok", "Your answer is ready."}},
       true},
      {"pelmor://notifyx?title=Hi", std::nullopt, false},
      {"pelmor://menu?title=Hi", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Away h;
    notify_from_url(h.app, c.url);
    EXPECT_EQ(h.shell.notifications, c.shown ? Shown{*c.shown} : Shown{});
    EXPECT_EQ(h.app.state.reply_waiting, c.reply_waiting);
  }
}

// Only force=1 forces. Against a visible window an unforced request is dropped, so its path is
// never stored.
TEST(NotifyFromUrl, OnlyForceOneForcesAndThePathIsStored) {
  for (const auto& [force, forced] : {std::pair{"1", true}, {"true", false}, {"", false}}) {
    SCOPED_TRACE(force);
    AppHarness h;  // looked at: only a forced request shows
    h.shell.window_exists = true;
    h.shell.window_visible = true;
    notify_from_url(h.app, std::string("pelmor://notify?path=%2Fchat%2F9&force=") + force);
    EXPECT_EQ(h.shell.notifications.size(), forced ? 1u : 0u);
    EXPECT_EQ(h.app.state.pending_path.get(),
              forced ? std::optional<std::string>("/chat/9") : std::nullopt);
  }
}

TEST(NotifyFromUrl, TheAppViewsNavigationReachesIt) {
  Away h;
  EXPECT_EQ(app_navigation_policy(h.app, "pelmor://notify?title=T&body=B"),
            shell::Navigation::deny);
  EXPECT_EQ(h.shell.notifications, (Shown{{"T", "B"}}));
}

// Leading and trailing white space, including U+3000 and U+00A0, is trimmed before counting. The
// limit counts code points, not bytes: two é keep 4 bytes, and one emoji keeps 4. A limit of 0, or
// input that is only white space, gives "".
TEST(TruncateChars, TrimsAndCountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("  \u3000abc\u00a0 ", 80), "abc");
  EXPECT_EQ(truncate_chars("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  EXPECT_EQ(truncate_chars("\U0001F600x", 1), "\U0001F600");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  EXPECT_EQ(truncate_chars(" ", 5), "");
}

}  // namespace
}  // namespace pelmor::app
