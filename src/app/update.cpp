/*
 * Runs self-update on an UpdateState shared by background tasks started with effects.spawn and the
 * main thread; each change to it is made under its mutex, and the page hears of changes through
 * publish_update_state, posted to the main thread. A check goes check_task, take_release,
 * download, hold_package; an install goes apply_update, install_task, then restart_program on the
 * main thread. The checking flag and the downloading and applying phases keep a second check,
 * download or install from starting meanwhile. At start-up settle_installed_update handles a trial
 * or rollback, and watch_update_trial polls each second for the ready signal.
 */
#include "app/update.h"

#include <cstdio>

#include "app/app.h"
#include "app/page_events.h"
#include "app/windows.h"
#include "service/endpoints.h"
#include "service/identity.h"
#include "service/urls.h"
#include "update/release_key.h"
#include "update/restart.h"
#include "util/files.h"

namespace pelmor::app {
namespace {

std::string_view phase_text(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle: return "idle";
    case UpdatePhase::downloading: return "downloading";
    case UpdatePhase::ready: return "ready";
    case UpdatePhase::applying: return "applying";
  }
  // Reached only for a value outside the four enumerators.
  return "idle";
}

// Forgets the release being looked at, unless a downloaded one is held or being installed.
void reset(UpdateState& state) {
  std::lock_guard lock(state.mutex);
  // A held package stays offered: a later failed or empty check does not hide it.
  if (state.downloaded || state.phase == UpdatePhase::applying) return;
  state.phase = UpdatePhase::idle;
  state.version.reset();
  state.current_version.reset();
}

// A download that failed while an older package is held: the held package is still there to
// install, so the state says so again rather than staying on the failed download, which
// would also keep every later check from starting.
void back_to_held(UpdateState& state) {
  std::lock_guard lock(state.mutex);
  // With 1.2 held and a download of 1.3 failing, the phase goes back to ready and version to 1.2.
  if (!state.downloaded || state.phase != UpdatePhase::downloading) return;
  state.phase = UpdatePhase::ready;
  state.version = state.downloaded->release.version;
}

void publish_later(App& app) {
  app.post([&app] { publish_update_state(app, app_view); });
}

// Holds a downloaded package in place of an older one, whose file goes too unless an install
// is reading it right now.
void hold_package(UpdateState& state, const update::Release& release, const std::string& running,
                  std::shared_ptr<const update::DownloadedPackage> package) {
  std::shared_ptr<const update::DownloadedPackage> replaced;
  // Copied before the move, so the new path can still be compared afterwards.
  const auto fresh_file = package->file;
  {
    std::lock_guard lock(state.mutex);
    state.version = release.version;
    state.current_version = running;
    // While applying, the install task reads the old package, so its file is neither taken nor
    // removed.
    if (state.phase != UpdatePhase::applying) replaced = state.downloaded;
    state.downloaded = std::move(package);
    state.phase = UpdatePhase::ready;
  }
  // When the new download used the old path, removing it would delete the fresh package. Removal
  // runs outside the lock and ignores errors.
  if (replaced && replaced->file != fresh_file) {
    std::error_code ec;
    std::filesystem::remove(replaced->file, ec);
  }
}

// A newer release was found: download it unless it is the one already held. Returns the error
// to report, if any.
std::optional<std::string> take_release(App& app, const update::Release& release) {
  auto& state = app.update_state;
  const auto& running = app.updater->config().current_version;
  {
    std::lock_guard lock(state.mutex);
    // The same release already held is not downloaded again.
    if (state.phase == UpdatePhase::ready && state.version == release.version &&
        state.downloaded) {
      return std::nullopt;
    }
    // Set before the unlocked download, so the focus handler and other checks see a download under
    // way and stay off.
    state.phase = UpdatePhase::downloading;
    state.version = release.version;
    state.current_version = running;
  }
  auto package = app.updater->download(release);
  if (!package) {
    back_to_held(state);
    return package.error();
  }
  hold_package(state, release, running, std::move(*package));
  publish_later(app);
  return std::nullopt;
}

void check_task(App& app) {
  auto& state = app.update_state;
  {
    std::lock_guard lock(state.mutex);
    if (state.checking || state.phase == UpdatePhase::downloading ||
        state.phase == UpdatePhase::applying) {
      return;
    }
    state.checking = true;
  }
  std::optional<std::string> error;
  // The check yields an error, no newer release, or the release to take.
  if (auto found = app.updater->check(); !found) {
    error = found.error();
  } else if (!*found) {
    reset(state);
  } else {
    error = take_release(app, **found);
  }
  {
    std::lock_guard lock(state.mutex);
    // Set after every check, failed or not, so focus waits update_check_interval before another.
    state.checking = false;
    state.last_check = app.effects.now();
  }
  if (error) {
    // reset keeps a held package; the page is told of the state either way.
    reset(state);
    publish_later(app);
    std::fprintf(stderr, "pelmor updater: %s\n", error->c_str());
  }
}

void install_task(App& app, std::shared_ptr<const update::DownloadedPackage> package) {
  auto program = app.updater->install(*package);
  if (program) {
    // The restart runs on the main thread, where the shell's quit is called.
    app.post([&app, path = std::move(*program)] { restart_program(app, path); });
    return;
  }
  std::fprintf(stderr, "pelmor updater: install failed: %s\n", program.error().c_str());
  {
    std::lock_guard lock(app.update_state.mutex);
    // A failed install leaves the package offered again when one is still held.
    app.update_state.phase = app.update_state.downloaded ? UpdatePhase::ready : UpdatePhase::idle;
  }
  publish_later(app);
}

void watch_trial_step(App& app, update::InstallFolder folder, Clock::time_point until) {
  // Polled each second: a ready signal seen before the deadline confirms the new version.
  if (app.state.splash_ready_seen) {
    app.open_trial.set(std::nullopt);
    return update::confirm_update(folder);
  }
  // Past the deadline the version is not confirmed, which per the header brings the previous one
  // back at the next start.
  if (app.effects.now() >= until) {
    app.open_trial.set(std::nullopt);
    std::fprintf(stderr,
                 "pelmor updater: version %s did not become ready within %lld s of its first "
                 "start; the previous version comes back at the next start\n",
                 folder.version.c_str(), static_cast<long long>(update_trial_window.count()));
    return;
  }
  app.effects.after(std::chrono::seconds(1), [&app, folder = std::move(folder), until] {
    watch_trial_step(app, folder, until);
  });
}

}  // namespace

nlohmann::json published_update_state(UpdateState& state) {
  std::lock_guard lock(state.mutex);
  nlohmann::json published = {{"status", phase_text(state.phase)}};
  if (state.version) published["version"] = *state.version;
  if (state.current_version) published["currentVersion"] = *state.current_version;
  return published;
}

std::string update_state_script(const nlohmann::json& published) {
  const auto object =
      published.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return "(function(){var d=window.__PELMOR_DESKTOP__;if(!d)return;var s=" + object +
         ";d.update=s;window.dispatchEvent(new CustomEvent('" +
         std::string(page_event_name(PageEvent::desktop_update)) + "',{detail:s}));})()";
}

void publish_update_state(App& app, std::string_view label) {
  app.shell.eval_script(label, update_state_script(published_update_state(app.update_state)));
}

void start_update_check(App& app) {
  if (!app.updater) return;
  app.effects.spawn([&app] { check_task(app); });
}

void on_main_window_focused(App& app) {
  {
    std::lock_guard lock(app.update_state.mutex);
    const auto& state = app.update_state;
    if (state.checking || state.phase == UpdatePhase::downloading ||
        state.phase == UpdatePhase::applying) {
      return;
    }
    // Within the interval since the last check nothing starts.
    if (state.last_check && app.effects.now() - *state.last_check < update_check_interval) return;
  }
  start_update_check(app);
}

void apply_update(App& app) {
  std::shared_ptr<const update::DownloadedPackage> package;
  {
    std::lock_guard lock(app.update_state.mutex);
    // The phase is set under the lock before the task starts, so a second call in the meantime
    // returns here.
    if (app.update_state.phase == UpdatePhase::applying || !app.update_state.downloaded) return;
    app.update_state.phase = UpdatePhase::applying;
    package = app.update_state.downloaded;
  }
  // The page learns of "applying" before the install begins.
  publish_update_state(app, app_view);
  app.effects.spawn([&app, package = std::move(package)] { install_task(app, package); });
}


void restart_program(App& app, std::filesystem::path program) {
  app.restart_into.set(std::move(program));
  app.shell.quit();
}

void watch_update_trial(App& app, update::InstallFolder folder) {
  app.open_trial.set(folder);
  // The deadline is fixed once here; each step compares against it.
  watch_trial_step(app, std::move(folder), app.effects.now() + update_trial_window);
}

std::shared_ptr<const update::Updater> program_updater(App& app) {
  const auto data = app.effects.data_folder();
  if (!data) return nullptr;
  update::UpdaterConfig config;
  config.endpoint = std::string(service::strip_trailing_slashes(service::service_origin())) +
                    std::string(service::endpoints::release_manifest);
  config.public_key = std::string(update::release_public_key());
  config.current_version = std::string(service::version);
  config.executable = util::running_executable();
  config.downloads = *data / "updates";
  // Nothing downloaded in an earlier run is held in this one.
  std::error_code ec;
  // Errors are ignored; a missing folder is fine.
  std::filesystem::remove_all(config.downloads, ec);
  if (const auto folder = update::locate_install(config.executable, config.current_version)) {
    update::remove_unpack_leftovers(*folder);
  }
  return std::make_shared<const update::Updater>(std::move(config));
}

std::optional<update::InstallFolder> settle_installed_update(const std::vector<std::string>& args) {
  const auto folder = update::locate_install(util::running_executable(), service::version);
  if (!folder) return std::nullopt;
  std::string why;
  const auto after = update::check_after_update(*folder, why);
  if (!why.empty()) std::fprintf(stderr, "pelmor updater: %s\n", why.c_str());
  // The caller watches this first start with watch_update_trial.
  if (after == update::AfterUpdate::on_trial) return *folder;
  if (after == update::AfterUpdate::rolled_back) {
    // Flushed because exec_program replaces the process, and unwritten stdio buffers would be
    // lost.
    std::fflush(nullptr);
    const auto error = update::exec_program(update::launcher_path(*folder), args);
    // Reached only when the exec failed; this version then goes on running.
    std::fprintf(stderr, "pelmor updater: %s\n", error.c_str());
  }
  return std::nullopt;
}

}  // namespace pelmor::app
