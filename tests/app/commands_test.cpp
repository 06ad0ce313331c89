#include "app/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/build_state.h"
#include "runner/enrollment.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace pelmor::app {
namespace {

constexpr const char* gate_page = "http://127.0.0.1:43817/dashboard";
constexpr const char* denied = "error: This page can't use the desktop.";

// The program with its commands installed on a recording shell. Timers and threads do nothing,
// so a command that starts one finishes inside the call.
struct Harness {
  Harness() : app(shell, quiet_effects()) {
    install_commands(app);
    runner::runner_flags().started = false;
  }

  Effects quiet_effects() {
    Effects effects;
    effects.after = [](std::chrono::milliseconds, std::function<void()>) {};
    effects.spawn = [this](std::function<void()>) { ++spawned; };
    effects.probe = [](const std::string&) { return true; };
    effects.data_folder = [this] { return data_folder; };
    return effects;
  }

  // Calls a command as page script would and returns how its promise settled: "ok: <json>",
  // "error: <sentence>", or "unsettled" while it waits (the folder dialog).
  std::string invoke(const std::string& command, const std::string& args = "{}",
                     const std::string& view = "app", const std::string& url = gate_page) {
    *outcome = "unsettled";
    shell.invoke_handler(
        shell::Invocation{view, url, command, args},
        [result = outcome, count = settled](std::expected<std::string, std::string> reply) {
          ++*count;
          *result = reply ? "ok: " + *reply : "error: " + reply.error();
        });
    return *outcome;
  }

  bool called(const std::string& what) const {
    return std::find(shell.calls.begin(), shell.calls.end(), what) != shell.calls.end();
  }

  test::TempDir data;
  std::optional<std::filesystem::path> data_folder = data / "com.pelmor.app";
  int spawned = 0;
  test::FakeShell shell;
  App app;
  std::shared_ptr<std::string> outcome = std::make_shared<std::string>();
  std::shared_ptr<int> settled = std::make_shared<int>(0);
};

std::string json_text(const std::string& text) { return nlohmann::json(text).dump(); }

TEST(CommandAccess, OnlyTheProgramsPagesInItsViewsReachTheCommands) {
  const std::string packaged_splash = shell::packaged_page_url("splash.html");
  const std::string packaged_offline = shell::packaged_page_url("offline.html");
  struct Case {
    std::string view, url;
    bool program_allowed;  // startup_ready
    bool window_allowed;   // window_minimize
  };
  const Case cases[] = {
      {"app", gate_page, true, true},
      {"app", "http://127.0.0.1/dashboard", true, true},
      {"app", "http://127.0.0.1:5173/chat/1?x=1#top", true, true},
      {"app", "http://localhost:3000/dashboard", true, true},
      {"splash", packaged_splash, true, true},
      {"app", packaged_splash, true, true},
      {"app", "http://localhost:3001/dashboard", false, false},
      {"app", "http://localhost/dashboard", false, false},
      {"app", "http://localhost:68536/", false, false},  // wraps to 3000 as a 16-bit number
      {"app", "http://127.0.0.1:80@evil.example/", false, false},
      {"app", "http://localhost:3000@evil.example/", false, false},
      {"app", "http://evil.example@127.0.0.1:4000/", false, false},
      {"app", "http://127.0.0.1.evil.example/", false, false},
      {"app", "http://127.0.0.1:4000.evil.example/", false, false},
      {"app", "http://localhost:3000.evil.example/", false, false},
      {"app", "http://127.0.0.1%2eevil.example/", false, false},
      {"app", "https://127.0.0.1:4000/", false, false},
      {"app", "https://pelmor.app/dashboard", false, false},
      {"app", "http://[::1]:4000/", false, false},
      {"app", "file:///home/u/page.html", false, false},
      {"app", "pelmor-app://elsewhere/splash.html", false, false},
      {"app", "", false, false},
      {"offline", packaged_offline, false, true},
      {"offline", gate_page, false, false},
      {"offline", "https://pelmor.app/", false, false},
      {"settings", packaged_splash, false, false},
      {"", gate_page, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view + " " + c.url);
    Harness h;
    const auto ready = h.invoke("startup_ready", "{}", c.view, c.url);
    EXPECT_EQ(ready, c.program_allowed ? "ok: null" : denied);
    EXPECT_EQ(h.app.state.splash_ready_seen.load(), c.program_allowed);

    const auto minimize = h.invoke("window_minimize", "{}", c.view, c.url);
    EXPECT_EQ(minimize, c.window_allowed ? "ok: null" : denied);
    EXPECT_EQ(h.called("minimize_window"), c.window_allowed);
  }
}

TEST(CommandAccess, UnknownNamesAreRefusedWithoutSayingSoToStrangers) {
  Harness h;
  EXPECT_EQ(h.invoke("delete_everything"), "error: There is no such command.");
  EXPECT_EQ(h.invoke("delete_everything", "{}", "app", "https://evil.example/"), denied);
  EXPECT_EQ(h.invoke(""), "error: There is no such command.");
}

TEST(CommandArguments, BadArgumentsAreRefusedBeforeTheCommandRuns) {
  const std::string deep_array = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string huge = R"({"x":")" + std::string(2 << 20, 'a') + R"("})";
  struct Case {
    std::string command, args, error;
  };
  const Case cases[] = {
      {"notify_os", R"({"title":"T"})", "Invalid arguments for notify_os: missing `body`."},
      {"notify_os", R"({"title":1,"body":"b"})",
       "Invalid arguments for notify_os: `title` must be text."},
      {"notify_os", R"({"title":"t","body":"b","kind":5})",
       "Invalid arguments for notify_os: `kind` must be text or null."},
      {"notify_os", R"({"title":"t","body":"b","force":"yes"})",
       "Invalid arguments for notify_os: `force` must be true, false or null."},
      {"runner_enroll", R"({"token":null})",
       "Invalid arguments for runner_enroll: `token` must be text."},
      {"reveal_build_folder", R"(["/tmp"])",
       "Invalid arguments for reveal_build_folder: expected an object."},
      {"reveal_build_folder", R"("/tmp")",
       "Invalid arguments for reveal_build_folder: expected an object."},
      {"set_tray_apps", R"({"apps":[{"id":"a"}]})",
       "Invalid arguments for set_tray_apps: `apps` must be a list of apps, each with a text "
       "`id` and `name`."},
      {"set_tray_apps", R"({"apps":[{"id":"a","name":"A"},{"id":7,"name":"B"}]})",
       "Invalid arguments for set_tray_apps: `apps` must be a list of apps, each with a text "
       "`id` and `name`."},
      {"set_tray_apps", R"({"apps":{"id":"a","name":"A"}})",
       "Invalid arguments for set_tray_apps: `apps` must be a list of apps, each with a text "
       "`id` and `name`."},
      {"startup_ready", "{", "Invalid arguments for startup_ready: the text is not valid JSON."},
      {"startup_ready", "{} {}",
       "Invalid arguments for startup_ready: the text is not valid JSON."},
      {"startup_ready", R"({"x":"\ud800"})",
       "Invalid arguments for startup_ready: the text is not valid JSON."},
      {"startup_ready", "{\"x\":\"\xC3\x28\"}",
       "Invalid arguments for startup_ready: the text is not valid UTF-8."},
      {"startup_ready", R"({"x":)" + deep_array + "}",
       "Invalid arguments for startup_ready: the text is nested too deeply."},
      {"startup_ready", std::string(1'000'000, '{'),
       "Invalid arguments for startup_ready: the text is nested too deeply."},
      {"startup_ready", huge, "Invalid arguments for startup_ready: the text is too large."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.substr(0, 80));
    Harness h;
    EXPECT_EQ(h.invoke(c.command, c.args), "error: " + c.error);
    EXPECT_FALSE(h.app.state.splash_ready_seen);
    EXPECT_TRUE(h.shell.opened.empty());
  }
}

TEST(CommandArguments, OptionalAndUnknownKeysAreAccepted) {
  struct Case {
    std::string command, args;
  };
  const Case cases[] = {
      {"notify_os", R"({"title":"t","body":"b","kind":null,"path":null,"force":null})"},
      {"notify_os", R"({"title":"t","body":"b","extra":[1,{"y":2}]})"},
      {"set_tray_apps", R"({"apps":[]})"},
      {"set_tray_apps", R"({"apps":[{"id":"a","name":"A","icon":"x.png"}]})"},
      {"runner_enroll", R"({"token":""})"},
      // Brackets inside strings are text, not nesting.
      {"startup_ready", R"({"note":")" + std::string(5'000, '[') + R"("})"},
      {"startup_ready", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.substr(0, 80));
    Harness h;
    EXPECT_EQ(h.invoke(c.command, c.args), "ok: null");
  }
}

TEST(RunnerCommands, EnrollSavesTheTokenAndStartsOneRunner) {
  Harness h;
  const auto before = runner::runner_flags().generation.load();
  EXPECT_EQ(h.invoke("runner_enroll", R"({"token":"  t1 \n"})"), "ok: null");
  EXPECT_EQ(util::read_file(*h.data_folder / "runner-token"), "t1");
  EXPECT_EQ(h.invoke("runner_enroll", R"({"token":"t2"})"), "ok: null");
  EXPECT_EQ(util::read_file(*h.data_folder / "runner-token"), "t2");
  EXPECT_EQ(h.spawned, 1);
  EXPECT_EQ(runner::runner_flags().generation.load(), before + 2);

  // A folder that cannot be made: the sentence, nothing started and nothing bumped.
  ASSERT_TRUE(util::write_file_whole(h.data / "file", "x"));
  h.data_folder = h.data / "file" / "app";
  EXPECT_EQ(h.invoke("runner_enroll", R"({"token":"t3"})"), "error: Couldn't save this computer.");
  h.data_folder.reset();
  EXPECT_EQ(h.invoke("runner_enroll", R"({"token":"t3"})"), "error: Couldn't save this computer.");
  EXPECT_EQ(runner::runner_flags().generation.load(), before + 2);
}

TEST(RunnerCommands, StopAndStatusFollowTheBuilds) {
  Harness h;
  static_cast<void>(engine::take_stop_request());
  EXPECT_EQ(h.invoke("runner_status"), "ok: false");
  EXPECT_EQ(h.invoke("runner_stop"), "ok: null");
  EXPECT_TRUE(engine::take_stop_request());
  EXPECT_TRUE(h.called("set_tray_tooltip Pelmor"));
  {
    engine::BuildActivity build;
    EXPECT_EQ(h.invoke("runner_status"), "ok: true");
  }
  EXPECT_EQ(h.invoke("runner_status"), "ok: false");
  // The token is neither deleted nor needed.
  EXPECT_EQ(h.spawned, 0);
}

TEST(CommandResults, CommandsWithoutTheirFeatureYetAnswerNeutrally) {
  Harness h;
  EXPECT_EQ(h.invoke("relaunch_to_update"), "ok: null");
  EXPECT_EQ(h.invoke("open_app_menu"), "ok: null");
  const auto name = h.invoke("computer_name");
  ASSERT_TRUE(name.starts_with("ok: \"")) << name;
  EXPECT_GT(name.size(), std::string("ok: \"\"").size());
}

TEST(WindowCommands, TitleBarActionsReachTheWindow) {
  Harness h;
  EXPECT_EQ(h.invoke("window_is_maximized"), "ok: false");
  EXPECT_EQ(h.invoke("window_toggle_maximize"), "ok: null");
  EXPECT_EQ(h.invoke("window_is_maximized"), "ok: true");
  EXPECT_EQ(h.invoke("window_start_drag"), "ok: null");
  EXPECT_TRUE(h.called("start_window_drag"));
  h.shell.window_exists = h.shell.window_visible = true;
  EXPECT_EQ(h.invoke("window_close"), "ok: null");
  EXPECT_FALSE(h.shell.window_visible);
  EXPECT_FALSE(h.called("quit"));
}

class RevealBuildFolder : public ::testing::Test {
 protected:
  std::string reveal(const std::string& path) {
    return h.invoke("reveal_build_folder", nlohmann::json{{"path", path}}.dump());
  }
  test::TempDir dir;
  Harness h;
};

TEST_F(RevealBuildFolder, OpensAnExistingFolderAsAFileUri) {
  const auto folder = dir / "My Project #1";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(reveal(folder.string()), "ok: null");
  ASSERT_EQ(h.shell.opened.size(), 1u);
  EXPECT_EQ(h.shell.opened[0], "file://" + dir.path().string() + "/My%20Project%20%231");
}

TEST_F(RevealBuildFolder, ReportsAnOpenerThatFails) {
  h.shell.opener_succeeds = false;
  EXPECT_EQ(reveal(dir.path().string()), "error: Couldn't open that folder.");
}

TEST_F(RevealBuildFolder, RefusesWhatIsNotAnExistingFolder) {
  ASSERT_TRUE(util::write_file_whole(dir / "notes.txt", "x"));
  const std::string paths[] = {
      "",
      (dir / "notes.txt").string(),
      (dir / "gone").string(),
      // The system would see only the part before the NUL, an existing folder.
      dir.path().string() + std::string(1, '\0') + "/elsewhere",
  };
  for (const auto& path : paths) {
    EXPECT_EQ(reveal(path), "error: That folder isn't available.") << path;
  }
  EXPECT_TRUE(h.shell.opened.empty());
}

TEST(PickBuildFolder, AnswersWhenTheDialogCloses) {
  struct Case {
    std::optional<std::string> chosen;
    std::string result;
  };
  const Case cases[] = {
      {"/home/u/My Project ", "ok: " + json_text("/home/u/My Project ")},
      {std::nullopt, "ok: null"},
      {" \t", "ok: null"},
      {"", "ok: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen.value_or("(cancelled)"));
    Harness h;
    EXPECT_EQ(h.invoke("pick_build_folder"), "unsettled");
    ASSERT_TRUE(h.shell.pending_folder_pick);
    h.shell.pending_folder_pick(c.chosen);
    EXPECT_EQ(*h.outcome, c.result);
    EXPECT_EQ(*h.settled, 1);
  }
}

}  // namespace
}  // namespace pelmor::app
