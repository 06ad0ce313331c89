// The real GTK shell ending its loop while the program's threads keep posting to it, as the
// connectivity monitor and the splash timers do at quit. Runs under Xvfb (see CMakeLists.txt).
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/app.h"
#include "app/offline.h"
#include "shell/gtk/run.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;

TEST(ShellQuit, ThreadsThatKeepPostingOutliveTheShell) {
  // One-shot probes, as the offline page's retry starts them: each answers at once on a thread
  // of its own and posts its result to the main thread.
  std::atomic<int> in_flight{0};
  app::Effects effects = app::Effects::real();
  effects.probe = [](const std::string&) { return true; };
  effects.spawn = [&in_flight, spawn = effects.spawn](std::function<void()> task) {
    ++in_flight;
    spawn([&in_flight, task = std::move(task)] {
      task();
      --in_flight;
    });
  };

  std::unique_ptr<app::App> app;
  std::atomic<bool> loop_ended{false}, stop{false};
  std::atomic<int> after_loop{0};
  std::thread poster;
  shell::gtk::RunCallbacks callbacks;
  callbacks.setup = [&](shell::Shell& shell) -> std::expected<void, std::string> {
    app = std::make_unique<app::App>(shell, effects);
    poster = std::thread([&] {
      while (!stop) {
        app::probe_now(*app);
        if (loop_ended) ++after_loop;
        std::this_thread::sleep_for(1ms);
      }
    });
    g_timeout_add(
        300, [](gpointer data) {
          static_cast<shell::Shell*>(data)->quit();
          return G_SOURCE_REMOVE;
        },
        &shell);
    return {};
  };
  char name[] = "shell_tests";
  char* argv[] = {name, nullptr};
  const auto status = shell::gtk::run(1, argv, std::move(callbacks));
  loop_ended = true;

  // The shell is gone now; the probes go on posting for a while.
  while (after_loop < 100) std::this_thread::sleep_for(1ms);
  stop = true;
  poster.join();
  while (in_flight > 0) std::this_thread::sleep_for(1ms);

  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace pelmor
