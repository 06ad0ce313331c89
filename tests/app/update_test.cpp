// The update state machine driven through the recording shell, with the real updater against a
// loopback release service (packages signed by the real minisign program).
#include "app/update.h"

#include <gtest/gtest.h>

#include "app/navigation.h"
#include "app/startup.h"
#include "app/windows.h"
#include "app_harness.h"
#include "support/release_fixture.h"
#include "support/skip.h"
#include "support/stderr_capture.h"

namespace pelmor::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AppHarness;
using test::TempDir;

// Each test gets a real updater that believes version 0.0.15 is installed, pointed at a loopback
// release service, with separate temp folders for keys, install, downloads and built packages.
// Because packages are signed by the minisign program, the whole fixture skips when it is absent.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes first so no key or service setup is attempted without the signing program.
    if (!test::have_minisign()) PELMOR_SKIP("minisign is not installed");
    key = test::make_signing_key(keys.path());
    // With 0.0.15 as the running version, publishing 0.0.15 offers nothing newer while 0.0.16 or
    // 0.0.17 counts as an update.
    h.app.updater = std::make_shared<const update::Updater>(update::UpdaterConfig{
        service.manifest_url(), key.public_text(), "0.0.15",
        test::make_installed(install.path(), "0.0.15", "old"), downloads.path()});
    shell::ViewSpec app_view;
    app_view.label = "app";
    // The app view must exist because published() reads scripts sent to "app". Calls are cleared
    // afterwards so tests see only calls made by the code under test.
    static_cast<void>(h.shell.add_view(app_view));
    h.shell.calls.clear();
  }

  // Builds a package zip for version, signs it with the fixture key and a release comment, and
  // publishes package and signature under this platform's key.
  void publish(const std::string& version) {
    const auto zip = packages.path() / ("p-" + version + ".zip");
    test::make_release_package(zip, version);
    service.publish(version, test::read_whole(zip),
                    test::sign_file(key, zip, test::release_comment(version)),
                    std::string(update::platform_key()));
  }

  // Runs the check task (and whatever it posts to the main thread) to its end.
  void check_now() {
    // The check runs as a spawned task whose result reaches app state only through a main-thread
    // post. Both queues are drained in that order, and skipping run_posted would leave the state
    // unchanged.
    start_update_check(h.app);
    h.run_spawned();
    h.shell.run_posted();
  }

  // The objects published to the app view so far, in order.
  std::vector<json> published() {
    // Walks every recorded script, keeps those sent to "app" that contain the state assignment,
    // and parses the JSON between "var s=" and ";d.update".
    std::vector<json> objects;
    for (const auto& [label, script] : h.shell.scripts) {
      // 6 is the length of "var s=". When it is absent, find returns npos, and npos + 6 wraps
      // around, which is the value the next line compares against.
      const auto start = script.find("var s=") + 6;
      if (label != "app" || start == std::string::npos + 6) continue;
      objects.push_back(json::parse(script.substr(start, script.find(";d.update") - start)));
    }
    return objects;
  }

  // Counts requests for a version's package so tests can prove it was fetched only once.
  std::size_t package_downloads(const std::string& version) {
    return service.requests_for("/desktop/pelmor-" + version + ".zip");
  }

  AppHarness h;
  TempDir keys, install, downloads, packages;
  test::SigningKey key;
  test::ReleaseService service;
};

// Expected state once 0.0.16 is downloaded and held; the keys are written in ascending order.
const json ready_16 = {{"currentVersion", "0.0.15"}, {"status", "ready"}, {"version", "0.0.16"}};

// Uses a separate harness set up by setup(), so the load handler comes from startup itself. That
// handler must emit exactly one script, carrying the idle state.
TEST_F(UpdateFlow, EveryPageLoadGetsTheStateIdleAtFirst) {
  AppHarness fresh;
  ASSERT_TRUE(setup(fresh.app));
  fresh.shell.scripts.clear();
  fresh.shell.views.at("app").options.on_load_finished();
  ASSERT_EQ(fresh.shell.scripts.size(), 1u);
  EXPECT_NE(fresh.shell.scripts[0].second.find("var s={\"status\":\"idle\"};"), std::string::npos);
}

TEST_F(UpdateFlow, ADownloadedReleaseIsPublishedReadyInKeyOrder) {
  publish("0.0.16");
  check_now();
  ASSERT_EQ(published(), (std::vector<json>{ready_16}));
  // The keys come out in ascending order, as the page reads them.
  EXPECT_NE(h.shell.scripts.back().second.find(
                R"({"currentVersion":"0.0.15","status":"ready","version":"0.0.16"})"),
            std::string::npos);
  // A page loaded afterwards sees the same.
  publish_update_state(h.app, "app");
  EXPECT_EQ(published().back(), ready_16);
}

// A check that finds only the running version publishes nothing. A broken manifest publishes idle
// and logs one line.
TEST_F(UpdateFlow, NothingNewerAndFailedChecks) {
  publish("0.0.15");
  check_now();
  EXPECT_TRUE(published().empty()) << "finding nothing publishes nothing";

  test::StderrCapture log;
  // A lone brace is truncated JSON, so reading the manifest fails.
  service.put("/desktop/latest.json", "{");
  h.clock += update_check_interval;
  check_now();
  EXPECT_EQ(published(), (std::vector<json>{json{{"status", "idle"}}}));
  EXPECT_EQ(log.text(), "pelmor updater: The release manifest is not readable.\n");
}

// The 1799 s step gives no check, even on repeated focus; one more second gives one. So focus
// checks only once update_check_interval has passed since the last check, or when none has run.
TEST_F(UpdateFlow, FocusChecksOnlyHalfAnHourAfterTheLastCheck) {
  publish("0.0.15");
  on_main_window_focused(h.app);  // no check has run yet
  ASSERT_EQ(h.spawned.size(), 1u);
  h.run_spawned();
  h.clock += std::chrono::seconds(1799);
  on_main_window_focused(h.app);
  on_main_window_focused(h.app);
  EXPECT_TRUE(h.spawned.empty());
  h.clock += std::chrono::seconds(1);
  // Focus reaches it through the window's own event.
  handle_window_event(h.app, shell::WindowEvent::focused);
  EXPECT_EQ(h.spawned.size(), 1u);
  h.run_spawned();

  // Not while a download or an install is under way.
  h.clock += update_check_interval;
  // The phase is set directly to mimic a busy updater. Focus then spawns nothing even though a
  // full interval has passed.
  for (const auto phase : {UpdatePhase::downloading, UpdatePhase::applying}) {
    h.app.update_state.phase = phase;
    on_main_window_focused(h.app);
    EXPECT_TRUE(h.spawned.empty());
  }
}

// A second check that finds the held version keeps the same downloaded package and phase ready. It
// adds no script and does not fetch the package again.
TEST_F(UpdateFlow, TheVersionAlreadyReadyChangesNothing) {
  publish("0.0.16");
  check_now();
  const auto held = h.app.update_state.downloaded;
  const auto scripts = h.shell.scripts.size();
  check_now();
  EXPECT_EQ(h.app.update_state.downloaded, held);
  EXPECT_EQ(h.app.update_state.phase, UpdatePhase::ready);
  EXPECT_EQ(h.shell.scripts.size(), scripts) << "nothing published";
  // Exactly one fetch of the 0.0.16 package across both checks.
  EXPECT_EQ(package_downloads("0.0.16"), 1u);

  // A newer release replaces the held one.
  publish("0.0.17");
  check_now();
  EXPECT_EQ(published().back()["version"], "0.0.17");
  EXPECT_NE(h.app.update_state.downloaded, held);
}

// Serving unsigned bytes for 0.0.17 makes its signature check fail. The published state stays the
// 0.0.16 ready state and that package still installs.
TEST_F(UpdateFlow, AFailedDownloadKeepsTheHeldPackageReady) {
  publish("0.0.16");
  check_now();
  publish("0.0.17");
  service.put("/desktop/pelmor-0.0.17.zip", "not the signed package");
  test::StderrCapture log;
  check_now();
  EXPECT_EQ(published().back(), ready_16);
  EXPECT_EQ(log.text(), "pelmor updater: The update's signature does not match it.\n");
  // The held package is still there to install.
  apply_update(h.app);
  h.run_spawned();
  h.shell.run_posted();
  // restart_into is set only after a successful install, and the current symlink now names the
  // 0.0.16 folder.
  EXPECT_TRUE(h.app.restart_into.get());
  EXPECT_EQ(fs::read_symlink(install.path() / "current"), "pelmor-0.0.16");
}

// Focus after a full interval still spawns a check, so a download that failed and finished leaves
// no phase that blocks checks.
TEST_F(UpdateFlow, AFinishedFailedDownloadDoesNotHoldUpTheNextCheck) {
  publish("0.0.16");
  check_now();
  publish("0.0.17");
  service.put("/desktop/pelmor-0.0.17.zip", "not the signed package");
  check_now();
  h.clock += update_check_interval;
  on_main_window_focused(h.app);
  EXPECT_EQ(h.spawned.size(), 1u);
}

// With no package held, both apply_update and the relaunch address do nothing: no task, no script,
// phase still idle. The relaunch URL is denied as a navigation either way.
TEST_F(UpdateFlow, RelaunchWithoutAPackageDoesNothing) {
  apply_update(h.app);
  EXPECT_EQ(app_navigation_policy(h.app, "pelmor://update/relaunch"), shell::Navigation::deny);
  EXPECT_TRUE(h.spawned.empty());
  EXPECT_TRUE(h.shell.scripts.empty());
  EXPECT_EQ(h.app.update_state.phase, UpdatePhase::idle);
}

// The first request sets phase applying, publishes it and spawns the install. The relaunch request
// then finds applying and spawns nothing.
TEST_F(UpdateFlow, RelaunchTwiceInstallsOnceAndRestartsTheNewVersion) {
  publish("0.0.16");
  check_now();
  h.shell.scripts.clear();
  apply_update(h.app);
  EXPECT_EQ(app_navigation_policy(h.app, "pelmor://update/relaunch"), shell::Navigation::deny);
  ASSERT_EQ(h.spawned.size(), 1u) << "the second request finds the phase applying";
  EXPECT_EQ(published(), (std::vector<json>{
                             {{"currentVersion", "0.0.15"}, {"status", "applying"}, {"version", "0.0.16"}}}));
  h.run_spawned();
  // The install task does not set restart_into itself; its posted callback does, then asks the
  // shell to quit.
  EXPECT_FALSE(h.app.restart_into.get()) << "the restart waits for the main thread";
  h.shell.run_posted();
  // The restart path keeps the current symlink under the resolved install root, so it runs
  // whatever version current names.
  EXPECT_EQ(h.app.restart_into.get(), fs::canonical(install.path()) / "current" / "bin" / "pelmor");
  EXPECT_EQ(h.shell.calls.back(), "quit");
  EXPECT_EQ(fs::read_symlink(install.path() / "current"), "pelmor-0.0.16");
}

// With the package and its unpacked copy gone, install fails with one logged line. The state
// returns to the 0.0.16 ready state, nothing restarts, and current still names 0.0.15.
TEST_F(UpdateFlow, AFailedInstallLogsAndReturnsToReady) {
  publish("0.0.16");
  check_now();
  // The download went missing after it was checked: the package file, or the version the
  // package was unpacked into as it arrived.
  for (const auto& entry : fs::directory_iterator(downloads.path())) fs::remove(entry.path());
  for (const auto& entry : fs::directory_iterator(install.path())) {
    if (entry.path().filename().string().starts_with(".unpack-")) fs::remove_all(entry.path());
  }
  test::StderrCapture log;
  apply_update(h.app);
  h.run_spawned();
  h.shell.run_posted();
  EXPECT_EQ(log.text(), "pelmor updater: install failed: The update package is damaged.\n");
  EXPECT_EQ(published().back(), ready_16);
  EXPECT_FALSE(h.app.restart_into.get());
  EXPECT_EQ(fs::read_symlink(install.path() / "current"), "pelmor-0.0.15");
}

}  // namespace
}  // namespace pelmor::app

namespace pelmor::app {
namespace {

// A Node script that runs the update script twice in fresh vm contexts. Without
// window.__PELMOR_DESKTOP__ it must dispatch nothing and add no property, or node exits 2. With
// the bridge it must dispatch exactly one pelmor:desktop-update event whose detail is the bridge's
// update object itself, or node exits 3. Then it prints that object as JSON.
constexpr std::string_view page_harness = R"js(
const vm = require("vm");
const script = require("fs").readFileSync(process.argv[2], "utf8");
class CustomEvent {
  constructor(type, init) { this.type = type; this.detail = init && init.detail; }
}
function load(withBridge) {
  const events = [];
  const window = { dispatchEvent(event) { events.push(event); } };
  if (withBridge) window.__PELMOR_DESKTOP__ = { update: { status: "idle" } };
  vm.runInNewContext(script, { window, CustomEvent });
  return { window, events };
}
const bare = load(false);
if (bare.events.length !== 0 || "__PELMOR_DESKTOP__" in bare.window) process.exit(2);
const page = load(true);
const update = page.window.__PELMOR_DESKTOP__.update;
if (page.events.length !== 1 || page.events[0].type !== "pelmor:desktop-update" ||
    page.events[0].detail !== update) process.exit(3);
process.stdout.write(JSON.stringify(update));
)js";

// The version holds a quote, a closing script tag and U+2028. The test passes only if the
// generated script embeds the state so that JavaScript reads it back equal to the input.
TEST(UpdateScript, SetsTheBridgePropertyAndEventOrLeavesAPageWithoutTheBridgeAlone) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) PELMOR_SKIP("node is not installed");
  const json published = {{"currentVersion", "0.0.15"},
                          {"status", "ready"},
                          {"version", "1.0.0 \"x\" </script> \u2028 end"}};
  test::TempDir dir;
  test::write_whole(dir / "page.js", page_harness);
  test::write_whole(dir / "script.js", update_state_script(published));
  // Paths are single-quoted for the shell, and stderr is merged so node's own errors appear in the
  // failure message.
  FILE* pipe = ::popen(("node '" + (dir / "page.js").string() + "' '" +
                        (dir / "script.js").string() + "' 2>&1")
                           .c_str(),
                       "r");
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose returns node's exit status, so exit code 2 or 3 from the harness fails here.
  ASSERT_EQ(::pclose(pipe), 0) << output;
  EXPECT_EQ(json::parse(output), published);
}

}  // namespace
}  // namespace pelmor::app

namespace pelmor::app {
namespace {

// A new version's first start: 0.0.15 updated to 0.0.16, which is now running.
class UpdateTrial : public ::testing::Test {
 protected:
  // Installs 0.0.16 over a 0.0.15 install with the real install_package, then locates the new
  // install through current/bin/pelmor. check_after_update must report on_trial, the state both
  // tests start from.
  void SetUp() override {
    const auto old_program = test::make_installed(install.path(), "0.0.15", "old");
    test::make_release_package(packages / "p16.zip", "0.0.16");
    ASSERT_TRUE(update::install_package(*update::locate_install(old_program, "0.0.15"),
                                        packages / "p16.zip", "0.0.16"));
    folder = *update::locate_install(install.path() / "current" / "bin" / "pelmor", "0.0.16");
    std::string why;
    ASSERT_EQ(update::check_after_update(folder, why), update::AfterUpdate::on_trial);
  }

  // The update-pending marker in the install root; while it exists the trial is unresolved.
  bool pending() const { return fs::exists(install.path() / "update-pending"); }

  AppHarness h;
  TempDir install, packages;
  update::InstallFolder folder;
};

// At 5 s without splash_ready_seen the marker stays and the timer runs again. Once the flag is
// set, the next tick removes the marker and schedules no further timer.
TEST_F(UpdateTrial, TheReadySignalKeepsTheNewVersion) {
  watch_update_trial(h.app, folder);
  h.clock += std::chrono::seconds(5);
  h.run_next_timer();
  EXPECT_TRUE(pending()) << "not ready yet";
  h.app.state.splash_ready_seen = true;
  h.run_next_timer();
  EXPECT_FALSE(pending());
  EXPECT_TRUE(h.timers.empty());
}

// Once update_trial_window passes without the ready flag, the watch logs, stops its timer and
// leaves the marker. The next check_after_update therefore rolls back.
TEST_F(UpdateTrial, NoReadySignalWithinTheWindowIsLoggedAndLeftForTheNextStart) {
  test::StderrCapture log;
  watch_update_trial(h.app, folder);
  h.clock += update_trial_window;
  h.run_next_timer();
  EXPECT_TRUE(h.timers.empty());
  EXPECT_TRUE(pending());
  EXPECT_EQ(log.text(),
            "pelmor updater: version 0.0.16 did not become ready within 60 s of its first start; "
            "the previous version comes back at the next start\n");
  std::string why;
  EXPECT_EQ(update::check_after_update(folder, why), update::AfterUpdate::rolled_back);
}

}  // namespace
}  // namespace pelmor::app
