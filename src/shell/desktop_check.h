// What the desktop around the program offers, as found by `pelmor --check-desktop`: plain
// findings, so that what the user is told can be decided without a bus.
#pragma once

#include <optional>
#include <string>

namespace pelmor::shell {

// Who opens `pelmor` links.
enum class SchemeHandler {
  none,           // no default handler, or not the program's desktop entry
  this_program,   // the program's entry, starting this very program
  other_program,  // the program's entry, starting another copy
};

struct DesktopFindings {
  // Set when the session bus could not be reached; the three findings on it are then unknown.
  std::optional<std::string> bus_error;
  bool tray_host = false;
  // The library the tray icon is made with can be loaded.
  bool tray_library = false;
  bool notification_server = false;
  bool file_chooser_portal = false;
  SchemeHandler scheme = SchemeHandler::none;
  // The program the default entry starts, when it is the program's entry.
  std::string scheme_program;
};

}  // namespace pelmor::shell
