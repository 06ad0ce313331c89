#include "shell/gtk/run.h"

#include <filesystem>
#include <memory>
#include <optional>

#include "service/identity.h"
#include "shell/gtk/deep_links.h"
#include "shell/gtk/gtk_shell.h"
#include "util/files.h"
#include "util/random.h"

namespace pelmor::shell::gtk {
namespace {

struct RunState {
  RunCallbacks callbacks;
  std::unique_ptr<GtkShell> shell;
  std::optional<std::string> error;
};

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

// GApplication gives the first instance its own command line, and every later launch's command
// line too; the later ones are the second-instance hand-over.
int on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                    gpointer data) noexcept {
  auto* state = static_cast<RunState*>(data);
  if (!state->shell) {
    // Closing the window only hides it, so the program must outlive its last visible window.
    g_application_hold(application);
    // Without randomness there is no key and no page reaches a command: the channel fails closed.
    auto key = util::random_hex(32);
    state->shell = std::make_unique<GtkShell>(GTK_APPLICATION(application),
                                              key ? std::move(*key) : std::string());
    // The links the program was started with stay with the component until start-up asks. The
    // file the desktop starts for a deep link is this very program, wherever it was run from.
    state->shell->set_deep_links(std::make_unique<DeepLinks>(
        arguments_of(command_line), [executable = util::running_executable()] {
          if (executable.empty()) {
            return std::expected<void, std::string>(
                std::unexpected("the program's own file could not be found"));
          }
          return register_scheme_handler(executable);
        }));
    if (auto result = state->callbacks.setup(*state->shell); !result) {
      state->error = result.error();
      g_application_quit(application);
    }
    return 0;
  }
  const auto args = arguments_of(command_line);
  const char* cwd = g_application_command_line_get_cwd(command_line);
  if (state->callbacks.second_instance) state->callbacks.second_instance(args, cwd ? cwd : "");
  return 0;
}

}  // namespace

std::expected<int, std::string> run(int argc, char** argv, RunCallbacks callbacks) {
  // Without this check GTK ends the process itself when there is no display, past the crash log.
  if (!gtk_init_check(&argc, &argv)) return std::unexpected("cannot open the display");
  RunState state{std::move(callbacks), nullptr, std::nullopt};
  GtkApplication* application = gtk_application_new(std::string(service::app_identifier).c_str(),
                                                    G_APPLICATION_HANDLES_COMMAND_LINE);
  if (!application) return std::unexpected("the application could not be created");
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &state);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  state.shell.reset();
  g_object_unref(application);
  if (state.error) return std::unexpected(*state.error);
  return status;
}

}  // namespace pelmor::shell::gtk
