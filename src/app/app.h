// The program's own state for one run: the desktop layer it drives, the process-wide flags of
// the window and its views, the addresses decided at start-up, and the few effects (timers,
// probes, folders) that tests replace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/update.h"
#include "gateway/gate.h"
#include "shell/shell.h"

namespace pelmor::app {

using Clock = std::chrono::steady_clock;

// A value behind its own mutex; each is held only for a read or a write.
template <typename T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Returns the value and leaves an empty one behind.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A shortcut the web application places in the tray menu.
struct TrayApp {
  std::string id;
  std::string name;
};

// One "Open at Login" check item: the menu that holds it and its id there.
struct CheckItemRef {
  shell::MenuId menu = 0;
  std::string id;
};

struct AppState {
  std::atomic<bool> reply_waiting{false};
  std::atomic<bool> window_focused{true};
  std::atomic<bool> splash_ready_seen{false};
  std::atomic<bool> splash_dismissed{false};
  std::atomic<bool> offline_shown{false};
  std::atomic<bool> close_hint_shown{false};
  // The blank-window guard's milestones of the app view.
  std::atomic<bool> app_view_shown{false};
  std::atomic<bool> app_view_loaded{false};
  std::atomic<bool> app_view_painted{false};
  std::atomic<bool> paint_watch_started{false};
  Guarded<std::optional<Clock::time_point>> app_view_on_screen_since;
  Guarded<std::optional<std::string>> pending_path;
  Guarded<std::optional<Clock::time_point>> last_notification_at;
  // When the splash page reached the screen; empty until it has.
  Guarded<std::optional<Clock::time_point>> splash_started_at;
  // At most 12, replaced as a whole by the page.
  Guarded<std::vector<TrayApp>> tray_apps;
  // Every "Open at Login" item ever made, so that all of them follow one toggle.
  Guarded<std::vector<CheckItemRef>> open_at_login_items;
  // The application menu, built once at start-up, and the tray's current menu.
  std::optional<shell::MenuId> app_menu;
  std::optional<shell::MenuId> tray_menu;
};

// What leaves the process or waits on the clock, so that logic can be tested without either.
struct Effects {
  // Runs `task` on a thread of its own after `delay`.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> after;
  // Runs `task` on a thread of its own now (one-shot probes, the monitor).
  std::function<void(std::function<void()> task)> spawn;
  // True when the service answers at the given API base URL.
  std::function<bool(const std::string& api_base)> probe;
  std::function<std::optional<std::filesystem::path>()> data_folder;
  // Where the program's read-only data lies; its "ui" folder decides the mode.
  std::function<std::optional<std::filesystem::path>()> resource_folder;
  Clock::time_point (*now)() = &Clock::now;

  // Real threads, the real clock, the real probe and the real data folder.
  static Effects real();
};

struct App {
  App(shell::Shell& s, Effects e) : shell(s), door(s.door()), effects(std::move(e)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Any thread: runs `task` on the main thread, or drops it once the shell's loop has ended.
  // Timers and probes post only through here; they may outlive the shell, never the door.
  void post(std::function<void()> task) const { door->post(std::move(task)); }

  shell::Shell& shell;  // main thread only
  const std::shared_ptr<shell::MainThreadDoor> door;
  Effects effects;
  AppState state;

  // Decided once at start-up.
  std::string web_url;   // resolve_web_url
  std::string base_url;  // the gate origin in local mode, else the web URL
  std::string api_base;  // api_base_url
  std::uint16_t loopback_port = 0;  // the sign-in listener's
  std::shared_ptr<gateway::GateState> gate;  // set in local mode

  UpdateState update_state;
  std::shared_ptr<const update::Updater> updater;  // none: the program does not update itself
  // The program to start once the event loop has ended, set by an installed update.
  Guarded<std::optional<std::filesystem::path>> restart_into;
  // The arguments it is started with; none: those this process was started with.
  Guarded<std::optional<std::vector<std::string>>> restart_args;
  // A new version's first start, while it has yet to become ready within its trial.
  Guarded<std::optional<update::InstallFolder>> open_trial;
};

}  // namespace pelmor::app
