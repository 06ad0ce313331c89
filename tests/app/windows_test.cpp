/*
 * Drives handle_window_event and focus_main_window against the harness's recording shell. A close
 * request hides the window to the tray and shows a hint once, which a marker file in the data
 * folder remembers across runs. Focus changes update state and open any pending path. Resize and
 * scale events size every view from the window's physical size. Each test builds its own
 * AppHarness, so recorded calls, notifications and state start empty.
 */
#include "app/windows.h"

#include <gtest/gtest.h>

#include "app_harness.h"
#include "support/env.h"
#include "util/files.h"

namespace pelmor::app {
namespace {

using shell::WindowEvent;
using test::AppHarness;

// The exact title and body of the tray hint notification, compared whole.
const std::pair<std::string, std::string> close_hint = {
    "Still in the tray", "Pelmor is running. Open it from the tray, or Quit to exit."};

// The first close hides the window, clears window_focused, notifies once and writes "1" to the
// marker. A second close in the same run and a close from a new harness that reads the same data
// folder both skip the hint, and the new run makes only the hide call.
TEST(CloseRequested, HidesTheWindowAndHintsOnceEver) {
  AppHarness h;
  h.shell.window_exists = true;
  h.shell.window_visible = true;

  handle_window_event(h.app, WindowEvent::close_requested);
  EXPECT_FALSE(h.shell.window_visible);
  EXPECT_FALSE(h.app.state.window_focused);
  EXPECT_EQ(h.shell.notifications, std::vector{close_hint});
  EXPECT_EQ(util::read_file(h.data / "close-to-tray-hinted"), "1");

  // Later in the same run, and in a later run that finds the marker.
  handle_window_event(h.app, WindowEvent::close_requested);
  AppHarness next_run;
  next_run.data_folder = h.data.path();
  handle_window_event(next_run.app, WindowEvent::close_requested);
  EXPECT_EQ(h.shell.notifications.size(), 1u);
  EXPECT_TRUE(next_run.shell.notifications.empty());
  EXPECT_EQ(next_run.shell.calls, std::vector<std::string>{"hide_window"});
}

// The marker cannot be written with no data folder or with a path under a regular file. Even then,
// two closes in one run notify only once, so the run keeps its own record of having hinted.
TEST(CloseRequested, HintsOncePerRunWhenTheMarkerCannotBeKept) {
  struct Case {
    const char* what;
    std::function<void(AppHarness&)> arrange;
  };
  const Case cases[] = {
      {"no data folder", [](AppHarness& h) { h.data_folder.reset(); }},
      {"a file where the folder should be",
       [](AppHarness& h) {
         ASSERT_TRUE(util::write_file_whole(h.data / "file", "x"));
         h.data_folder = h.data / "file" / "sub";
       }},
  };
  for (const auto& c : cases) {
    AppHarness h;
    c.arrange(h);
    handle_window_event(h.app, WindowEvent::close_requested);
    handle_window_event(h.app, WindowEvent::close_requested);
    EXPECT_EQ(h.shell.notifications, std::vector{close_hint}) << c.what;
  }
}

// Writing the marker creates any missing parent folders of the data folder.
TEST(CloseRequested, MarkerCreatesMissingFolders) {
  AppHarness h;
  h.data_folder = h.data / "a" / "com.pelmor.app";
  handle_window_event(h.app, WindowEvent::close_requested);
  EXPECT_EQ(util::read_file(h.data / "a" / "com.pelmor.app" / "close-to-tray-hinted"), "1");
}

// Losing focus only clears window_focused and makes no shell call. Gaining focus sets it, clears
// reply_waiting, and navigates the app view to the pending path joined to PELMOR_WEB_URL. That
// consumes the path, so the second focus below opens nothing more.
TEST(FocusEvents, FocusClearsReplyWaitingAndOpensThePendingPath) {
  test::ScopedEnv web_url("PELMOR_WEB_URL", "https://web.example");
  AppHarness h;
  h.shell.views["app"] = {};
  h.shell.views["app"].url = "https://web.example/dashboard";
  h.app.state.reply_waiting = true;
  h.app.state.pending_path.set("/chat/c1");

  handle_window_event(h.app, WindowEvent::unfocused);
  EXPECT_FALSE(h.app.state.window_focused);
  EXPECT_TRUE(h.shell.calls.empty());

  handle_window_event(h.app, WindowEvent::focused);
  EXPECT_TRUE(h.app.state.window_focused);
  EXPECT_FALSE(h.app.state.reply_waiting);
  EXPECT_EQ(h.app.state.pending_path.get(), std::nullopt);
  EXPECT_EQ(h.shell.calls,
            std::vector<std::string>{"navigate_view app https://web.example/chat/c1"});

  handle_window_event(h.app, WindowEvent::focused);
  EXPECT_EQ(h.shell.calls.size(), 1u) << "the pending path was opened twice";
}

// Both events divide the physical inner size by the scale for every view: 2560x1600 at 2.0 gives
// 1280x800, and 1500x1050 at 1.5 gives 1000x700. A missing size, a missing scale or a scale of 0
// leaves every view at width and height 0.
TEST(LayoutViews, SizesEveryViewToTheLogicalInnerSize) {
  struct Case {
    std::optional<shell::PhysicalSize> inner;
    std::optional<double> scale;
    double width, height;  // 0: left alone
  };
  const Case cases[] = {
      {shell::PhysicalSize{2560, 1600}, 2.0, 1280, 800},
      {shell::PhysicalSize{1500, 1050}, 1.5, 1000, 700},
      {std::nullopt, 1.0, 0, 0},
      {shell::PhysicalSize{1280, 800}, std::nullopt, 0, 0},
      {shell::PhysicalSize{1280, 800}, 0.0, 0, 0},
  };
  for (const auto event : {WindowEvent::resized, WindowEvent::scale_factor_changed}) {
    for (const auto& c : cases) {
      AppHarness h;
      h.shell.inner_size = c.inner;
      h.shell.scale = c.scale;
      for (const auto* label : {"app", "splash", "offline"}) h.shell.views[label] = {};
      handle_window_event(h.app, event);
      for (const auto& [label, view] : h.shell.views) {
        EXPECT_EQ(view.width, c.width) << label;
        EXPECT_EQ(view.height, c.height) << label;
      }
    }
  }
}

// reply_waiting clears whether or not a window exists. With a window the shell sees unminimize,
// show, focus and clear badge in that order, and without one it sees no call.
TEST(FocusMainWindow, BringsTheWindowForwardAndClearsReplyWaiting) {
  for (const bool window : {true, false}) {
    AppHarness h;
    h.shell.window_exists = window;
    h.app.state.reply_waiting = true;
    focus_main_window(h.app);
    EXPECT_FALSE(h.app.state.reply_waiting);
    const std::vector<std::string> expected =
        window ? std::vector<std::string>{"unminimize_window", "show_window", "focus_window",
                                          "clear_badge"}
               : std::vector<std::string>{};
    EXPECT_EQ(h.shell.calls, expected);
  }
}

}  // namespace
}  // namespace pelmor::app
