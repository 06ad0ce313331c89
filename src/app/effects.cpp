#include <thread>

#include "app/app.h"
#include "app/startup_config.h"
#include "app/offline.h"
#include "service/data_folder.h"

namespace pelmor::app {

Effects Effects::real() {
  Effects effects;
  // Every timer and probe is short and owns nothing the program waits for, so none is joined.
  effects.after = [](std::chrono::milliseconds delay, std::function<void()> task) {
    std::thread([delay, task = std::move(task)] {
      std::this_thread::sleep_for(delay);
      task();
    }).detach();
  };
  effects.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  effects.probe = [](const std::string& api_base) { return probe_service(api_base); };
  effects.data_folder = [] { return service::app_data_folder(); };
  effects.resource_folder = [] { return app::resource_folder(); };
  return effects;
}

}  // namespace pelmor::app
