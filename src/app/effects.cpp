#include <thread>

#include "app/app.h"
#include "app/crash_hook.h"
#include "app/offline.h"
#include "app/startup_config.h"
#include "service/data_folder.h"
#include "util/threads.h"

namespace pelmor::app {
namespace {

// A timer or probe that cannot run would leave the window stuck on the splash or the offline
// page; the system is out of threads, and that is recorded like any other crash.
void start_or_fail(std::move_only_function<void()> task) {
  if (!util::start_thread(std::move(task))) fatal("a thread could not be started");
}

}  // namespace

Effects Effects::real() {
  Effects effects;
  // Every timer and probe is short and owns nothing the program waits for, so none is joined.
  effects.after = [](std::chrono::milliseconds delay, std::function<void()> task) {
    start_or_fail([delay, task = std::move(task)] {
      std::this_thread::sleep_for(delay);
      task();
    });
  };
  effects.spawn = [](std::function<void()> task) { start_or_fail(std::move(task)); };
  effects.probe = [](const std::string& api_base) { return probe_service(api_base); };
  effects.data_folder = [] { return service::app_data_folder(); };
  effects.resource_folder = [] { return app::resource_folder(); };
  return effects;
}

}  // namespace pelmor::app
