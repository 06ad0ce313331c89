"""Tests of the demo page in a real WebKit web view (WebKitGTK's MiniBrowser under Xvfb), driven
through the service's action queue exactly as the end-to-end tests drive it in the program."""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from service_process import ServiceProcess

MINIBROWSER = next(iter(sorted(glob.glob("/usr/lib/*/webkit2gtk-4.1/MiniBrowser"))), None)
XVFB = shutil.which("Xvfb")


def start_xvfb() -> tuple[subprocess.Popen, str]:
    # Xvfb picks a free display itself and writes its number once it accepts clients.
    read_end, write_end = os.pipe()
    process = subprocess.Popen([XVFB, "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                "-nolisten", "tcp"], pass_fds=(write_end,),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as announcement:
        number = announcement.readline().strip()
    if not number:
        process.kill()
        process.wait()
        raise RuntimeError("Xvfb did not start")
    return process, f":{number}"


def field(report: dict, dotted: str):
    value = report
    for key in dotted.split("."):
        value = value[key]
    return value


@unittest.skipUnless(MINIBROWSER and XVFB, "needs Xvfb and WebKitGTK's MiniBrowser")
class DemoPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.folder = tempfile.TemporaryDirectory()
        home = Path(cls.folder.name)
        cls.service = ServiceProcess(home).start()
        cls.xvfb, display = start_xvfb()
        environment = {**os.environ, "DISPLAY": display, "HOME": str(home),
                       "XDG_DATA_HOME": str(home / "data"), "XDG_CACHE_HOME": str(home / "cache"),
                       "XDG_CONFIG_HOME": str(home / "config"), "NO_AT_BRIDGE": "1"}
        environment.pop("WAYLAND_DISPLAY", None)
        cls.browser = subprocess.Popen([MINIBROWSER, f"{cls.service.url}/dashboard"],
                                       env=environment, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        try:
            cls.service.wait_for("/__reports", lambda report: report.get("kind") == "loaded", 60)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls) -> None:
        for process in (cls.browser, cls.xvfb):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        cls.service.stop()
        cls.service.close_pipes()
        cls.folder.cleanup()

    def perform(self, action: dict) -> dict:
        queued = self.service.post_json("/__actions", action).json()
        return self.service.wait_for(
            "/__reports",
            lambda report: report.get("kind") == "action" and report.get("id") == queued["id"])

    def loaded_reports(self) -> list[dict]:
        return [report for report in self.service.get_json("/__reports")
                if report.get("kind") == "loaded"]

    def test_loads_without_a_bridge_and_stays_on_the_page(self) -> None:
        first = self.loaded_reports()[0]
        self.assertEqual(first["href"], f"{self.service.url}/dashboard")
        self.assertFalse(first["hasBridge"])
        self.assertIsNone(first["webOrigin"])
        self.assertNotIn("PelmorDesktop", first["userAgent"])
        # A page that had left for the internal ready address would take no further action.
        self.assertTrue(self.perform({"type": "fetch", "path": "/_api/health"})["ok"])

    def test_actions_report_their_outcomes(self) -> None:
        cases = [
            ({"type": "fetch", "path": "/_api/echo/x?y=1", "method": "POST", "body": {"a": 1}},
             {"ok": True, "result.status": 200, "result.contentType": "application/json",
              "result.body.method": "POST", "result.body.path": "/_api/echo/x?y=1",
              "result.body.body": '{"a":1}'}),
            ({"type": "fetch", "path": "/_api/echo", "method": "PUT", "body": "plain",
              "headers": {"X-Demo": "1"}},
             {"ok": True, "result.body.method": "PUT", "result.body.body": "plain"}),
            ({"type": "fetch", "path": "/assets/missing.js"},
             {"ok": True, "result.status": 404, "result.body": "Not Found"}),
            ({"type": "xhr", "path": "/_api/session"},
             {"ok": True, "result.status": 401, "result.body": {"error": "signed out"}}),
            ({"type": "eventsource", "path": "/_api/events?count=3&interval_ms=50", "count": 3},
             {"ok": True, "result.messages": ["0", "1", "2"]}),
            ({"type": "eventsource", "path": "/_api/events?count=1&interval_ms=0", "count": 3},
             {"ok": False, "error": 'the event stream failed after 1 of 3 messages: ["0"]'}),
            ({"type": "bridge", "member": "computerName", "args": []},
             {"ok": False, "error": "no desktop bridge"}),
            ({"type": "nope"}, {"ok": False, "error": "unknown action type: nope"}),
            ({"type": "navigate", "url": "http://[bad"}, {"ok": False}),
        ]
        for action, expected in cases:
            with self.subTest(action=action):
                outcome = self.perform(action)
                for dotted, value in expected.items():
                    self.assertEqual(field(outcome, dotted), value, outcome)
        echoed_headers = self.perform({"type": "fetch", "path": "/_api/echo",
                                       "headers": {"X-Demo": "yes"}})["result"]["body"]["headers"]
        self.assertIn(["X-Demo", "yes"], echoed_headers)

    def test_navigations_report_first_and_the_new_page_takes_over(self) -> None:
        cases = [
            ({"type": "navigate", "url": "/chat"}, f"{self.service.url}/chat"),
            ({"type": "click-link", "url": "/dashboard?via=link"},
             f"{self.service.url}/dashboard?via=link"),
            ({"type": "reload"}, f"{self.service.url}/dashboard?via=link"),
        ]
        for action, href in cases:
            with self.subTest(action=action):
                loaded_before = len(self.loaded_reports())
                self.assertTrue(self.perform(action)["ok"])
                self.service.wait_for("/__reports", lambda report: report.get("kind") == "loaded"
                                      and report["href"] == href
                                      and len(self.loaded_reports()) > loaded_before)
        # The page that arrived last still takes actions.
        self.assertTrue(self.perform({"type": "fetch", "path": "/_api/health"})["ok"])


if __name__ == "__main__":
    unittest.main()
