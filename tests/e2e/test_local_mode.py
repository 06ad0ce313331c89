"""Local mode: the program serves the interface files from its gate and forwards the page's API
calls to the service with its own cookie jar."""

import json
import os
import stat
import unittest
import urllib.error
import urllib.parse
import urllib.request

from harness import DesktopTestCase, stop_process, wait_until
from remote_debug import Inspector, free_port


class LocalModeTest(DesktopTestCase):
    def start_local(self, env=None):
        earlier = len(self.service.reports())
        self.launch(mode="local", env=env)
        loaded = self.wait_for_report(lambda r: r["kind"] == "loaded", "the page to load",
                                      skip=earlier)
        gate = urllib.parse.urlsplit(loaded["href"])
        self.assertEqual(gate.hostname, "127.0.0.1")
        self.assertNotEqual(gate.port, self.service.port, "the page comes from the gate")
        self.assertEqual(gate.path, "/dashboard")
        self.assertEqual(loaded["webOrigin"], self.service.url)
        self.assertIn("pelmor ui dir: ", self.stderr())
        return f"http://127.0.0.1:{gate.port}"

    def act(self, action):
        action_id = f"{action['type']}-{len(self.service.reports())}-{os.urandom(4).hex()}"
        self.service.push_action({**action, "id": action_id})
        report = self.wait_for_report(lambda r: r.get("id") == action_id, action_id, timeout=30)
        self.assertTrue(report["ok"], report)
        return report["result"]

    def headers_of(self, echoed):
        return {name.lower(): value for name, value in echoed["headers"]}

    def test_fetch_xhr_and_event_source_reach_the_service_as_the_desktop(self):
        self.start_local()
        signed_in = self.act({"type": "fetch", "path": "/_api/session/login", "method": "POST"})
        self.assertEqual(signed_in["status"], 200)

        for kind in ("fetch", "xhr"):
            echoed = self.act({"type": kind, "path": f"/_api/echo/{kind}?a=1"})["body"]
            headers = self.headers_of(echoed)
            self.assertEqual(echoed["path"], f"/_api/echo/{kind}?a=1")
            self.assertEqual(headers["x-pelmor-client"], "desktop")
            self.assertEqual(headers["x-pelmor-client-version"], "0.0.15")
            self.assertEqual(headers["x-pelmor-client-os"], "linux")
            self.assertEqual(headers["origin"], self.service.url)
            self.assertIn("pelmor_session=", headers["cookie"])
            self.assertIn("pelmor_csrf=", headers["cookie"])
            # The gate secret is for the gate alone; the page's own browser headers stay home.
            self.assertNotIn("x-pelmor-origin", headers)
            self.assertNotIn("referer", headers)

        streamed = self.act({"type": "eventsource", "path": "/_api/events?count=3&interval_ms=50",
                             "count": 3})
        self.assertEqual(streamed["messages"], ["0", "1", "2"])
        events = [r for r in self.service.records() if r["path"].startswith("/_api/events")]
        self.assertEqual(events[-1]["path"], "/_api/events?count=3&interval_ms=50")

        cookie_file = self.data_folder / "session-cookies.json"
        self.assertEqual(stat.S_IMODE(cookie_file.stat().st_mode), 0o600)
        self.assertIn('"pelmor_session"', cookie_file.read_text())

    def test_the_secret_goes_only_to_the_pages_own_api(self):
        # WebKit's own URL parsing decides where a request goes; the gate script must agree with
        # it, so this runs in the real page: an event source shows in its URL whether it got
        # the secret.
        inspector = Inspector(free_port())
        gate = self.start_local(env={"WEBKIT_INSPECTOR_HTTP_SERVER":
                                     f"127.0.0.1:{inspector.port}"})
        view = inspector.view(lambda url: url.startswith(gate + "/"))
        self.addCleanup(view.close)
        cases = {
            "/_api/events": True,
            gate + "/_api/events": True,
            "_api/events": True,
            "https://elsewhere.example/_api/events": False,
            "//elsewhere.example/_api/events": False,
            "/\\elsewhere.example/_api/events": False,
            gate.replace("127.0.0.1", "localhost") + "/_api/events": False,
            "https://elsewhere.example/x?next=/_api/events": False,
            "/chat?next=/_api/events": False,
        }
        # The gate's content policy refuses plain-http addresses of other origins outright (the
        # constructor throws); such a request never leaves, so it carries nothing either.
        carried = view.evaluate(
            f"{json.dumps(list(cases))}.map((url) => {{ let source; try {{"
            " source = new EventSource(url); } catch (e) { return false; }"
            " const carries = source.url.includes('pelmor_gate='); source.close();"
            " return carries; })")
        self.assertEqual(dict(zip(cases, carried)), cases)

    def test_a_restart_keeps_the_session_and_sign_out_ends_it(self):
        self.start_local()
        self.act({"type": "fetch", "path": "/_api/session/login", "method": "POST"})
        stop_process(self.program)

        self.start_local()
        session = self.act({"type": "fetch", "path": "/_api/session"})
        self.assertEqual(session["status"], 200)
        self.assertTrue(session["body"]["signedIn"])

        self.act({"type": "fetch", "path": "/_api/session/logout", "method": "POST"})
        self.assertEqual(self.act({"type": "fetch", "path": "/_api/session"})["status"], 401)
        self.assertEqual((self.data_folder / "session-cookies.json").read_text(), "[]")

    def test_other_local_programs_cannot_use_the_gate_without_the_secret(self):
        gate = self.start_local()
        self.act({"type": "fetch", "path": "/_api/session/login", "method": "POST"})
        before = len(self.service.records())
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(gate + "/_api/session", timeout=5)
        self.assertEqual(refused.exception.code, 403)
        self.assertEqual(refused.exception.read(), b"Forbidden")
        with self.assertRaises(urllib.error.HTTPError) as wrong:
            urllib.request.urlopen(gate + "/_api/session?pelmor_gate=" + "0" * 64, timeout=5)
        self.assertEqual(wrong.exception.code, 403)
        self.assertFalse(any(r["path"].startswith("/_api/session")
                             for r in self.service.records()[before:]),
                         "a refused call never reaches the service")
        # The interface files themselves are public, as they are on the web.
        with urllib.request.urlopen(gate + "/chat/abc", timeout=5) as page:
            self.assertIn(b'id="root"', page.read())


if __name__ == "__main__":
    unittest.main()
