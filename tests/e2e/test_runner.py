"""The build runner in the real program: the demo page connects the computer, the local
service's hub sees the session, its heartbeats and the answers to its requests, and the session
survives a restart of the hub."""

import json
import stat
import time

from harness import DesktopTestCase, http_json, wait_until

HEARTBEAT = '{"type":"heartbeat"}'
# The session's heartbeat interval is 15 s and its retry wait at most 5 s; the limits below
# leave room for a busy machine.
HEARTBEAT_WAIT = 60
RECONNECT_WAIT = 60


class RunnerTest(DesktopTestCase):
    def hub(self):
        return http_json(self.service.url + "/__hub")

    def open_sessions(self):
        return [s for s in self.hub()["sessions"] if s["open"]]

    def frames_in(self, session, kind="text"):
        return [f["data"] for f in self.hub()["frames"]
                if f["session"] == session and f["direction"] == "in" and f["kind"] == kind]

    def send(self, request):
        return http_json(self.service.url + "/__hub/send", {"request": request})

    def test_the_demo_page_connects_the_computer_and_the_hub_is_answered(self):
        self.launch()
        self.wait_for_report(lambda r: r.get("kind") == "loaded", "the demo page")
        self.service.push_action({"id": "connect", "type": "click-button",
                                  "text": "Connect this computer"})
        self.wait_for_report(lambda r: r.get("kind") == "runner-enrolled", "the enrollment")
        session = wait_until(self.open_sessions, timeout=30, what="a hub session")[0]

        token_file = self.data_folder / "runner-token"
        self.assertEqual(token_file.read_text(), session["token"])
        self.assertEqual(stat.S_IMODE(token_file.stat().st_mode), 0o600)

        self.service.push_action({"id": "status", "type": "invoke", "command": "runner_status"})
        status = self.wait_for_report(lambda r: r.get("id") == "status", "runner_status")
        self.assertEqual((status["ok"], status["result"]), (True, False))

        self.send({"op": "stop", "requestId": "e2e-stop"})
        reply = '{"ok":true,"payload":{},"requestId":"e2e-stop","type":"result"}'
        wait_until(lambda: reply in self.frames_in(session["id"]), timeout=30, what="stop reply")
        wait_until(lambda: HEARTBEAT in self.frames_in(session["id"]), timeout=HEARTBEAT_WAIT,
                   interval=0.5, what="a heartbeat")

        # The hub goes away and comes back on the same port: the runner returns by itself.
        self.service.stop()
        stopped_at = time.monotonic()
        self.service.start()
        again = wait_until(lambda: [s for s in self.open_sessions() if s["token"] == session["token"]],
                           timeout=RECONNECT_WAIT, what="the session after the restart")[0]
        print(f"runner back {time.monotonic() - stopped_at:.2f} s after the hub stopped")
        self.send({"op": "nope", "requestId": "after"})
        wait_until(lambda: any('"requestId":"after"' in text for text in self.frames_in(again["id"])),
                   timeout=30, what="an answer after the restart")
        lines = [line for line in self.stderr().splitlines() if line.startswith("pelmor runner: ")]
        self.assertIn("pelmor runner: read failed", lines)
        self.assertNotIn(session["token"], self.stderr())

    def test_a_token_on_disk_connects_without_any_page(self):
        http_json(self.service.url + "/__hub/tokens", {"token": "disk token"})
        self.data_folder.mkdir(parents=True, exist_ok=True)
        (self.data_folder / "runner-token").write_text(" disk token\n")
        # No page can load: the web application's address leads nowhere.
        self.launch(env={"PELMOR_WEB_URL": "http://127.0.0.1:9"})
        session = wait_until(self.open_sessions, timeout=30, what="a hub session")[0]
        self.assertEqual(session["token"], "disk token")
        self.assertEqual(self.service.reports(), [])
        records = [r["path"] for r in self.service.records() if "runner/ws" in r["path"]]
        self.assertEqual(records, ["/_api/runner/ws?token=disk+token"])

    def test_an_unknown_token_is_deleted_and_logged(self):
        self.data_folder.mkdir(parents=True, exist_ok=True)
        (self.data_folder / "runner-token").write_text("forgotten")
        self.launch()
        wait_until(lambda: not (self.data_folder / "runner-token").exists(), timeout=30,
                   what="the token's deletion")
        wait_until(lambda: "pelmor runner: no token\n" in self.stderr(), timeout=30,
                   what="the no-token line")
        self.assertIn("pelmor runner: This computer isn't signed in for builds. Open Pelmor and "
                      "connect this computer again.\n", self.stderr())
        self.assertEqual(self.open_sessions(), [])


if __name__ == "__main__":
    import unittest
    unittest.main()
