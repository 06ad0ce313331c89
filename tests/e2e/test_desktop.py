"""What the desktop does around the window, with the real program under Xvfb: the window
manager's close and the close hint on a notification server, the offline page's Retry button and
a second launch that carries a pelmor:// address."""

import subprocess
import unittest

import screens
from harness import (WINDOW_TITLE, DesktopTestCase, NotificationServer, close_as_window_manager,
                     find_tool, stop_process, wait_until)
from remote_debug import Inspector, free_port

XDOTOOL = find_tool("xdotool")
CLOSE_HINT = ("Still in the tray", "Pelmor is running. Open it from the tray, or Quit to exit.")


class DesktopTest(DesktopTestCase):
    def launch_inspected(self):
        self.inspector = Inspector(free_port())
        return self.launch(env={"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{self.inspector.port}"})

    def main_window(self):
        # Mapped only: without a tray host the tray icon's own legacy window (never mapped) has
        # the same title.
        return wait_until(lambda: self.windows_named(WINDOW_TITLE, mapped=True),
                          what="the main window")[0]

    def splash_up(self):
        return any(url.endswith("/splash.html") for url, _ in self.inspector.targets())

    def test_the_window_managers_close_hides_the_window_and_hints_once_on_the_desktop(self):
        server = NotificationServer(self.env, self.workdir)
        self.addCleanup(server.stop)
        first = self.launch()
        self.wait_for_screen(screens.shows_demo_app, "the app view")
        close_as_window_manager(self.env["DISPLAY"], int(self.main_window()))
        self.wait_for_screen(screens.blank_screen, "the window to hide")
        self.assertIsNone(first.poll(), "closing must not end the program")
        shown = wait_until(server.notifications, what="the close hint on the desktop")
        self.assertEqual([(n["summary"], n["body"]) for n in shown], [CLOSE_HINT])

        self.assertEqual(self.launch().wait(timeout=20), 0)
        self.wait_for_screen(screens.shows_demo_app, "the window to come back")
        close_as_window_manager(self.env["DISPLAY"], int(self.main_window()))
        self.wait_for_screen(screens.blank_screen, "the window to hide again")
        self.assertIsNone(first.poll(), "closing must not end the program")
        self.assertEqual(len(server.notifications()), 1, "the hint is shown only once")

    @unittest.skipUnless(XDOTOOL, "needs xdotool to click the Retry button")
    def test_retry_on_the_offline_page_checks_the_service_again(self):
        self.launch_inspected()
        self.wait_for_screen(screens.shows_demo_app, "the app view")
        self.service.stop()
        offline = self.inspector.view(lambda url: url == "pelmor-app://app/offline.html",
                                      timeout=30)
        self.addCleanup(offline.close)
        self.wait_for_screen(screens.shows_offline, "the offline page", timeout=25)

        def click_retry():
            # The user's own click, on the button where the page laid it out.
            x, y = offline.evaluate(
                "(() => { const box = document.getElementById('retry').getBoundingClientRect();"
                " return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];"
                " })()")
            subprocess.run([XDOTOOL, "mousemove", "--window", self.main_window(), str(x), str(y),
                            "click", "1"], env=self.env, check=True)

        # Only an unsuccessful retry marks the page; the monitor's own checks never do.
        click_retry()
        wait_until(lambda: offline.evaluate(
            "document.documentElement.classList.contains('fail')"), what="the failed retry")
        self.wait_for_screen(screens.shows_offline, "the offline page after the retry")

        self.service.start()
        click_retry()
        self.wait_for_screen(screens.shows_demo_app, "the app view again", timeout=25)

    def test_a_second_launch_hands_its_pelmor_address_to_the_running_program(self):
        # Nothing answers at this web URL, so no page can send the ready signal: only the
        # address the second launch carries, or the splash's own fallback, takes the splash away.
        self.env["PELMOR_WEB_URL"] = "http://127.0.0.1:9"
        first = self.launch_inspected()
        self.inspector.view(lambda url: url.endswith("/splash.html"),
                            timeout=self.until_splash_fallback(first)).close()

        ready = self.launch("pelmor://splash/ready")
        self.assertEqual(ready.wait(timeout=20), 0, self.stderr())
        wait_until(lambda: not self.splash_up(), timeout=self.until_splash_fallback(first),
                   what="the splash to give way, before its own fallback")

        # Addresses the program has no use for yet are handed over all the same and change
        # nothing; the running program carries on.
        for address in ["pelmor://auth/callback?code=abc", "pelmor://%ff", "not a url"]:
            with self.subTest(address=address):
                self.assertEqual(self.launch(address).wait(timeout=20), 0, self.stderr())
        self.assertIsNone(first.poll(), "the running program carries on")
        self.assertEqual(len(self.inspector.targets()), 1, "only the app view is left")

        # Once the program is gone its inspector cannot answer, and saying nothing is no answer.
        stop_process(first)
        with self.assertRaises(ConnectionError):
            self.inspector.targets()


if __name__ == "__main__":
    unittest.main()
