// What `pelmor --check-desktop` tells the user about the desktop it found, and its exit status.
#pragma once

#include <string>

#include "shell/desktop_check.h"

namespace pelmor::app {

// Everything the program uses on the desktop is there.
inline constexpr int desktop_check_complete = 0;
// Something is missing; the program still runs, with the limits the report names.
inline constexpr int desktop_check_incomplete = 1;
// The session bus could not be reached, so the desktop could not be asked.
inline constexpr int desktop_check_no_bus = 2;

// One paragraph per finding, each saying what is there and, when something is missing, what
// the user can do without it; a closing line sums up.
std::string desktop_check_report(const shell::DesktopFindings& findings);

int desktop_check_status(const shell::DesktopFindings& findings);

}  // namespace pelmor::app
