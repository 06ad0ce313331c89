// Asks the session bus and GIO what the desktop offers the program; needs no display.
#pragma once

#include <filesystem>

#include "shell/desktop_check.h"

namespace pelmor::shell::gtk {

// `executable` is the program whose link handler counts as this one.
DesktopFindings probe_desktop(const std::filesystem::path& executable);

}  // namespace pelmor::shell::gtk
