#include "app/startup.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/bridge_script.h"
#include "app/commands.h"
#include "app/crash_hook.h"
#include "app/navigation.h"
#include "app/offline.h"
#include "app/opened_urls.h"
#include "app/runner.h"
#include "app/splash.h"
#include "app/startup_config.h"
#include "app/update.h"
#include "app/url_checks.h"
#include "app/windows.h"
#include "gateway/gate.h"
#include "runner/enrollment.h"
#include "service/urls.h"
#include "util/text.h"

namespace pelmor::app {
namespace {

// The logical size every view starts with; layout_views fits them to the window afterwards.
constexpr double initial_width = 1280, initial_height = 800;

// Chooses where the app view loads from, once per run: local mode when the interface files
// lie beside the program and the gate runs, else remote mode from the web URL.
void choose_mode(App& app) {
  app.base_url = app.web_url;
  const auto resources = app.effects.resource_folder();
  if (!resources || !has_spa(*resources / "ui")) {
    std::fputs("pelmor ui: no SPA at $RESOURCE/ui (release) or ui/dist (debug bundled)\n", stderr);
    return;
  }
  app.gate = gateway::start_gate(*resources / "ui", app.web_url);
  if (app.gate) app.base_url = app.gate->origin;
}

shell::ViewSpec app_view_spec(App& app, std::string url) {
  shell::ViewSpec options;
  options.label = std::string(app_view);
  options.url = std::move(url);
  // The sign-in listener's port goes here once sign-in exists; until then it is 0.
  options.user_agent = app_user_agent(0);
  options.init_script = compose_init_script(
      bridge_script(), app.gate ? gateway::gate_script(app.gate->secret) : "", app.web_url);
  options.on_navigation = [&app](const std::string& target) {
    return app_navigation_policy(app, target);
  };
  options.on_new_window = [&app](const std::string& target) { new_window_policy(app, target); };
  options.on_load_finished = [&app] { publish_update_state(app, app_view); };
  options.width = initial_width;
  options.height = initial_height;
  return options;
}

shell::ViewSpec splash_view_spec(App& app) {
  shell::ViewSpec options;
  options.label = std::string(splash_view);
  // The page comes later (start_splash_page); the cover shows its look until then.
  options.on_first_paint = [&app] { on_splash_painted(app); };
  options.width = initial_width;
  options.height = initial_height;
  return options;
}

}  // namespace

std::expected<void, std::string> setup(App& app) {
  install_commands(app);

  // With a token on disk the computer is already a build runner: the session starts before
  // the window exists.
  if (runner::has_runner_token(app.effects.data_folder())) start_runner(app);

  app.web_url = resolve_web_url();
  app.api_base = service::api_base_url();
  choose_mode(app);

  auto start = start_url(app.base_url);
  if (!start) fatal(start.error());

  if (auto created = app.shell.create_window(main_window_spec()); !created) return created;
  if (auto added = app.shell.add_view(app_view_spec(app, std::move(*start))); !added) {
    return added;
  }
  // The app view stays hidden until the hand-over: a view shows nothing of its own before its
  // first frame, so the splash alone could not keep a half-started application out of sight
  // while the splash page itself has not painted yet.
  app.shell.hide_view(app_view);
  if (auto added = app.shell.add_view(splash_view_spec(app)); !added) return added;
  // Until the splash page paints, GTK draws its look itself: the window's first frame needs no
  // web process, and neither view shows through before the page takes over.
  app.shell.cover_views(splash_cover());
  app.shell.focus_view(splash_view);
  layout_views(app);
  app.shell.on_window_event([&app](shell::WindowEvent event) { handle_window_event(app, event); });

  if (auto shown = app.shell.show_window(); !shown) return shown;
  layout_views(app);

  start_splash_page(app);
  start_splash_fallback(app);
  start_connectivity_monitor(app);
  start_update_check(app);
  return {};
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  // A single pelmor:// argument is a deep link: it arrives as an opened URL first.
  if (args.size() == 2 && util::is_valid_utf8(args[1])) {
    if (const auto url = parse_url(args[1]); url && util::iequals_ascii(url->scheme(), "pelmor")) {
      handle_opened_urls(app, nlohmann::json::array({args[1]}).dump());
    }
  }
  focus_main_window(app);
  // Sign-in tokens among the arguments are claimed once sign-in exists.
}

}  // namespace pelmor::app
