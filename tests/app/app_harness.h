// An App wired to the recording shell and to effects that wait for the test: timers and spawned
// tasks queue up instead of running, the clock moves only when the test moves it, and probes
// answer as the test says.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace pelmor::test {

class AppHarness {
 public:
  struct Timer {
    std::chrono::milliseconds delay;
    std::function<void()> task;
  };

  AppHarness() : app(shell, effects()) {
    clock = app::Clock::time_point{} + std::chrono::hours(1);
    app.web_url = "https://web.example";
    app.base_url = "https://web.example";
    app.api_base = "https://web.example/_api";
  }
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  // Runs the oldest queued timer; its delay is not waited for.
  void run_next_timer() {
    auto timer = std::move(timers.front());
    timers.erase(timers.begin());
    timer.task();
  }
  // Runs every spawned task, including those spawned meanwhile.
  void run_spawned() {
    while (!spawned.empty()) {
      auto task = std::move(spawned.front());
      spawned.erase(spawned.begin());
      task();
    }
  }

  inline static app::Clock::time_point clock;

  FakeShell shell;
  TempDir data;
  std::optional<std::filesystem::path> data_folder = data.path();
  std::optional<std::filesystem::path> resource_folder;  // none: remote mode
  std::vector<Timer> timers;
  std::vector<std::function<void()>> spawned;
  bool reachable = true;
  std::vector<std::string> probed;
  app::App app;

 private:
  app::Effects effects() {
    app::Effects e;
    e.after = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      timers.push_back({delay, std::move(task)});
    };
    e.spawn = [this](std::function<void()> task) { spawned.push_back(std::move(task)); };
    e.probe = [this](const std::string& api_base) {
      probed.push_back(api_base);
      return reachable;
    };
    e.data_folder = [this] { return data_folder; };
    e.resource_folder = [this] { return resource_folder; };
    e.now = [] { return clock; };
    return e;
  }
};

}  // namespace pelmor::test
