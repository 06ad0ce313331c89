#include "app/blank_window.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app_harness.h"
#include "support/env.h"
#include "support/stderr_capture.h"
#include "util/files.h"

namespace pelmor::app {
namespace {

using test::AppHarness;
using test::ScopedEnv;

// The usual rendering settings, whatever the machine running the tests has set.
struct UsualRendering {
  ScopedEnv dmabuf{"WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt};
  ScopedEnv compositing{"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt};
};

bool quit_asked(AppHarness& h) {
  return std::ranges::count(h.shell.calls, std::string("quit")) > 0;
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
      EXPECT_EQ(h.timers[0].delay, first_paint_limit);
    }
  }
}

TEST(BlankWindowGuard, RestartsWithTheSafeSettingsOnlyWhenTheUserCouldHaveSeenAFrame) {
  struct Case {
    const char* what;
    void (*arrange)(AppHarness&);
    bool asks_again;
    bool restarts;
  };
  const Case cases[] = {
      {"blank on screen", [](AppHarness&) {}, false, true},
      {"painted meanwhile", [](AppHarness& h) { note_app_view_painted(h.app); }, false, false},
      {"window hidden", [](AppHarness& h) { h.shell.window_visible = false; }, true, false},
      {"window unfocused", [](AppHarness& h) { h.app.state.window_focused = false; }, true, false},
      {"behind the offline page", [](AppHarness& h) { h.app.state.offline_shown = true; }, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UsualRendering usual;
    test::StderrCapture err;
    AppHarness h;
    h.shell.window_exists = h.shell.window_visible = true;
    h.shell.views["app"] = {};
    c.arrange(h);
    check_first_paint(h.app);
    h.shell.run_posted();

    EXPECT_EQ(h.timers.size(), c.asks_again ? 1u : 0u);
    EXPECT_EQ(quit_asked(h), c.restarts);
    EXPECT_EQ(h.app.restart_into.get().has_value(), c.restarts);
    const auto mark = h.data.path() / safe_rendering_mark;
    EXPECT_EQ(std::filesystem::exists(mark), c.restarts);
    EXPECT_EQ(safe_rendering_in_use(), c.restarts) << "the restarted process inherits them";
    if (c.restarts) {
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
    }
  }
}

TEST(BlankWindowGuard, GivesUpRatherThanRestartingAgainWithTheSafeSettingsInUse) {
  ScopedEnv dmabuf{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
  ScopedEnv compositing{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"};
  test::StderrCapture err;
  AppHarness h;
  h.shell.window_exists = h.shell.window_visible = true;
  h.shell.views["app"] = {};
  check_first_paint(h.app);
  EXPECT_FALSE(quit_asked(h));
  EXPECT_TRUE(h.timers.empty());
  EXPECT_NE(err.text().find("even with the safe rendering settings; leaving it as it is"),
            std::string::npos);
}

TEST(BlankWindowGuard, WithoutADataFolderTheRestartStillRendersSafely) {
  UsualRendering usual;
  test::StderrCapture err;
  AppHarness h;
  h.data_folder = std::nullopt;
  h.shell.window_exists = h.shell.window_visible = true;
  h.shell.views["app"] = {};
  check_first_paint(h.app);
  EXPECT_TRUE(quit_asked(h));
  EXPECT_TRUE(safe_rendering_in_use());
  EXPECT_NE(err.text().find("(not remembered: no data folder)"), std::string::npos);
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
