// The commands that page script may call through the shell's invoke channel: who may call them,
// the arguments each accepts, and what each does. Every call is checked here, natively, before
// any command runs.
#pragma once

#include "app/app.h"

namespace pelmor::app {

// Registers the one invoke handler of the shell. Call once at start-up, on the main thread.
void install_commands(App& app);

}  // namespace pelmor::app
