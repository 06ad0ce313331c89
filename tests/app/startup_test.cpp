/*
 * Tests setup and on_second_instance through the fake shell's call log. The Setup fixture sets the
 * web and API URLs in the environment, so start-up takes remote mode unless a test adds a resource
 * folder. position() turns a recorded call into its index, so the order of the window, view, cover
 * and show calls can be compared. The tests also drive the callbacks that setup gives the views,
 * the loopback sign-in listener and the timers setup arms, and they check when the runner is
 * started.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/opened_urls.h"
#include "app_harness.h"
#include "runner/enrollment.h"
#include "support/env.h"
#include "support/http_client.h"
#include "util/files.h"

namespace pelmor::app {
namespace {

// Without a resource folder start-up takes remote mode.
class Setup : public ::testing::Test {
 protected:
  // The spaces around the value check that it is trimmed; the trailing slash is kept.
  test::ScopedEnv web{"PELMOR_WEB_URL", " https://web.example/ "};
  test::ScopedEnv api{"PELMOR_API_URL", "https://api.example/_api"};
  test::AppHarness h;

  std::ptrdiff_t position(const std::string& call) {
    const auto it = std::find(h.shell.calls.begin(), h.shell.calls.end(), call);
    EXPECT_NE(it, h.shell.calls.end()) << call;
    // A missing call records a failure and returns the log's size, which lies past every found
    // index.
    return it - h.shell.calls.begin();
  }
};

TEST_F(Setup, OpensTheWindowWithTheAppViewUnderTheSplashAndShowsItLast) {
  ASSERT_TRUE(setup(h.app));
  EXPECT_EQ(h.app.web_url, "https://web.example/");
  EXPECT_EQ(h.app.base_url, "https://web.example/");
  EXPECT_EQ(h.app.api_base, "https://api.example/_api");
  EXPECT_EQ(h.app.gate, nullptr);

  EXPECT_LT(position("create_window"), position("add_view app"));
  EXPECT_LT(position("add_view app"), position("add_view splash"));
  EXPECT_LT(position("add_view splash"), position("focus_view splash"));
  // The splash is focused before the window first shows.
  EXPECT_LT(position("focus_view splash"), position("show_window"));
  // The cover of the splash lies over both views before the window first shows.
  EXPECT_LT(position("add_view splash"), position("cover_views"));
  EXPECT_LT(position("cover_views"), position("show_window"));
  // The app view is hidden before the window first shows, and stays so until the hand-over.
  EXPECT_LT(position("hide_view app"), position("show_window"));
  EXPECT_FALSE(h.shell.views.at("app").visible);
  EXPECT_TRUE(h.shell.views.at("splash").visible);

  const auto& app_view = h.shell.views.at("app").options;
  EXPECT_EQ(app_view.url, "https://web.example/dashboard");
  // The user agent names the sign-in listener's port, and a token sent there is claimed.
  ASSERT_NE(h.app.loopback_port, 0);
  EXPECT_TRUE(app_view.user_agent.ends_with("PelmorDesktop/0.0.15 (loopback " +
                                            std::to_string(h.app.loopback_port) + "; linux)"));
  const std::string token = "0123456789abcdef0123456789ABCDEF";
  // A real HTTP request to the loopback listener hands the token over; the claim itself is posted
  // to the main thread.
  EXPECT_EQ(test::exchange(h.app.loopback_port, "GET /ok?token=" + token + " HTTP/1.1\r\n\r\n")
                .status,
            200);
  h.shell.run_posted();
  // The claim address keeps the web URL's trailing slash, hence the doubled slash.
  EXPECT_EQ(h.shell.views.at("app").url,
            "https://web.example//_api/auth/desktop/claim?token=" + token);
  EXPECT_TRUE(app_view.init_script.ends_with(
      "window.__PELMOR_DESKTOP__&&(window.__PELMOR_DESKTOP__.webOrigin="
      "\"https://web.example/\");"));
  // Remote mode carries no gate script.
  EXPECT_EQ(app_view.init_script.find("pelmor_gate"), std::string::npos);
  // The splash view starts empty, under its cover; its page comes after a delay.
  EXPECT_EQ(h.shell.views.at("splash").options.url, "");
  // The one-second timer is the splash page's delay.
  const auto page_timer = std::find_if(h.timers.begin(), h.timers.end(), [](const auto& timer) {
    return timer.delay == std::chrono::seconds(1);
  });
  ASSERT_NE(page_timer, h.timers.end());
  // Running the task posts the page load, which run_posted then applies.
  page_timer->task();
  h.shell.run_posted();
  EXPECT_EQ(h.shell.views.at("splash").url, shell::packaged_page_url("splash.html"));
  // The splash's first frame starts its minimum time on screen and takes the cover away.
  EXPECT_TRUE(h.shell.cover);
  h.shell.views.at("splash").options.on_first_paint();
  EXPECT_TRUE(h.app.state.splash_started_at.get());
  EXPECT_FALSE(h.shell.cover) << "the cover stays after the splash page painted";

  // The app view's handlers are the navigation rules: an internal address is denied and
  // another origin goes to the opener.
  EXPECT_EQ(app_view.on_navigation("pelmor://splash/ready"), shell::Navigation::deny);
  EXPECT_TRUE(h.app.state.splash_ready_seen);
  app_view.on_new_window("https://elsewhere.example/");
  EXPECT_EQ(h.shell.opened, std::vector<std::string>{"https://elsewhere.example/"});

  // The splash fallback is armed and the monitor scheduled.
  EXPECT_TRUE(std::any_of(h.timers.begin(), h.timers.end(), [](const auto& timer) {
    return timer.delay == std::chrono::seconds(14);
  }));
}

TEST_F(Setup, StartsTheRunnerBeforeTheWindowOnlyWhenATokenFileIsOnDisk) {
  struct Case {
    const char* name;
    std::function<void(test::AppHarness&)> arrange;
    bool starts;
  } cases[] = {
      {"no token file", [](test::AppHarness&) {}, false},
      {"no data folder", [](test::AppHarness& a) { a.data_folder.reset(); }, false},
      {"a folder by that name",
       [](test::AppHarness& a) { std::filesystem::create_directories(a.data / "runner-token"); },
       false},
      {"an empty token file",
       [](test::AppHarness& a) { ASSERT_TRUE(util::write_file_whole(a.data / "runner-token", "")); },
       true},
      {"a token file",
       [](test::AppHarness& a) { ASSERT_TRUE(util::write_file_whole(a.data / "runner-token", "t")); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The started flag is process-wide, so it is reset before each case.
    runner::runner_flags().started = false;
    test::AppHarness a;
    c.arrange(a);
    // Spawning is replaced by a marker in the call log, so its position relative to create_window
    // can be checked.
    a.app.effects.spawn = [&a](std::function<void()>) { a.shell.calls.push_back("spawn"); };
    ASSERT_TRUE(setup(a.app));
    const auto spawn = std::find(a.shell.calls.begin(), a.shell.calls.end(), "spawn");
    // Only a token file counts, even an empty one; a folder by that name or a missing data folder
    // does not.
    EXPECT_EQ(spawn != a.shell.calls.end(), c.starts);
    if (c.starts) {
      EXPECT_LT(spawn, std::find(a.shell.calls.begin(), a.shell.calls.end(), "create_window"));
    }
  }
}

TEST_F(Setup, ServesAnInstalledInterfaceFolderFromTheGate) {
  // HOME points at the temp folder and XDG_DATA_HOME is unset, so data-home lookups fall under
  // $HOME/.local/share inside it.
  test::ScopedEnv home("HOME", h.data.path().string());
  test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  h.resource_folder = h.data.path() / "share";
  // Both markers in the installed index make the folder count as an interface, so setup serves it
  // through a gate.
  ASSERT_TRUE(util::write_file_whole(*h.resource_folder / "ui" / "index.html",
                                     R"(<div id="root"></div><script src="/assets/a.js">)"));
  ASSERT_TRUE(setup(h.app));
  ASSERT_NE(h.app.gate, nullptr);
  // The base URL becomes the gate's loopback origin, while the web URL stays as set.
  EXPECT_TRUE(h.app.base_url.starts_with("http://127.0.0.1:"));
  const auto& app_view = h.shell.views.at("app").options;
  EXPECT_EQ(app_view.url, h.app.gate->origin + "/dashboard");
  // The gate script sits between the bridge and the web origin, which stays the web URL.
  EXPECT_NE(app_view.init_script.find(h.app.gate->secret), std::string::npos);
  EXPECT_TRUE(app_view.init_script.ends_with("webOrigin=\"https://web.example/\");"));
}

TEST_F(Setup, FailsWhenTheDesktopCannotAddAView) {
  h.shell.fail_add_view = true;
  EXPECT_FALSE(setup(h.app));
  EXPECT_FALSE(h.shell.window_visible);
}

TEST(SecondInstance, HandsASinglePelmorArgumentOverAsAnOpenedUrlAndBringsTheWindowBack) {
  struct Case {
    std::vector<std::string> args;
    bool ready;
  };
  // The scheme is matched regardless of case. Extra arguments, another scheme, or bytes that are
  // not valid UTF-8 keep the argument from being handed over.
  const Case cases[] = {
      {{"pelmor", "pelmor://splash/ready"}, true},
      {{"pelmor", "PELMOR://splash/ready"}, true},
      {{"pelmor", "pelmor://splash/ready", "extra"}, false},
      {{"pelmor", "https://web.example/splash/ready"}, false},
      {{"pelmor", "pelmor://splash/ready\xff"}, false},
      {{"pelmor"}, false},
  };
  for (const auto& c : cases) {
    test::AppHarness h;
    h.shell.window_exists = true;
    h.shell.links = std::make_unique<shell::DeepLinks>(
        std::vector<std::string>{"pelmor"}, [] { return std::expected<void, std::string>(); });
    h.shell.links->on_open_urls(
        [&h](const std::string& payload) { handle_opened_urls(h.app, payload); });
    on_second_instance(h.app, c.args, "/");
    EXPECT_EQ(h.app.state.splash_ready_seen, c.ready) << c.args.back();
    // Every case brings the window back, whether or not a link was handed over.
    EXPECT_NE(std::find(h.shell.calls.begin(), h.shell.calls.end(), "focus_window"),
              h.shell.calls.end());
  }
}

}  // namespace
}  // namespace pelmor::app
