#include "app/blank_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "app_harness.h"
#include "engine/build_state.h"
#include "support/env.h"
#include "support/release_fixture.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "update/install_folder.h"
#include "util/files.h"

namespace pelmor::app {
namespace {

using test::AppHarness;
using test::ScopedEnv;
using test::TempDir;

// The usual rendering settings, whatever the machine running the tests has set.
struct UsualRendering {
  ScopedEnv dmabuf{"WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt};
  ScopedEnv compositing{"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt};
};

bool quit_asked(AppHarness& h) {
  return std::ranges::count(h.shell.calls, std::string("quit")) > 0;
}

// Starts the watch and runs it second by second, the window as `screen` says at each second:
// 'o' on screen, 'h' hidden, 'u' unfocused, 'x' behind the offline page. Returns the second at
// which the program restarted itself; none when it had not by the pattern's end.
std::optional<std::size_t> watch(AppHarness& h, std::string_view screen) {
  h.shell.window_exists = true;
  h.shell.views["app"] = {};
  const auto look = [&h](char state) {
    h.shell.window_visible = state != 'h';
    h.app.state.window_focused = state != 'u';
    h.app.state.offline_shown = state == 'x';
  };
  look(screen[0]);
  note_app_view_shown(h.app);
  note_app_view_loaded(h.app);
  for (std::size_t second = 0;;) {
    h.shell.run_posted();
    if (quit_asked(h)) return second;
    if (h.timers.empty() || ++second == screen.size()) return std::nullopt;
    h.clock += paint_check_interval;
    look(screen[second]);
    // Every timer due this second, the watch's own and any other.
    for (auto due = h.timers.size(); due > 0; --due) {
      EXPECT_EQ(h.timers.front().delay, paint_check_interval);
      h.run_next_timer();
    }
  }
}

TEST(BlankWindowGuard, WatchesOnlyOnceTheAppViewIsBothShownAndLoadedAndNotYetPainted) {
  struct Case {
    const char* what;
    std::vector<void (*)(App&)> steps;
    bool watching;
  };
  const Case cases[] = {
      {"shown, then loaded", {note_app_view_shown, note_app_view_loaded}, true},
      {"loaded, then shown", {note_app_view_loaded, note_app_view_shown}, true},
      {"loaded again later",
       {note_app_view_loaded, note_app_view_shown, note_app_view_loaded},
       true},
      {"shown, still loading", {note_app_view_shown}, false},
      {"loaded while hidden", {note_app_view_loaded}, false},
      {"painted before it was due",
       {note_app_view_painted, note_app_view_loaded, note_app_view_shown},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppHarness h;
    for (auto step : c.steps) step(h.app);
    ASSERT_EQ(h.timers.size(), c.watching ? 1u : 0u) << "one watch at most";
    if (c.watching) {
      EXPECT_EQ(h.timers[0].delay, paint_check_interval);
    }
  }
}

TEST(BlankWindowGuard, RestartsOnlyAfterTheViewWasOnScreenTheWholeLimitWithoutAFrame) {
  struct Case {
    const char* what;
    std::string_view screen;
    std::optional<std::size_t> restarts_at;
  };
  const Case cases[] = {
      {"blank on screen", "ooooooooooo", 10},
      // WebKit draws a window brought back only now: the limit starts over.
      {"brought back after 9 s", "hhhhhhhhhoooooooooooo", 19},
      {"minimised for a moment", "ooooohoooooooooooooo", 16},
      {"unfocused for a moment", "ooouoooooooooooooo", 14},
      {"behind the offline page for a moment", "ooooooooxoooooooooooo", 19},
      {"never on screen the whole limit", "oooooooohoooooooohooooo", std::nullopt},
      {"hidden throughout", "hhhhhhhhhhhhhhhhhhhhh", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UsualRendering usual;
    test::StderrCapture err;
    AppHarness h;
    const auto restarted_at = watch(h, c.screen);
    EXPECT_EQ(restarted_at, c.restarts_at);
    const bool restarts = c.restarts_at.has_value();
    EXPECT_EQ(h.app.restart_into.get().has_value(), restarts);
    const auto mark = h.data.path() / safe_rendering_mark;
    EXPECT_EQ(std::filesystem::exists(mark), restarts);
    EXPECT_EQ(safe_rendering_in_use(), restarts) << "the restarted process inherits them";
    if (restarts) {
      EXPECT_EQ(*h.app.restart_into.get(), util::running_executable());
      EXPECT_EQ(h.app.restart_args.get(), std::vector<std::string>{})
          << "a start link is not claimed twice";
      EXPECT_NE(err.text().find("pelmor ui: the app view showed nothing within 10 s of its page "
                                "loading; restarting with the safe rendering settings "
                                "(remembered in " +
                                mark.string() + ")"),
                std::string::npos)
          << err.text();
    } else {
      EXPECT_EQ(err.text(), "");
      EXPECT_FALSE(h.timers.empty()) << "still watching";
    }
  }
}

TEST(BlankWindowGuard, AFrameEndsTheWatch) {
  UsualRendering usual;
  AppHarness h;
  h.shell.window_exists = h.shell.window_visible = true;
  h.app.state.window_focused = true;
  h.shell.views["app"] = {};
  note_app_view_shown(h.app);
  note_app_view_loaded(h.app);
  note_app_view_painted(h.app);
  h.clock += first_paint_limit;
  h.run_next_timer();
  h.shell.run_posted();
  EXPECT_FALSE(quit_asked(h));
  EXPECT_TRUE(h.timers.empty());
}

TEST(BlankWindowGuard, GivesUpRatherThanRestartingAgainWithTheSafeSettingsInUse) {
  ScopedEnv dmabuf{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
  ScopedEnv compositing{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"};
  test::StderrCapture err;
  AppHarness h;
  EXPECT_EQ(watch(h, "oooooooooooooooooooo"), std::nullopt);
  EXPECT_TRUE(h.timers.empty());
  EXPECT_NE(err.text().find("even with the safe rendering settings; leaving it as it is"),
            std::string::npos);
}

TEST(BlankWindowGuard, WithoutADataFolderTheRestartStillRendersSafely) {
  UsualRendering usual;
  test::StderrCapture err;
  AppHarness h;
  h.data_folder = std::nullopt;
  EXPECT_EQ(watch(h, "ooooooooooo"), 10u);
  EXPECT_TRUE(safe_rendering_in_use());
  EXPECT_NE(err.text().find("(not remembered: no data folder)"), std::string::npos);
}

TEST(BlankWindowGuard, WaitsUntilNoBuildRunsBeforeRestarting) {
  UsualRendering usual;
  test::StderrCapture err;
  AppHarness h;
  std::optional<engine::BuildActivity> build{std::in_place};
  EXPECT_EQ(watch(h, "oooooooooooooooooooo"), std::nullopt);
  EXPECT_FALSE(h.app.restart_into.get());
  build.reset();
  h.clock += paint_check_interval;
  h.run_next_timer();
  h.shell.run_posted();
  EXPECT_TRUE(quit_asked(h));
  EXPECT_TRUE(h.app.restart_into.get());
}

// 0.0.15 updated to 0.0.16, whose first start is blank on this machine.
TEST(BlankWindowGuard, ARestartInANewVersionsFirstStartLeavesItThatFirstStart) {
  struct Case {
    const char* what;
    void (*before)(AppHarness&);
    update::AfterUpdate next_start;
  };
  const Case cases[] = {
      {"its trial still open", [](AppHarness&) {}, update::AfterUpdate::on_trial},
      {"its trial ran out before",
       [](AppHarness& h) {
         h.clock += update_trial_window;
         h.run_next_timer();
       },
       update::AfterUpdate::rolled_back},
      {"it became ready before",
       [](AppHarness& h) {
         h.app.state.splash_ready_seen = true;
         h.run_next_timer();
       },
       update::AfterUpdate::settled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UsualRendering usual;
    test::StderrCapture err;
    TempDir install, packages;
    const auto old_program = test::make_installed(install.path(), "0.0.15", "old");
    test::make_release_package(packages.path() / "p16.zip", "0.0.16");
    ASSERT_TRUE(update::install_package(*update::locate_install(old_program, "0.0.15"),
                                        packages.path() / "p16.zip", "0.0.16"));
    const auto folder =
        *update::locate_install(install.path() / "current" / "bin" / "pelmor", "0.0.16");
    std::string why;
    ASSERT_EQ(update::check_after_update(folder, why), update::AfterUpdate::on_trial);

    AppHarness h;
    watch_update_trial(h.app, folder);
    c.before(h);
    ASSERT_TRUE(watch(h, "ooooooooooo"));
    EXPECT_EQ(update::check_after_update(folder, why), c.next_start) << why;
  }
}

TEST(SafeRendering, TheRememberedMarkSetsOnlyWhatTheUserLeftUnset) {
  struct Case {
    const char* what;
    bool mark;
    std::optional<std::string> users_dmabuf;
    std::string dmabuf, compositing;
    bool announced;
  };
  const Case cases[] = {
      {"no mark", false, std::nullopt, "", "", false},
      {"mark", true, std::nullopt, "1", "1", true},
      {"mark, and the user chose otherwise", true, "0", "0", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UsualRendering usual;
    ScopedEnv users{"WEBKIT_DISABLE_DMABUF_RENDERER", c.users_dmabuf};
    test::StderrCapture err;
    AppHarness h;
    if (c.mark) {
      ASSERT_TRUE(util::write_file_whole(h.data.path() / safe_rendering_mark, "1\n"));
    }
    apply_remembered_safe_rendering(h.data.path());
    const char* dmabuf = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    const char* compositing = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    EXPECT_EQ(dmabuf ? dmabuf : "", c.dmabuf);
    EXPECT_EQ(compositing ? compositing : "", c.compositing);
    EXPECT_EQ(err.text().find("pelmor ui: using the safe rendering settings remembered in ") !=
                  std::string::npos,
              c.announced);
  }
}

}  // namespace
}  // namespace pelmor::app
