#include "app/blank_window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/update.h"
#include "app/windows.h"
#include "engine/build_state.h"
#include "util/files.h"

namespace pelmor::app {
namespace {

bool variable_on(const char* name) {
  const char* value = std::getenv(name);
  return value && *value && std::strcmp(value, "0") != 0;
}

void schedule_check(App& app) {
  app.effects.after(paint_check_interval,
                    [&app] { app.post([&app] { check_first_paint(app); }); });
}

void start_watch_when_due(App& app) {
  if (!app.state.app_view_shown || !app.state.app_view_loaded || app.state.app_view_painted) {
    return;
  }
  if (app.state.paint_watch_started.exchange(true)) return;
  check_first_paint(app);
}

// The restarted process inherits the variables, so it renders safely even when the mark could
// not be written; the mark carries them to later starts.
void restart_with_safe_rendering(App& app) {
  for (const char* name : safe_rendering_variables) ::setenv(name, "1", 1);
  const auto folder = app.effects.data_folder();
  std::string remembered = "not remembered: no data folder";
  if (folder) {
    const auto mark = *folder / safe_rendering_mark;
    const auto written = util::write_file_whole(mark, "1\n");
    remembered = written ? "remembered in " + mark.string() : "not remembered: " + written.error();
  }
  std::fprintf(stderr,
               "pelmor ui: the app view showed nothing within %lld s of its page loading; "
               "restarting with the safe rendering settings (%s)\n",
               static_cast<long long>(first_paint_limit.count()), remembered.c_str());
  const auto program = util::running_executable();
  if (program.empty()) {
    std::fputs("pelmor ui: the program's own file could not be found; not restarting\n", stderr);
    return;
  }
  // A link the program was started with has been handled: its sign-in token is good for one
  // claim, and a second would end on the sign-in error page.
  app.restart_args.set(std::vector<std::string>{});
  // A new version that is blank on this machine has not failed: its trial starts over with the
  // safe settings, instead of this restart counting as the start that rolls it back.
  if (const auto trial = app.open_trial.get()) update::retry_first_start(*trial);
  restart_program(app, program);
}

}  // namespace

void apply_remembered_safe_rendering(const std::optional<std::filesystem::path>& data_folder) {
  if (!data_folder) return;
  const auto mark = *data_folder / safe_rendering_mark;
  std::error_code ec;
  if (!std::filesystem::exists(mark, ec)) return;
  for (const char* name : safe_rendering_variables) ::setenv(name, "1", 0);
  std::fprintf(stderr,
               "pelmor ui: using the safe rendering settings remembered in %s; delete that file "
               "to try the usual ones again\n",
               mark.c_str());
}

bool safe_rendering_in_use() {
  for (const char* name : safe_rendering_variables) {
    if (!variable_on(name)) return false;
  }
  return true;
}

void note_app_view_shown(App& app) {
  app.state.app_view_shown = true;
  start_watch_when_due(app);
}

void note_app_view_loaded(App& app) {
  app.state.app_view_loaded = true;
  start_watch_when_due(app);
}

void note_app_view_painted(App& app) { app.state.app_view_painted = true; }

void check_first_paint(App& app) {
  if (app.state.app_view_painted) return;
  // WebKit draws nothing the user cannot see: a hidden or unfocused window (perhaps minimised),
  // or an app view behind the offline page, proves nothing yet.
  const bool on_screen = app.shell.is_window_visible().value_or(false) &&
                         app.state.window_focused && !app.state.offline_shown &&
                         app.shell.has_view(app_view);
  // The time counts from when the view last came on screen: a window brought back a moment
  // ago may well be drawing its first frame right now.
  if (!on_screen) {
    app.state.app_view_on_screen_since.set(std::nullopt);
    return schedule_check(app);
  }
  const auto now = app.effects.now();
  auto since = app.state.app_view_on_screen_since.get();
  if (!since) app.state.app_view_on_screen_since.set(since = now);
  if (now - *since < first_paint_limit) return schedule_check(app);
  if (safe_rendering_in_use()) {
    // Past the safe settings there is nothing left to try; another restart would only loop.
    std::fprintf(stderr,
                 "pelmor ui: the app view showed nothing within %lld s of its page loading, even "
                 "with the safe rendering settings; leaving it as it is\n",
                 static_cast<long long>(first_paint_limit.count()));
    return;
  }
  // The restart would end the builds this computer runs for the hub, and their work with them.
  if (engine::build_busy()) return schedule_check(app);
  restart_with_safe_rendering(app);
}

}  // namespace pelmor::app
