#include "app/desktop_check.h"

#include <string_view>

namespace pelmor::app {
namespace {

using shell::SchemeHandler;

// What the tray menu offers also lives elsewhere: the window's own menu (the page's menu
// button) holds New Chat, Open at Login and Quit Pelmor, and a second start brings the window
// back, as the tray's "Open Pelmor" does.
std::string tray_text(const shell::DesktopFindings& findings) {
  constexpr std::string_view without =
      " Closing the window still only hides it, and starting Pelmor again brings it back. New "
      "Chat, Open at Login and Quit Pelmor are also in the window's own menu.";
  if (!findings.tray_library) {
    return std::string(
               "Tray: neither libayatana-appindicator3 nor libappindicator3 can be "
               "loaded, so Pelmor shows no tray icon.") +
           std::string(without);
  }
  if (findings.tray_host) {
    return "Tray: a tray host is running, so Pelmor's icon and menu show in the panel.";
  }
  return std::string(
             "Tray: no tray host is running (nothing owns org.kde.StatusNotifierWatcher "
             "with a host registered), so Pelmor's icon shows only where the panel keeps "
             "an old-style system tray.") +
         std::string(without);
}

// A reply that arrives unseen also marks the tray icon, its tooltip and the launcher count, and
// the window opens the reply's page when it comes forward again.
std::string notification_text(bool present) {
  if (present) {
    return "Notifications: a notification server is running or can be started, so Pelmor "
           "shows desktop notifications.";
  }
  return "Notifications: no notification server is running or can be started "
         "(org.freedesktop.Notifications), so Pelmor shows no desktop notifications. A waiting "
         "reply still puts a red dot on the tray icon and \"reply waiting\" in its tooltip, and "
         "bringing the window forward opens the page the reply names.";
}

// GTK 3 asks the portal only inside a sandbox or with GTK_USE_PORTAL=1; otherwise, and always
// without a portal, the folder dialog is GTK's own.
std::string portal_text(bool present) {
  if (present) {
    return "File chooser: the desktop's file-chooser portal is available; Pelmor uses it when "
           "sandboxed or with GTK_USE_PORTAL=1, and GTK's own folder dialog otherwise.";
  }
  return "File chooser: no file-chooser portal is running or can be started "
         "(org.freedesktop.portal.Desktop with org.freedesktop.portal.FileChooser), so Pelmor "
         "picks folders with GTK's own dialog, which works without it.";
}

// Every start registers the running program as the handler of `pelmor` links.
std::string scheme_text(const shell::DesktopFindings& findings) {
  switch (findings.scheme) {
    case SchemeHandler::this_program:
      return "Sign-in links: pelmor links open this Pelmor, so a sign-in in the browser comes "
             "back to it.";
    case SchemeHandler::other_program:
      return "Sign-in links: pelmor links open another copy of Pelmor (" + findings.scheme_program +
             "), so a sign-in in the browser comes back to that one. Start this copy once to "
             "make it the one they open.";
    case SchemeHandler::none:
      break;
  }
  return "Sign-in links: pelmor links are not set to open Pelmor, so a sign-in in the browser "
         "cannot come back to it by link. Start Pelmor once: every start registers it as the "
         "handler of pelmor links.";
}

}  // namespace

std::string desktop_check_report(const shell::DesktopFindings& findings) {
  std::string report;
  if (findings.bus_error) {
    report += "Pelmor cannot reach the session bus (" + *findings.bus_error +
              "), so it cannot tell whether a tray host, a notification server or the "
              "file-chooser portal is there. Run it inside your desktop session.\n";
  } else {
    report += tray_text(findings) + "\n";
    report += notification_text(findings.notification_server) + "\n";
    report += portal_text(findings.file_chooser_portal) + "\n";
  }
  report += scheme_text(findings) + "\n";
  const int status = desktop_check_status(findings);
  if (status == desktop_check_complete) {
    report += "Everything Pelmor uses on this desktop is there.\n";
  } else if (status == desktop_check_incomplete) {
    report += "Pelmor runs without what is missing, with the limits above.\n";
  }
  return report;
}

int desktop_check_status(const shell::DesktopFindings& findings) {
  if (findings.bus_error) return desktop_check_no_bus;
  const bool complete = findings.tray_host && findings.tray_library &&
                        findings.notification_server && findings.file_chooser_portal &&
                        findings.scheme == shell::SchemeHandler::this_program;
  return complete ? desktop_check_complete : desktop_check_incomplete;
}

}  // namespace pelmor::app
