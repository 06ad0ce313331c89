#include "app/windows.h"

#include <filesystem>

#include "app/app_paths.h"
#include "app/reply_waiting.h"
#include "app/update.h"
#include "service/identity.h"
#include "util/files.h"

namespace pelmor::app {
namespace {

// Its presence in the data folder means the user has already been told about closing to the
// tray, in this or an earlier run.
constexpr std::string_view close_hint_marker = "close-to-tray-hinted";

void show_close_hint(App& app) {
  std::optional<std::filesystem::path> marker;
  if (const auto folder = app.effects.data_folder()) marker = *folder / close_hint_marker;
  std::error_code ec;
  if (marker && std::filesystem::exists(*marker, ec)) return;
  if (app.state.close_hint_shown.exchange(true)) return;
  // Without the marker the hint comes back in the next run, which is better than never.
  if (marker) static_cast<void>(util::write_file_whole(*marker, "1"));
  app.shell.show_notification("Still in the tray",
                              "Pelmor is running. Open it from the tray, or Quit to exit.");
}

}  // namespace

shell::WindowSpec main_window_spec() {
  shell::WindowSpec options;
  options.title = std::string(service::product_name);
  options.width = 1280;
  options.height = 800;
  options.min_width = 800;
  options.min_height = 560;
  options.background = page_background;
  // The pages draw their own title bar and caption buttons.
  options.decorated = false;
  options.resizable = true;
  return options;
}

void layout_views(App& app) {
  const auto size = app.shell.window_inner_size();
  const auto scale = app.shell.window_scale_factor();
  if (!size || !scale || *scale <= 0) return;
  const double width = size->width / *scale;
  const double height = size->height / *scale;
  for (const auto label : {app_view, splash_view, offline_view}) {
    app.shell.set_view_size(label, width, height);
  }
}

void focus_main_window(App& app) {
  if (app.shell.has_window()) {
    app.shell.unminimize_window();
    static_cast<void>(app.shell.show_window());
    app.shell.focus_window();
  }
  set_reply_waiting(app, false);
}

void handle_window_event(App& app, shell::WindowEvent event) {
  switch (event) {
    case shell::WindowEvent::close_requested:
      app.state.window_focused = false;
      app.shell.hide_window();
      show_close_hint(app);
      break;
    case shell::WindowEvent::focused:
      app.state.window_focused = true;
      set_reply_waiting(app, false);
      if (const auto path = app.state.pending_path.take()) navigate_app_to_path(app, *path);
      on_main_window_focused(app);
      break;
    case shell::WindowEvent::unfocused:
      app.state.window_focused = false;
      break;
    case shell::WindowEvent::resized:
    case shell::WindowEvent::scale_factor_changed:
      layout_views(app);
      break;
  }
}

}  // namespace pelmor::app
