"""The engineer in the real program, driven through the local service's hub: the agent is
installed from the service's package, a session relays lines both ways, and stops end it."""

import json
import os

from harness import DesktopTestCase, http_json, wait_until

TOKEN = "engine e2e+token"


class EngineTest(DesktopTestCase):
    def setUp(self):
        super().setUp()
        http_json(self.service.url + "/__hub/tokens", {"token": TOKEN})
        self.data_folder.mkdir(parents=True, exist_ok=True)
        (self.data_folder / "runner-token").write_text(TOKEN)
        self.project = self.workdir / "project"
        self.project.mkdir()
        # No page is needed: the hub session starts from the token on disk.
        self.launch(env={"PELMOR_WEB_URL": "http://127.0.0.1:9"})
        hub = lambda: [s for s in http_json(self.service.url + "/__hub")["sessions"] if s["open"]]
        self.session = wait_until(hub, timeout=30, what="a hub session")[0]["id"]

    def send(self, request):
        http_json(self.service.url + "/__hub/send", {"request": request})

    def received(self):
        frames = http_json(self.service.url + "/__hub")["frames"]
        return [json.loads(f["data"]) for f in frames
                if f["session"] == self.session and f["direction"] == "in" and f["kind"] == "text"
                and f["data"] != '{"type":"heartbeat"}']

    def wait_message(self, predicate, what, timeout=60):
        return wait_until(lambda: [m for m in self.received() if predicate(m)], timeout=timeout,
                          what=what)[0]

    def result(self, request_id, timeout=60):
        return self.wait_message(lambda m: m.get("requestId") == request_id,
                                 f"the result of {request_id}", timeout)

    def test_install_start_talk_and_stop_through_the_hub(self):
        self.send({"op": "engine_status", "requestId": "status-1"})
        self.assertEqual(self.result("status-1")["payload"], {"installed": False, "version": None})

        self.send({"op": "engine_install", "requestId": "install"})
        self.assertEqual(self.result("install"), {"ok": True, "requestId": "install",
                                                  "type": "result",
                                                  "payload": {"installed": True,
                                                              "version": "0.160.0"}})
        percents = [m["percent"] for m in self.received() if m["type"] == "engine_setup"]
        self.assertEqual((percents[0], percents[1], percents[-1]), (5, 8, 100))
        agent = self.data_folder / "engine" / "0.160.0" / "codex-acp"
        self.assertTrue(os.access(agent, os.X_OK))
        manifest = [r["path"] for r in self.service.records() if "/runner/engine" in r["path"]]
        self.assertEqual(manifest, ["/_api/runner/engine?token=engine%20e2e%2Btoken"])

        self.send({"op": "engine_start", "requestId": "start",
                   "args": {"engineId": "e1", "cwd": str(self.project)}})
        self.assertEqual(self.result("start")["payload"], {"started": True})
        self.send({"op": "engine_in", "args": {"engineId": "e1", "line": '{"id":7,"method":"hi"}'}})
        out = self.wait_message(lambda m: m["type"] == "engine_out", "the agent's answer")
        self.assertEqual(json.loads(out["line"]),
                         {"id": 7, "result": {"echo": {"id": 7, "method": "hi"}}})

        self.send({"op": "engine_stop", "requestId": "stop-e1", "args": {"engineId": "e1"}})
        self.assertEqual(self.result("stop-e1")["ok"], True)
        self.wait_message(lambda m: m == {"type": "engine_exit", "engineId": "e1", "code": 0},
                          "the session's end")

    def test_the_hubs_stop_ends_every_session(self):
        self.send({"op": "engine_start", "requestId": "a",
                   "args": {"engineId": "a", "cwd": str(self.project)}})
        started = self.result("a")
        self.assertEqual(started["ok"], True, f"{started}; the program said: {self.stderr()}")
        other = self.workdir / "other"
        other.mkdir()
        self.send({"op": "engine_start", "requestId": "b",
                   "args": {"engineId": "b", "cwd": str(other)}})
        started = self.result("b")
        self.assertEqual(started["ok"], True, f"{started}; the program said: {self.stderr()}")
        self.send({"op": "engine_start", "requestId": "c",
                   "args": {"engineId": "c", "cwd": str(self.project)}})
        self.assertEqual(self.result("c")["error"],
                         "Another build is already running in this folder.")

        self.send({"op": "stop", "requestId": "stop-all"})
        self.assertEqual(self.result("stop-all")["ok"], True)
        for engine_id in ("a", "b"):
            self.wait_message(lambda m, e=engine_id: m.get("type") == "engine_exit"
                              and m["engineId"] == e, f"the end of session {engine_id}")

    def test_a_refused_package_fails_the_install_with_its_sentence(self):
        http_json(self.service.url + "/__engine/fail", {"package": 410})
        self.send({"op": "engine_install", "requestId": "install"})
        sentence = "Couldn't download the engineer. The package isn't available. Try again later."
        self.assertEqual(self.result("install")["error"], sentence)
        wait_until(lambda: f"pelmor runner: engineer install: {sentence}" in self.stderr(),
                   what="the install failure on standard error")
