#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/crash_hook.h"
#include "app/startup.h"
#include "shell/gtk/run.h"

using namespace pelmor;

int main(int argc, char** argv) {
  app::install_crash_hook();

  // Timers and probes run on detached threads that hold the App until the process ends, so it
  // is never destroyed.
  app::App* running = nullptr;
  shell::gtk::RunCallbacks callbacks;
  callbacks.setup = [&running](shell::Shell& shell) {
    running = new app::App(shell, app::Effects::real());
    return app::setup(*running);
  };
  callbacks.second_instance = [&running](const std::vector<std::string>& args,
                                         const std::string& cwd) {
    if (running) app::on_second_instance(*running, args, cwd);
  };
  const auto status = shell::gtk::run(argc, argv, std::move(callbacks));
  if (!status) app::fatal("error while running Pelmor: " + status.error());
  // Detached threads may still hold the App; leave without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(*status);
}
