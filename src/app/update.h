// The program's side of self-update: the update state it shares between the check task, the
// focus handler, the page's relaunch request and the install task, and its publication to the
// web application as the bridge's `update` property and the "pelmor:desktop-update" event.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/install_folder.h"
#include "update/updater.h"

namespace pelmor::app {

struct App;

enum class UpdatePhase { idle, downloading, ready, applying };

struct UpdateState {
  std::mutex mutex;
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<std::string> version;
  std::optional<std::string> current_version;
  std::optional<std::chrono::steady_clock::time_point> last_check;
  std::shared_ptr<const update::DownloadedPackage> downloaded;
  bool checking = false;
};

// Checks run at start-up and then only when the window gains focus this long after the last.
inline constexpr std::chrono::seconds update_check_interval{1800};

// {"currentVersion", "status", "version"}, each version only when known.
nlohmann::json published_update_state(UpdateState& state);

// The script that hands `published` to a page that has the bridge, and does nothing in one
// that has not.
std::string update_state_script(const nlohmann::json& published);

// Main thread: evaluates the publishing script in the view `label` (nothing when it is missing).
void publish_update_state(App& app, std::string_view label);

// Starts the check task and returns at once; it does nothing while a check, a download or an
// install is under way, or without an updater.
void start_update_check(App& app);

// Main thread, each time window `main` gains focus.
void on_main_window_focused(App& app);

// The page asked to install the downloaded update and restart; nothing happens without one, or
// while one is being installed.
void apply_update(App& app);

// Main thread: ends the event loop, after which the program starts `program` in its place with
// the same arguments.
void restart_program(App& app, std::filesystem::path program);

// A newly installed version gets this long after its first start to reach its ready signal.
inline constexpr std::chrono::seconds update_trial_window{60};

// The updater of the running program, from the build settings; none without a data folder to
// download into.
std::shared_ptr<const update::Updater> program_updater(App& app);

// Runs first at every start, before the desktop layer. When this version was installed by an
// update and already had its one start without becoming ready, the previous version becomes
// current again and replaces this process (started with `args`). Returns the install folder
// when this start is a new version's first. A launch while that first start still runs is no
// start of its own: it leaves the trial alone and goes on to hand over to the running one.
std::optional<update::InstallFolder> settle_installed_update(const std::vector<std::string>& args);

// This is the first start of a newly installed version: keep it once the web application says
// it is ready; otherwise say so, and the next start goes back to the previous version.
void watch_update_trial(App& app, update::InstallFolder folder);

}  // namespace pelmor::app
