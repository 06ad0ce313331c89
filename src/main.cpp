#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/blank_window.h"
#include "app/crash_hook.h"
#include "app/desktop_check.h"
#include "app/startup.h"
#include "app/update.h"
#include "shell/gtk/desktop_check.h"
#include "shell/gtk/run.h"
#include "service/data_folder.h"
#include "update/restart.h"
#include "util/files.h"

using namespace pelmor;

int main(int argc, char** argv) {
  app::install_crash_hook();

  // The self-check only asks the desktop and answers: no window, no second-instance hand-over,
  // no update settling, nothing written.
  if (argc == 2 && std::string_view(argv[1]) == "--check-desktop") {
    const auto findings = shell::gtk::probe_desktop(util::running_executable());
    std::fputs(app::desktop_check_report(findings).c_str(), stdout);
    std::fflush(nullptr);
    std::_Exit(app::desktop_check_status(findings));
  }

  // A restart starts the program again with the arguments it was given, before the desktop
  // layer takes its own out of them.
  const std::vector<std::string> start_args(argv + 1, argv + argc);
  const auto trial = app::settle_installed_update(start_args);
  // Before the desktop layer starts: WebKit reads its rendering settings once per process.
  app::apply_remembered_safe_rendering(service::app_data_folder());

  // Timers and probes run on detached threads that hold the App until the process ends, so it
  // is never destroyed.
  app::App* running = nullptr;
  shell::gtk::RunCallbacks callbacks;
  callbacks.setup = [&running, &trial](shell::Shell& shell) {
    running = new app::App(shell, app::Effects::real());
    running->updater = app::program_updater(*running);
    if (trial) app::watch_update_trial(*running, *trial);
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
  if (const auto program = running ? running->restart_into.get() : std::nullopt) {
    // Arguments of its own mark a restart of the program itself rather than an update's.
    const auto args = running->restart_args.get();
    const auto error = update::exec_program(*program, args.value_or(start_args));
    std::fprintf(stderr,
                 args ? "pelmor ui: could not start again: %s\n"
                      : "pelmor updater: install failed: %s\n",
                 error.c_str());
    std::fflush(nullptr);
  }
  std::_Exit(*status);
}
