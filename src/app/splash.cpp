#include "app/splash.h"

#include <algorithm>

#include "app/blank_window.h"
#include "app/windows.h"

namespace pelmor::app {
namespace {

// How long the splash page's fade-out runs before its view is closed.
constexpr std::chrono::milliseconds splash_fade{120};

// The splash page's mark: 53 x 36 in the middle of a 100 x 100 box, which sits above the
// 20-pixel status line, 14 pixels apart, the whole group centred in the window.
constexpr double mark_width = 53, mark_height = 36;
constexpr double mark_box = 100, stage_gap = 14, status_line = 20;

}  // namespace

shell::CoverLook splash_cover() {
  shell::CoverLook cover;
  cover.background = page_background;
  cover.image = "ribbon.png";
  cover.image_width = mark_width;
  cover.image_height = mark_height;
  cover.centre_dy = mark_box / 2 - (mark_box + stage_gap + status_line) / 2;
  return cover;
}

void start_splash_page(App& app) {
  app.effects.after(splash_page_delay, [&app] {
    app.post([&app] {
      if (app.state.splash_dismissed) return;
      app.shell.navigate_view(splash_view, shell::packaged_page_url("splash.html"));
    });
  });
}

void start_splash_fallback(App& app) {
  app.effects.after(splash_fallback, [&app] { dismiss_splash(app); });
}

void on_splash_painted(App& app) {
  if (!app.state.splash_started_at.get()) app.state.splash_started_at.set(app.effects.now());
  app.shell.uncover_views();
}

void on_splash_ready(App& app) {
  app.state.splash_ready_seen = true;
  const auto started = app.state.splash_started_at.get();
  if (!started) {
    dismiss_splash(app);
    return;
  }
  const auto elapsed = std::max(app.effects.now() - *started, Clock::duration{0});
  if (elapsed >= splash_minimum) {
    dismiss_splash(app);
  } else {
    app.effects.after(std::chrono::ceil<std::chrono::milliseconds>(splash_minimum - elapsed),
                      [&app] { dismiss_splash(app); });
  }
}

void dismiss_splash(App& app) {
  if (app.state.splash_dismissed.exchange(true)) return;
  // The caller may be a timer thread; every view request is made on the main thread.
  app.post([&app] {
    app.shell.show_view(app_view);
    note_app_view_shown(app);
    if (!app.shell.has_view(splash_view)) return;
    if (!app.state.splash_started_at.get()) {
      // Never on screen: a fade would only let it flash up on its way out. Its cover goes with
      // it, in the same frame as the app view comes.
      app.shell.close_view(splash_view);
      app.shell.uncover_views();
      app.shell.focus_view(app_view);
      return;
    }
    app.shell.eval_script(splash_view, "document.documentElement.classList.add('out')");
    app.effects.after(splash_fade, [&app] {
      app.post([&app] {
        app.shell.close_view(splash_view);
        app.shell.focus_view(app_view);
      });
    });
  });
}

}  // namespace pelmor::app
