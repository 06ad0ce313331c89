// The script that gives the web application its desktop object, `window.__PELMOR_DESKTOP__`.
// It runs first in every document of the app view (see compose_init_script) and turns each
// desktop action into a command of the shell's invoke channel, falling back to an internal
// pelmor:// navigation where the channel is refused and the action has such an address.
#pragma once

#include <string_view>

namespace pelmor::app {

std::string_view bridge_script();

}  // namespace pelmor::app
