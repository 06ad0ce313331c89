"""The window, the splash hand-over, the offline page, links and closing to the tray, with the
real program under Xvfb against the local service."""

import re
import subprocess
import sys
import unittest

import screens
from screens import HEIGHT
from harness import WINDOW_TITLE, DesktopTestCase, wait_until

# The loopback port is the sign-in listener's, a new one every start.
USER_AGENT = re.compile(
    re.escape("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/131.0.0.0 Safari/537.36 PelmorDesktop/0.0.15 (loopback ") +
    r"[1-9][0-9]*; linux\)")


class WindowTest(DesktopTestCase):
    def header(self, record, name):
        return next((v for k, v in record["headers"] if k.lower() == name), None)

    def test_start_url_is_requested_with_the_desktop_user_agent_and_ready_dismisses_splash(self):
        self.hold_ready()
        self.launch()
        start = wait_until(
            lambda: next((r for r in self.service.records() if r["path"] == "/dashboard"), None),
            what="the start URL")
        self.assertEqual(start["method"], "GET")
        self.assertRegex(self.header(start, "user-agent"), USER_AGENT)
        self.assertIn("pelmor ui: no SPA at $RESOURCE/ui (release) or ui/dist (debug bundled)",
                      self.stderr())
        # The page has loaded and holds its ready signal back: the splash stays.
        self.wait_for_report(lambda r: r.get("id") == "hold-ready", "the page to hold back")
        self.wait_for_screen(screens.shows_splash, "the splash while the page holds back",
                             timeout=self.until_splash_fallback() - 1)
        self.wait_for_screen(screens.shows_demo_app, "the app view", timeout=self.send_ready())

    def test_the_splash_covers_the_app_from_the_first_frame_until_the_hand_over(self):
        # A busy machine: the app view's page may well paint before the splash page does.
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]

        def stop_busy():
            for loop in busy:
                if loop.poll() is None:
                    loop.kill()
                    loop.wait()
        self.addCleanup(stop_busy)
        self.hold_ready()
        self.launch()
        # Screens from the launch on: none may show the app. The page's content exists once it
        # has loaded and held its ready signal back; a few screens after that must still not
        # show it. Only the splash's own fallback may end this look.
        held, shots, after_hold = False, 0, 0
        while after_hold < 5 and self.until_splash_fallback() > 1:
            shots += 1
            image = self.screenshot(f"busy-start-{shots}")
            if screens.shows_demo_app(image):
                self.keep_for_diagnosis(f"busy-start-{shots}.png")
                self.fail(f"screen {shots} after the launch shows the app before the hand-over")
            after_hold += held
            held = held or any(r.get("id") == "hold-ready" for r in self.service.reports())
        self.assertGreaterEqual(after_hold, 3, "the machine was too slow to look at the window "
                                               "between the page's load and the fallback")
        stop_busy()
        self.wait_for_screen(screens.shows_demo_app, "the app view", timeout=self.send_ready())

    def test_offline_page_while_the_service_is_down_and_back_when_it_returns(self):
        self.launch()
        self.wait_for_screen(screens.shows_demo_app, "the app view")
        self.service.stop()
        self.wait_for_screen(screens.shows_offline, "the offline page", timeout=25)
        probes_before = len(self.service.records())
        self.service.start()
        self.wait_for_screen(screens.shows_demo_app, "the app view again", timeout=25)
        later = self.service.records()[probes_before:]
        self.assertTrue(any(r["path"] == "/_api" for r in later), "the monitor probed again")

    def test_link_to_another_origin_goes_to_the_default_opener_and_the_page_stays(self):
        self.launch()
        self.wait_for_report(lambda r: r["kind"] == "loaded", "the page to load")
        self.service.push_action({"id": "out", "type": "click-link",
                                  "url": "https://example.com/docs?x=1"})
        wait_until(lambda: "https://example.com/docs?x=1" in self.opener.opened(),
                   what="the opener to be asked")
        # A same-origin window.open does nothing at all, and the page is still the same one.
        self.service.push_action({"id": "same", "type": "open", "url": self.service.url + "/chat"})
        self.service.push_action({"id": "after", "type": "fetch", "path": "/_api/health"})
        self.wait_for_report(lambda r: r.get("id") == "after", "the page to act again")
        loads = [r for r in self.service.reports() if r["kind"] == "loaded"]
        self.assertEqual(len(loads), 1)
        self.assertEqual(self.opener.opened(), ["https://example.com/docs?x=1"])

    def test_closing_hides_the_window_and_hints_once(self):
        self.launch()
        self.wait_for_screen(screens.shows_demo_app, "the app view")
        marker = self.data_folder / "close-to-tray-hinted"
        self.assertFalse(marker.exists())
        self.service.push_action({"id": "close", "type": "window", "method": "close"})
        self.wait_for_screen(screens.blank_screen, "the window to hide")
        self.assertEqual(marker.read_text(), "1")
        first = marker.stat().st_mtime_ns
        self.assertIsNone(self.program.poll(), "closing must not end the program")

        # A second launch brings the window back and hands over to the running program.
        second = self.launch()
        self.assertEqual(second.wait(timeout=20), 0)
        self.wait_for_screen(screens.shows_demo_app, "the window to come back")
        self.service.push_action({"id": "close-again", "type": "window", "method": "close"})
        self.wait_for_screen(screens.blank_screen, "the window to hide again")
        self.assertEqual(marker.stat().st_mtime_ns, first, "the hint is written only once")


class FatalStartTest(DesktopTestCase):
    def test_a_start_without_a_display_is_recorded_in_the_crash_log(self):
        del self.env["DISPLAY"]
        process = self.launch()
        self.assertNotEqual(process.wait(timeout=30), 0)
        self.assertIn("pelmor panic: panicked at ", self.stderr())
        self.assertIn("error while running Pelmor: cannot open the display", self.stderr())
        crash_log = (self.workdir / "home" / ".pelmor" / "crash.log").read_text()
        self.assertTrue(crash_log.startswith("panicked at "), crash_log)
        self.assertIn("error while running Pelmor: cannot open the display", crash_log)

    def test_a_web_url_the_navigation_rules_refuse_stops_the_start(self):
        # Port 99999 is no port: the page could never load, so the program stops at once.
        process = self.launch(env={"PELMOR_WEB_URL": "http://localhost:99999"})
        self.assertNotEqual(process.wait(timeout=60), 0)
        self.assertRegex(self.stderr(), r"pelmor panic: panicked at [^\n]+:\d+:\d+:\nweb url\n")


class PackagedPagesTest(DesktopTestCase):
    def test_splash_shows_the_mark_from_the_first_frame_then_the_page_with_its_line(self):
        # A web URL where nothing answers keeps the splash up until its fallback.
        self.env["PELMOR_WEB_URL"] = "http://127.0.0.1:9"
        self.launch()
        # The first screen taken once the window is on screen shows the mark already, long
        # before a web process could have painted the page.
        shots = []

        def once_mapped():
            mapped = bool(self.windows_named(WINDOW_TITLE, mapped=True))
            shots.append(self.screenshot(f"first-{len(shots)}"))
            return mapped
        wait_until(once_mapped, timeout=self.until_splash_fallback(), interval=0,
                   what="the window on screen")
        first = shots[-1]
        if not screens.shows_mark(first):
            self.keep_for_diagnosis(f"first-{len(shots) - 1}.png")
            self.fail("the window's first frame on screen does not show the mark")
        self.assertTrue(screens.background_like(first, (40, HEIGHT - 60, 120, HEIGHT - 20), 2))
        # Until its fallback the splash is all there is to see.
        page = self.wait_for_screen(screens.shows_splash, "the splash page",
                                    timeout=self.until_splash_fallback())
        # The page takes over with the mark where the first frame had it.
        before, after = screens.mark_centre(first), screens.mark_centre(page)
        self.assertLess(max(abs(before[0] - after[0]), abs(before[1] - after[1])), 2.0,
                        f"the mark moved from {before} to {after}")


if __name__ == "__main__":
    unittest.main()
