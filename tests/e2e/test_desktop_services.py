"""What the desktop does around the window must never hold up the window: a notification service
that never answers, pop-ups opened from script, a web process that dies or never paints. The real
program under Xvfb against the local service."""

import json
import os
import signal
import time
import unittest
from pathlib import Path

import screens
from harness import (DesktopTestCase, NotificationServer, WebProcessStopper, stop_process,
                     wait_until, web_processes)
from remote_debug import Inspector, free_port

# A synchronous D-Bus call gives up after 25 seconds; a main thread that waited on the stalled
# service would answer nothing before then.
DBUS_CALL_TIMEOUT = 25.0


class DesktopServicesTest(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.steps = 0

    def act(self, action, timeout=30.0):
        self.steps += 1
        step = f"step-{self.steps}"
        self.service.push_action({"id": step, **action})
        return self.wait_for_report(lambda r: r["kind"] == "action" and r.get("id") == step,
                                    f"the page's answer to {step}", timeout)

    def loads(self):
        return [r for r in self.service.reports() if r["kind"] == "loaded"]

    def report_time(self, step):
        """When the service received the page's report of an action (its own clock)."""
        for record in self.service.records():
            if record["path"] == "/_api/demo/report":
                body = json.loads(record["body"])
                if body.get("kind") == "action" and body.get("id") == step:
                    return record["time"]
        raise AssertionError(f"no report of {step} recorded")

    def test_a_notification_service_that_never_answers_does_not_hold_up_the_window(self):
        server = NotificationServer(self.env, self.workdir, stall=True)
        self.addCleanup(server.stop)
        self.launch()
        self.wait_for_report(lambda r: r["kind"] == "loaded", "the page to load")

        # Closing the window the first time tells the user, in a notification, where it went.
        closed = self.act({"type": "window", "method": "close"})
        self.assertEqual((closed["ok"], closed.get("result")), (True, None), closed)
        call = wait_until(server.notifications, what="the notification to reach the service")[0]
        self.assertEqual((call["app_name"], call["summary"]), ("Pelmor", "Still in the tray"))

        # The service still holds that call; the page's calls are answered all the same.
        self.assertEqual(self.act({"type": "bridge", "member": "computerName"})["ok"], True)
        answered_after = self.report_time(f"step-{self.steps}") - call["time"]
        self.assertLess(answered_after, DBUS_CALL_TIMEOUT - 5,
                        "the page's call waited for the notification service")
        self.assertLess(self.report_time("step-1") - call["time"], DBUS_CALL_TIMEOUT - 5,
                        "closing the window waited for the notification service")
        self.assertIsNone(server.process.poll())

    def test_window_open_from_script_reaches_the_opener_and_the_page_stays(self):
        self.launch()
        self.wait_for_report(lambda r: r["kind"] == "loaded", "the page to load")
        # The page's actions run from a timer, never from a click: pop-up blocking would drop
        # these before the program saw them.
        self.act({"type": "open", "url": "https://example.com/popup?x=1"})
        wait_until(lambda: "https://example.com/popup?x=1" in self.opener.opened(),
                   what="the opener to be asked")
        self.act({"type": "open", "url": self.service.url + "/chat"})
        self.act({"type": "fetch", "path": "/_api/health"})
        self.assertEqual(self.opener.opened(), ["https://example.com/popup?x=1"])
        self.assertEqual(len(self.loads()), 1)
        self.assertIsNone(self.program.poll(), self.stderr())

    def test_every_new_window_route_reaches_the_policy_once_and_no_window_is_made(self):
        inspector = Inspector(free_port())
        self.launch(env={"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{inspector.port}"})
        self.wait_for_report(lambda r: r["kind"] == "loaded", "the page to load")
        page = inspector.view(lambda url: url.startswith(self.service.url + "/"))
        self.addCleanup(page.close)
        wait_until(lambda: len(inspector.targets()) == 1, what="the splash to give way")
        # Every way a page asks for a new window, none from a click; each reaches the opener
        # exactly once when it names a web page of another origin, and never otherwise.
        # The ones that must not reach it come first, so that one wrongly handed over shows
        # before the last web page's turn is seen.
        cases = [
            ("a file", "window.open('@URL@');", "file:///etc/passwd"),
            ("a network share", "window.open('@URL@');", "smb://example.com/share"),
            ("the program's own scheme", "window.open('@URL@');",
             "pelmor://open?url=https%3A%2F%2Fexample.com%2Fauth%2Fdesktop-google"),
            ("a page of the same origin", "window.open('@URL@');", self.service.url + "/chat"),
            ("a link with a new-window target",
             "const a = document.createElement('a'); a.href = '@URL@'; a.target = '_blank';"
             " document.body.append(a); a.click();", "https://example.com/link"),
            ("a form with a new-window target",
             "const f = document.createElement('form'); f.action = '@URL@'; f.target = '_blank';"
             " document.body.append(f); f.submit();", "https://example.com/form?"),
            ("window.open from a sub-frame",
             "const fr = document.createElement('iframe'); document.body.append(fr);"
             " fr.contentWindow.open('@URL@');", "https://example.com/frame"),
            ("window.open without an opener", "window.open('@URL@', '_blank', 'noopener');",
             "https://example.com/noopener"),
        ]
        expected = []
        for what, script, url in cases:
            with self.subTest(what):
                page.run("(() => { " + script.replace("@URL@", url) + " })()")
                if url.startswith("https://example.com/"):
                    expected.append(url)
                    wait_until(lambda: url in self.opener.opened(), what="the opener to be asked")
        # The page answers again after the last request: everything before it was decided.
        self.act({"type": "fetch", "path": "/_api/health"})
        self.assertEqual(self.opener.opened(), expected)
        # A window made for any of them would be one more inspectable view.
        self.assertEqual(len(inspector.targets()), 1, inspector.targets())
        self.assertEqual(len(self.loads()), 1)

    def test_the_application_comes_back_when_its_web_process_dies(self):
        self.launch()
        self.wait_for_report(lambda r: r["kind"] == "loaded", "the page to load")
        wait_until(lambda: screens.shows_demo_app(self.screenshot("before")), timeout=30,
                   interval=0.3, what="the app view")
        victims = web_processes(self.program.pid)
        self.assertTrue(victims, "no web process found under the program")
        for pid in victims:
            os.kill(pid, signal.SIGKILL)
        wait_until(lambda: len(self.loads()) >= 2, timeout=60, what="the page to load again")
        self.assertIn("pelmor ui: the web process of view app crashed; reloading it",
                      self.stderr())
        wait_until(lambda: screens.shows_demo_app(self.screenshot("after")), timeout=30,
                   interval=0.3, what="the app view to come back")
        self.assertEqual(self.act({"type": "bridge", "member": "computerName"})["ok"], True)

    def test_the_splash_gives_way_by_its_fallback_when_no_page_ever_paints(self):
        # Every web process is stopped as soon as it appears, long before a page could paint:
        # no first frame and no ready signal until well past the splash's fallback. The
        # hand-over is then the main thread's alone, and the page holds its ready signal back
        # even once it runs again.
        self.hold_ready()
        inspector = Inspector(free_port())
        launched = self.launch(env={"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{inspector.port}"})
        stopper = WebProcessStopper(launched.pid)
        self.addCleanup(stopper.resume)
        while self.until_splash_fallback(launched) > -3:
            stopper.stop_new()
            self.assertIsNone(launched.poll(), self.stderr())
            time.sleep(0.005)
        self.assertGreaterEqual(len(stopper.stopped), 2, "the views' web processes never started")
        stopper.resume()
        self.wait_for_screen(screens.shows_demo_app, "the app view", timeout=30)
        self.assertTrue(any(r.get("id") == "hold-ready" for r in self.service.reports()),
                        "the page sent its ready signal")
        wait_until(lambda: len(inspector.targets()) == 1, what="only the app view")

    def test_the_offline_pages_title_bar_comes_from_its_packaged_script(self):
        # The page loads, but the service's API cannot be reached: the offline view comes up.
        self.env["PELMOR_API_URL"] = "http://127.0.0.1:9/_api"
        inspector = Inspector(free_port())
        self.launch(env={"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{inspector.port}"})
        offline = inspector.view(lambda url: url == "pelmor-app://app/offline.html", timeout=60)
        self.addCleanup(offline.close)
        self.assertEqual(offline.evaluate("document.getElementById('maximize').title"),
                         "Maximize")
        offline.run("document.getElementById('maximize').click()")
        wait_until(lambda: offline.evaluate("document.getElementById('maximize').title")
                   == "Restore", what="the maximise button to offer Restore")


class SignInKeptTest(DesktopTestCase):
    """Remote mode: the web views' own cookies are the sign-in."""

    def session_cookie(self, record):
        for name, value in record["headers"]:
            if name.lower() == "cookie":
                for piece in value.split(";"):
                    key, _, cookie = piece.strip().partition("=")
                    if key == "pelmor_session":
                        return cookie
        return None

    def test_a_remembered_sign_in_survives_a_restart(self):
        first = self.launch()
        self.wait_for_report(lambda r: r["kind"] == "loaded", "the page to load")
        self.service.push_action({"id": "login", "type": "fetch",
                                  "path": "/_api/session/login?remember=1", "method": "POST"})
        self.wait_for_report(lambda r: r.get("id") == "login", "the sign-in")
        cookie = wait_until(lambda: next((self.session_cookie(r) for r in self.service.records()
                                          if self.session_cookie(r)), None),
                            what="a request carrying the session cookie")
        stop_process(first)

        # The web views' storage: the cookies, and the cache of what the signed-in application
        # was sent.
        folder = self.data_folder / "webview"
        cache = Path(self.env["XDG_CACHE_HOME"]) / "com.pelmor.app" / "webview"
        self.assertTrue(any(cache.iterdir()), "the views keep no cache there")
        for private in (folder, cache):
            with self.subTest(folder=str(private)):
                self.assertEqual(private.stat().st_mode & 0o777, 0o700)
        for stored in folder.glob("cookies.sqlite*"):
            with self.subTest(file=stored.name):
                self.assertEqual(stored.stat().st_mode & 0o077, 0, "readable by others")

        seen = len(self.service.records())
        self.launch()
        start = wait_until(lambda: next((r for r in self.service.records()[seen:]
                                         if r["path"] == "/dashboard"), None),
                           what="the second start's page")
        self.assertEqual(self.session_cookie(start), cookie)


if __name__ == "__main__":
    unittest.main()
