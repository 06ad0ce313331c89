/*
 * Tests how the desktop check turns findings about the desktop into a report and an exit status.
 * Each case starts from findings where every part is present and changes one thing. It then
 * compares the status and checks that some phrases appear in the report and others do not. The
 * cases show status 0 when everything is there, 1 for a single missing part or another copy
 * handling links, and 2 when the session bus cannot be reached.
 */
#include "app/desktop_check.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelmor::app {
namespace {

using shell::DesktopFindings;
using shell::SchemeHandler;

// A baseline with every part present and the scheme handled by this program itself, so each case
// below differs from it in exactly what its `change` sets.
DesktopFindings everything() {
  DesktopFindings findings;
  findings.tray_host = findings.tray_library = true;
  findings.notification_server = findings.file_chooser_portal = true;
  findings.scheme = SchemeHandler::this_program;
  findings.scheme_program = "/opt/pelmor/bin/pelmor";
  return findings;
}

TEST(DesktopCheck, EachMissingPartIsNamedWithWhatTheUserCanDoWithoutIt) {
  struct Case {
    const char* what;
    // A plain function pointer, so only lambdas without captures fit here.
    void (*change)(DesktopFindings&);
    int status;
    std::vector<const char*> said;
    std::vector<const char*> not_said;
  };
  const Case cases[] = {
      {"all there",
       [](DesktopFindings&) {},
       0,
       {"a tray host is running", "shows desktop notifications", "portal is available",
        "open this Pelmor", "Everything Pelmor uses on this desktop is there."},
       {"no tray host", "Start Pelmor once", "limits above"}},
      {"no tray host",
       [](DesktopFindings& f) { f.tray_host = false; },
       1,
       {"no tray host is running", "starting Pelmor again brings it back",
        "Quit Pelmor are also in the window's own menu", "limits above"},
       {"a tray host is running", "Everything Pelmor uses"}},
      // A host shows nothing of a program that cannot make an icon.
      {"no tray library",
       [](DesktopFindings& f) { f.tray_library = false; },
       1,
       {"nor libappindicator3 can be loaded", "starting Pelmor again brings it back"},
       {"a tray host is running", "Everything Pelmor uses"}},
      {"no notification server",
       [](DesktopFindings& f) { f.notification_server = false; },
       1,
       {"no notification server", "red dot on the tray icon"},
       {"shows desktop notifications"}},
      {"no portal",
       [](DesktopFindings& f) { f.file_chooser_portal = false; },
       1,
       {"no file-chooser portal", "GTK's own dialog"},
       {"portal is available"}},
      {"no scheme default",
       [](DesktopFindings& f) { f.scheme = SchemeHandler::none; },
       1,
       {"not set to open Pelmor", "Start Pelmor once"},
       {"open this Pelmor"}},
      {"another copy handles links",
       [](DesktopFindings& f) {
         // A path other than the baseline's, so the report can be checked to name the copy that
         // takes the links.
         f.scheme = SchemeHandler::other_program;
         f.scheme_program = "/usr/bin/pelmor";
       },
       1,
       {"another copy of Pelmor (/usr/bin/pelmor)", "Start this copy once"},
       {"open this Pelmor"}},
      // Without the bus nothing on it can be told, and no guess is printed about it.
      {"no bus",
       [](DesktopFindings& f) {
         // With the bus unreachable, the bus-side findings are cleared as well, because none of
         // them could be found out. The scheme finding is kept, so its line still appears in the
         // report.
         f.bus_error = "Cannot autolaunch D-Bus without X11 $DISPLAY";
         f.tray_host = f.notification_server = f.file_chooser_portal = false;
       },
       2,
       {"cannot reach the session bus (Cannot autolaunch", "open this Pelmor"},
       {"Tray:", "Notifications:", "File chooser:", "limits above", "Everything Pelmor uses"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto findings = everything();
    c.change(findings);
    const auto report = desktop_check_report(findings);
    EXPECT_EQ(desktop_check_status(findings), c.status);
    // Phrases are matched as substrings, so the rest of the report's wording can change without
    // breaking these checks.
    for (const auto* text : c.said) EXPECT_NE(report.find(text), std::string::npos) << text;
    for (const auto* text : c.not_said) EXPECT_EQ(report.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace pelmor::app
