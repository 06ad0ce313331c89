/*
 * Connects the runner to the program. start_runner hands runner::start_runner a callback that
 * builds the runner's context and spawns the runner client with it. enroll_runner saves a token
 * before it starts the runner, and stop_builds stops builds and resets the tray tooltip.
 */
#include "app/runner.h"

#include "engine/build_state.h"
#include "runner/client.h"
#include "runner/enrollment.h"
#include "service/urls.h"

namespace pelmor::app {

void start_runner(App& app) {
  runner::start_runner(runner::runner_flags(), [&app] {
    runner::RunnerContext context;
    context.data_folder = app.effects.data_folder;
    context.api_base = [] { return service::api_base_url(); };
    // The runner reports through this callback, and the tooltip change is posted to the shell.
    context.set_tooltip = [&app](std::string text) {
      app.shell.post([&app, text = std::move(text)] { app.shell.set_tray_tooltip(text); });
    };
    context.build_busy = [] { return engine::build_busy(); };
    app.effects.spawn([context = std::move(context)] { runner::run_runner_client(context); });
  });
}

std::expected<void, std::string> enroll_runner(App& app, std::string_view token) {
  if (auto saved = runner::save_runner_token(app.effects.data_folder(), token); !saved) {
    return saved;
  }
  start_runner(app);
  return {};
}

void stop_builds(App& app) {
  runner::stop_all_builds();
  app.shell.set_tray_tooltip("Pelmor");
}

}  // namespace pelmor::app
