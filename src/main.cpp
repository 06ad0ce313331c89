#include <cstdio>
#include <cstdlib>

#include "app/startup_config.h"
#include "shell/gtk/run.h"

using namespace pelmor;

int main(int argc, char** argv) {
  shell::gtk::RunCallbacks callbacks;
  callbacks.setup = [](shell::Shell& s) -> std::expected<void, std::string> {
    shell::WindowSpec w{"Pelmor", 1280, 800, 800, 560, {7, 7, 8, 255}, false, true};
    if (auto r = s.create_window(w); !r) return r;
    shell::ViewSpec app;
    app.label = "app";
    app.url = *app::start_url(app::resolve_web_url());
    app.width = 1280;
    app.height = 800;
    app.on_navigation = [](const std::string& url) {
      std::fprintf(stderr, "nav %s\n", url.c_str());
      return url.starts_with("pelmor:") ? shell::Navigation::deny : shell::Navigation::allow;
    };
    if (auto r = s.add_view(app); !r) return r;
    shell::ViewSpec splash;
    splash.label = "splash";
    splash.url = shell::packaged_page_url("splash.html");
    splash.width = 1280;
    splash.height = 800;
    if (auto r = s.add_view(splash); !r) return r;
    return s.show_window();
  };
  auto status = shell::gtk::run(argc, argv, callbacks);
  if (!status) {
    std::fprintf(stderr, "error while running Pelmor: %s\n", status.error().c_str());
    return 1;
  }
  return *status;
}
