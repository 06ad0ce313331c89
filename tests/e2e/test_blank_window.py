"""A window whose page never shows a frame: the real program under Xvfb, its web processes
stopped from outside once the page has loaded, as a web process hung in a GPU driver would be."""

import time
import unittest

import screens
from harness import DesktopTestCase, WebProcessStopper, wait_until

GUARD_LINE = ("pelmor ui: the app view showed nothing within 10 s of its page loading; "
              "restarting with the safe rendering settings (remembered in {mark})")
SAFE_START_LINE = "pelmor ui: using the safe rendering settings remembered in {mark}"


class BlankWindowTest(DesktopTestCase):
    def test_a_page_that_never_paints_restarts_the_program_with_the_safe_settings(self):
        # The page loads in the hidden app view and holds its ready signal back, so the app
        # view comes on screen only at the splash's fallback, its page long loaded. From then
        # on no frame can come: every web process of the program is stopped.
        mark = self.data_folder / "safe-rendering"
        guard_line = GUARD_LINE.format(mark=mark)
        self.hold_ready()
        launched = self.launch()
        self.wait_for_report(lambda r: r.get("id") == "hold-ready", "the page to hold back ready")
        time.sleep(1)
        stopper = WebProcessStopper(launched.pid)
        self.addCleanup(stopper.resume)
        deadline = time.monotonic() + 60
        while guard_line not in self.stderr():
            self.assertLess(time.monotonic(), deadline, "no guard line:\n" + self.stderr())
            self.assertIsNone(launched.poll(), self.stderr())
            stopper.stop_new()
            time.sleep(0.02)
        self.assertTrue(stopper.stopped, "the views' web processes never started")
        # The old web processes may go now; the restarted program makes its own.
        stopper.resume()
        self.assertTrue(mark.exists())

        # The same process, started again in place, renders with the safe settings and shows
        # the page; it is not restarted a second time.
        wait_until(lambda: SAFE_START_LINE.format(mark=mark) in self.stderr(), timeout=30,
                   what="the restarted program")
        self.assertIsNone(launched.poll(), self.stderr())
        self.wait_for_screen(screens.shows_demo_app, "the app view after the restart", timeout=40)
        with open(f"/proc/{launched.pid}/environ", "rb") as environ:
            variables = environ.read().split(b"\0")
        self.assertIn(b"WEBKIT_DISABLE_DMABUF_RENDERER=1", variables)
        self.assertIn(b"WEBKIT_DISABLE_COMPOSITING_MODE=1", variables)
        self.assertEqual(self.stderr().count(guard_line), 1, self.stderr())

    def test_a_remembered_choice_is_used_from_the_start(self):
        mark = self.data_folder / "safe-rendering"
        mark.parent.mkdir(parents=True)
        mark.write_text("1\n")
        self.launch()
        self.wait_for_screen(screens.shows_demo_app, "the app view", timeout=40)
        self.assertIn(SAFE_START_LINE.format(mark=mark), self.stderr())
        self.assertNotIn("restarting with the safe rendering settings", self.stderr())


if __name__ == "__main__":
    unittest.main()
