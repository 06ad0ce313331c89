"""The window, the splash hand-over, the offline page, links and closing to the tray, with the
real program under Xvfb against the local service."""

import unittest

import screens
from harness import DesktopTestCase, wait_until

USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/131.0.0.0 Safari/537.36 PelmorDesktop/0.0.15 (loopback 0; linux)")


class WindowTest(DesktopTestCase):
    def header(self, record, name):
        return next((v for k, v in record["headers"] if k.lower() == name), None)

    def test_start_url_is_requested_with_the_desktop_user_agent_and_ready_dismisses_splash(self):
        self.launch()
        start = wait_until(
            lambda: next((r for r in self.service.records() if r["path"] == "/dashboard"), None),
            what="the start URL")
        self.assertEqual(start["method"], "GET")
        self.assertEqual(self.header(start, "user-agent"), USER_AGENT)
        self.assertIn("pelmor ui: no SPA at $RESOURCE/ui (release) or ui/dist (debug bundled)",
                      self.stderr())
        # The demo application signals readiness as soon as it has loaded; the splash gives way
        # before its own fallback could have taken it away.
        self.wait_for_report(lambda r: r["kind"] == "loaded", "the page to load")
        self.wait_for_screen(screens.shows_demo_app, "the app view",
                             timeout=self.until_splash_fallback())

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
    def test_splash_page_shows_the_mark_and_a_line_on_the_dark_background(self):
        # A web URL where nothing answers keeps the splash up until its fallback.
        self.env["PELMOR_WEB_URL"] = "http://127.0.0.1:9"
        self.launch()
        # Until its fallback the splash is all there is to see.
        wait_until(lambda: screens.shows_splash(self.screenshot("splash")),
                   timeout=self.until_splash_fallback(), interval=0.3, what="the splash page")


if __name__ == "__main__":
    unittest.main()
