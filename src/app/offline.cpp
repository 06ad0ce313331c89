/*
 * Watches whether the API base answers and puts the offline page in front of the app view when it
 * does not. Probes run through app.effects, and their results are posted to the main thread. There
 * go_offline and go_online flip the shared offline_shown flag, so each switch happens once. The
 * monitor reschedules itself after every probe; probe_now and retry_offline probe once.
 */
#include "app/offline.h"

#include "app/internal_urls.h"
#include "app/url_checks.h"
#include "app/windows.h"
#include "service/http_client.h"

namespace pelmor::app {
namespace {

constexpr std::chrono::seconds monitor_first_delay{2};
constexpr std::chrono::seconds monitor_interval{6};

// The view changes go through app.post, so they run on the main thread wherever the probe ran.
void apply_probe_result(App& app, bool reachable) {
  app.post([&app, reachable] {
    if (reachable) {
      go_online(app);
    } else {
      go_offline(app);
    }
  });
}

void monitor_step(App& app) {
  apply_probe_result(app, app.effects.probe(app.api_base));
  // The next step is scheduled only after this probe returns, so a slow probe stretches the
  // interval instead of overlapping the next one.
  app.effects.after(monitor_interval, [&app] { monitor_step(app); });
}

}  // namespace

bool probe_service(const std::string& api_base, std::chrono::milliseconds time_limit) {
  const auto url = parse_url(api_base);
  if (!url || !is_web_scheme(*url)) return false;
  return service::answers_http(api_base, time_limit);
}

void start_connectivity_monitor(App& app) {
  app.effects.after(monitor_first_delay, [&app] { monitor_step(app); });
}

void probe_now(App& app) {
  app.effects.spawn([&app] { apply_probe_result(app, app.effects.probe(app.api_base)); });
}

void go_offline(App& app) {
  // The splash covers start-up; the monitor tries again later.
  if (app.shell.has_view(splash_view)) return;
  // exchange returns the previous flag, so another offline result while the page is already shown
  // stops here.
  if (app.state.offline_shown.exchange(true)) return;
  app.shell.hide_view(app_view);
  if (!app.shell.has_view(offline_view) && app.shell.has_window()) {
    shell::ViewSpec options;
    options.label = std::string(offline_view);
    options.url = shell::packaged_page_url("offline.html");
    options.on_navigation = [&app](const std::string& target) {
      return offline_navigation_policy(app, target);
    };
    // A missing or non-positive scale counts as 1; for example, a 2560×1600 inner size at scale 2
    // gives a 1280×800 view.
    double scale = app.shell.window_scale_factor().value_or(1.0);
    if (scale <= 0) scale = 1.0;
    if (const auto size = app.shell.window_inner_size()) {
      options.width = size->width / scale;
      options.height = size->height / scale;
    } else {
      options.width = 1280;
      options.height = 800;
    }
    static_cast<void>(app.shell.add_view(options));
  }
  app.shell.show_view(offline_view);
  app.shell.focus_view(offline_view);
}

void go_online(App& app) {
  if (!app.state.offline_shown.exchange(false)) return;
  app.shell.hide_view(offline_view);
  app.shell.show_view(app_view);
  app.shell.focus_view(app_view);
}

void retry_offline(App& app) {
  app.effects.spawn([&app] {
    const bool reachable = app.effects.probe(app.api_base);
    app.post([&app, reachable] {
      if (reachable) {
        go_online(app);
      } else {
        // Only the page's failure mark changes; offline_shown stays set.
        app.shell.eval_script(offline_view, "document.documentElement.classList.add('fail')");
      }
    });
  });
}

shell::Navigation offline_navigation_policy(App& app, std::string_view url) {
  if (const auto parsed = parse_url(url);
      parsed && matches_internal_url(*parsed, internal_url::offline_retry)) {
    retry_offline(app);
    return shell::Navigation::deny;
  }
  return shell::Navigation::allow;
}

}  // namespace pelmor::app
