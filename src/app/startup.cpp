#include "app/startup.h"

#include <cstdio>

#include "app/blank_window.h"
#include "app/bridge_script.h"
#include "app/commands.h"
#include "app/crash_hook.h"
#include "app/menu.h"
#include "app/navigation.h"
#include "app/offline.h"
#include "app/opened_urls.h"
#include "app/runner.h"
#include "app/sign_in.h"
#include "app/splash.h"
#include "app/startup_config.h"
#include "app/tray.h"
#include "app/update.h"
#include "app/url_checks.h"
#include "app/windows.h"
#include "gateway/gate.h"
#include "runner/enrollment.h"
#include "service/urls.h"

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
  options.user_agent = app_user_agent(app.loopback_port);
  options.init_script = compose_init_script(
      bridge_script(), app.gate ? gateway::gate_script(app.gate->secret) : "", app.web_url);
  options.on_navigation = [&app](const std::string& target) {
    return app_navigation_policy(app, target);
  };
  options.on_new_window = [&app](const std::string& target) { new_window_policy(app, target); };
  options.on_load_finished = [&app] {
    publish_update_state(app, app_view);
    note_app_view_loaded(app);
  };
  options.on_first_paint = [&app] { note_app_view_painted(app); };
  options.width = initial_width;
  options.height = initial_height;
  return options;
}

// Registers the scheme with the desktop, listens for links of later launches, and completes the
// sign-in of a link the program was started with: a cold start from a link must not lose it.
std::expected<void, std::string> connect_deep_links(App& app) {
  auto* links = app.shell.deep_links();
  if (!links) return {};
  if (auto registered = links->register_scheme(); !registered) {
    return std::unexpected("the pelmor scheme could not be registered: " + registered.error());
  }
  links->on_open_urls([&app](const std::string& payload) { handle_opened_urls(app, payload); });
  for (const auto& text : links->start_urls()) complete_sign_in_from(app, app.web_url, text);
  return {};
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
  if (auto built = build_app_menu(app); !built) return built;
  if (auto created = create_tray_icon(app); !created) return created;

  // With a token on disk the computer is already a build runner: the session starts before
  // the window exists.
  if (runner::has_runner_token(app.effects.data_folder())) start_runner(app);

  app.web_url = resolve_web_url();
  app.api_base = service::api_base_url();
  const auto listener_port = open_sign_in_listener(app);
  if (!listener_port) return std::unexpected(listener_port.error());
  app.loopback_port = *listener_port;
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
  if (auto linked = connect_deep_links(app); !linked) return linked;

  if (auto shown = app.shell.show_window(); !shown) return shown;
  layout_views(app);

  start_splash_page(app);
  start_splash_fallback(app);
  start_connectivity_monitor(app);
  start_update_check(app);
  return {};
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  // A single pelmor:// argument is a deep link: it arrives as an opened URL first, and is not
  // claimed a second time below. A token is good for one claim, and the second one's refusal
  // would send the freshly signed-in view to the sign-in error page.
  std::optional<std::size_t> handed_over;
  if (auto* links = app.shell.deep_links(); links && links->take_arguments(args)) handed_over = 1;
  focus_main_window(app);
  const auto web_url = resolve_web_url();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != handed_over) complete_sign_in_from(app, web_url, args[i]);
  }
}

}  // namespace pelmor::app
