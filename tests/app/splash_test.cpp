/*
 * Tests the splash hand-over. on_splash_painted starts the minimum time on screen and lifts the
 * cover. on_splash_ready and the fallback timer both lead to dismiss_splash, which shows the app
 * view, fades the splash out and closes it. The harness's fake clock and timer list stand in for
 * time. View requests are posted to the main thread, so each test runs the posted tasks before
 * checking the shell's calls, scripts and views. The tests also check that repeated signals hand
 * over only once.
 */
#include "app/splash.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "app_harness.h"

namespace pelmor::app {
namespace {

using namespace std::chrono_literals;
using test::AppHarness;
using Script = std::pair<std::string, std::string>;

TEST(OnSplashReady, KeepsTheSplashOnScreenForAtLeast150Milliseconds) {
  struct Case {
    std::optional<Clock::duration> ready_after_paint;  // nothing: the splash never painted
    std::optional<std::chrono::milliseconds> expected_wait;  // nothing: dismissed at once
    bool fades;
  };
  // The wait is 150 ms minus the time since the first paint: 50 ms after painting leaves 100 ms,
  // and 150 ms or more leaves none. 149.5 ms leaves half a millisecond, which becomes a 1 ms
  // timer.
  const Case cases[] = {
      {50ms, 100ms, true},
      {2s, std::nullopt, true},
      {150ms, std::nullopt, true},
      {149500us, 1ms, true},
      // Not on screen yet: it would only flash, so it goes at once and without a fade.
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    AppHarness h;
    h.shell.views["app"] = {};
    h.shell.views["app"].visible = false;
    h.shell.views["splash"] = {};
    if (c.ready_after_paint) {
      on_splash_painted(h.app);
      h.clock += *c.ready_after_paint;
    }
    on_splash_ready(h.app);
    EXPECT_TRUE(h.app.state.splash_ready_seen);

    if (c.expected_wait) {
      ASSERT_EQ(h.timers.size(), 1u);
      EXPECT_EQ(h.timers[0].delay, *c.expected_wait);
      EXPECT_EQ(h.shell.posted_count(), 0u) << "dismissed before the minimum";
      // When the timer fires, the hand-over is posted like the others.
      h.run_next_timer();
    } else {
      EXPECT_TRUE(h.timers.empty());
    }
    h.shell.run_posted();
    EXPECT_TRUE(h.shell.views["app"].visible);
    // A fading splash runs one script and stays open, because its close waits for a fade timer
    // that is not run here.
    EXPECT_EQ(h.shell.scripts.size(), c.fades ? 1u : 0u);
    EXPECT_EQ(h.shell.has_view("splash"), c.fades) << "a splash never seen is closed at once";
  }
}

TEST(OnSplashPainted, TheFirstPaintStartsTheMinimumAndTheFallbackDoesNot) {
  AppHarness h;
  start_splash_fallback(h.app);
  // The fallback arms a timer but leaves the start time unset, so only a real paint starts the
  // minimum.
  EXPECT_FALSE(h.app.state.splash_started_at.get());
  on_splash_painted(h.app);
  const auto painted = h.clock;
  h.clock += 1s;
  on_splash_painted(h.app);
  // A second paint keeps the first time stamp.
  EXPECT_EQ(h.app.state.splash_started_at.get(), painted);
}

TEST(SplashCover, StandsInForTheSplashUntilItPaintsOrGoesWithIt) {
  struct Case {
    const char* name;
    bool painted;  // the splash page reported its first frame before the hand-over
    std::vector<std::string> hand_over;  // the calls of the main-thread task of the hand-over
  };
  const Case cases[] = {
      {"painted first", true, {"show_view app"}},
      // The app view must not show before the cover goes: both happen in one task.
      {"handed over unpainted", false,
       {"show_view app", "close_view splash", "uncover_views", "focus_view app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    h.shell.views["app"] = {};
    h.shell.views["app"].visible = false;
    h.shell.views["splash"] = {};
    // The cover is laid and the log cleared, so only the paint and hand-over calls are compared.
    h.shell.cover_views(splash_cover());
    h.shell.calls.clear();
    if (c.painted) {
      on_splash_painted(h.app);
      // The first paint lifts the cover straight away.
      EXPECT_EQ(h.shell.calls, std::vector<std::string>{"uncover_views"});
      on_splash_painted(h.app);
      h.shell.calls.clear();
    }
    dismiss_splash(h.app);
    h.shell.run_posted();
    // When the splash has painted, its fade timer is not run here, so the hand-over task only
    // shows the app. When it has not painted, the splash is closed, uncovered and the app focused
    // in that same task.
    EXPECT_EQ(h.shell.calls, c.hand_over);
    EXPECT_FALSE(h.shell.cover);
  }
}

TEST(StartSplashPage, LoadsThePageAfterItsDelayUnlessTheHandOverCameFirst) {
  for (const bool handed_over : {false, true}) {
    SCOPED_TRACE(handed_over ? "handed over first" : "still starting");
    AppHarness h;
    h.shell.views["splash"] = {};
    start_splash_page(h.app);
    ASSERT_EQ(h.timers.size(), 1u);
    // The splash page waits one second before it loads.
    EXPECT_EQ(h.timers[0].delay, 1000ms);
    // If the hand-over comes before the delay ends, the page is never loaded.
    if (handed_over) dismiss_splash(h.app);
    h.run_next_timer();
    EXPECT_TRUE(h.shell.calls.empty()) << "view requests must wait for the main thread";
    h.shell.run_posted();
    // The count is 0 or 1, so it compares directly with the bool.
    const bool loaded = std::ranges::count(
        h.shell.calls, "navigate_view splash " + shell::packaged_page_url("splash.html"));
    EXPECT_EQ(loaded, !handed_over);
  }
}

TEST(DismissSplash, FadesOutThenClosesTheSplashAndFocusesTheApp) {
  AppHarness h;
  h.shell.views["app"] = {};
  h.shell.views["app"].visible = false;
  h.shell.views["splash"] = {};
  on_splash_painted(h.app);

  dismiss_splash(h.app);
  EXPECT_TRUE(h.shell.calls.empty()) << "view requests must wait for the main thread";
  h.shell.run_posted();
  EXPECT_TRUE(h.shell.views["app"].visible);
  ASSERT_EQ(h.shell.scripts.size(), 1u);
  // The fade is started by adding a class to the page's root element.
  EXPECT_EQ(h.shell.scripts[0], Script(
                                    "splash", "document.documentElement.classList.add('out')"));
  EXPECT_TRUE(h.shell.has_view("splash")) << "closed before the fade-out ran";

  ASSERT_EQ(h.timers.size(), 1u);
  // The splash is closed 120 ms later, which gives the fade time to run.
  EXPECT_EQ(h.timers[0].delay, 120ms);
  h.run_next_timer();
  h.shell.run_posted();
  EXPECT_EQ(h.shell.calls, (std::vector<std::string>{"show_view app", "close_view splash",
                                                     "focus_view app"}));
}

TEST(DismissSplash, HandsOverOnceWhicheverSignalComesFirst) {
  AppHarness h;
  h.shell.views["app"] = {};
  h.shell.views["splash"] = {};
  start_splash_fallback(h.app);
  ASSERT_EQ(h.timers.size(), 1u);
  EXPECT_EQ(h.timers[0].delay, 14s);
  on_splash_painted(h.app);

  // Two seconds is past the minimum, so the ready signal hands over without a wait timer.
  h.clock += 2s;
  on_splash_ready(h.app);
  on_splash_ready(h.app);
  h.shell.run_posted();
  h.run_next_timer();  // the 14-second fallback
  // The fallback finds the hand-over already done and posts nothing.
  EXPECT_EQ(h.shell.posted_count(), 0u);
  ASSERT_EQ(h.timers.size(), 1u);  // only the fade-out of the one hand-over
  h.run_next_timer();
  h.shell.run_posted();
  EXPECT_EQ(h.shell.scripts.size(), 1u);
  EXPECT_EQ(std::ranges::count(h.shell.calls, std::string("show_view app")), 1);
  EXPECT_EQ(std::ranges::count(h.shell.calls, std::string("close_view splash")), 1);
}

TEST(DismissSplash, WithoutASplashViewOnlyShowsTheApp) {
  AppHarness h;
  h.shell.views["app"] = {};
  dismiss_splash(h.app);
  h.shell.run_posted();
  EXPECT_EQ(h.shell.calls, std::vector<std::string>{"show_view app"});
  // With no splash to fade there is no fade timer.
  EXPECT_TRUE(h.timers.empty());
}

}  // namespace
}  // namespace pelmor::app
