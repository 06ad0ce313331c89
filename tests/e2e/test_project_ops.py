"""The hub's project operations in the real program, asked over the real hub session: a tool
check, a snapshot, an upload to the local service's https endpoint (trusted only through
SSL_CERT_FILE) and a preview that counts as a running build until the hub stops it."""

import itertools
import json
import shlex
import socket
import subprocess
import urllib.request
from pathlib import Path

from harness import DesktopTestCase, http_json, wait_until

TOKEN = "project token"

# Answers each client with its folder and arguments.
DEV_SERVER = Path(__file__).resolve().parents[1] / "support" / "dev_server.py"


class ProjectOperationsTest(DesktopTestCase):
    service_tls = True

    def setUp(self):
        super().setUp()
        http_json(self.service.url + "/__hub/tokens", {"token": TOKEN})
        self.data_folder.mkdir(parents=True, exist_ok=True)
        (self.data_folder / "runner-token").write_text(TOKEN)
        (Path(self.env["HOME"]) / ".gitconfig").write_text("[user]\n\tname = Someone Else\n"
                                              "\temail = else@example.com\n")
        # Node.js and npm as small stand-ins that log how they were asked; git is the real one.
        self.tools = self.workdir / "tools"
        self.tools.mkdir()
        self.tool_log = self.workdir / "tools.log"
        for name in ("node", "npm"):
            program = self.tools / name
            program.write_text(f"#!/bin/sh\necho \"{name} $*\" >> '{self.tool_log}'\n")
            program.chmod(0o755)
        self.project = self.workdir / "project"
        self.project.mkdir()
        self.git("init", "-q")

    def git(self, *args):
        """git in the project, with the program's home and so the same user identity."""
        return subprocess.run(["git", *args], cwd=self.project, capture_output=True, text=True,
                              check=True, env=self.env).stdout

    def ask(self, request):
        """Sends a request over the newest session and returns the runner's reply to it."""
        http_json(self.service.url + "/__hub/send", {"request": request})

        def reply():
            for frame in http_json(self.service.url + "/__hub")["frames"]:
                if frame["direction"] == "in" and frame["kind"] == "text":
                    message = json.loads(frame["data"])
                    if message.get("requestId") == request["requestId"]:
                        return message
            return None
        return wait_until(reply, timeout=60, what=f"the reply to {request['requestId']}")

    def runner_status(self, name):
        self.service.push_action({"id": name, "type": "invoke", "command": "runner_status"})
        status = self.wait_for_report(lambda r: r.get("id") == name, name)
        self.assertTrue(status["ok"], status)
        return status["result"]

    def test_the_hub_checks_tools_saves_uploads_and_previews(self):
        self.launch(env={"SSL_CERT_FILE": str(self.workdir / "tls" / "ca.pem"),
                         "PATH": f"{self.tools}:{self.env['PATH']}"})
        wait_until(lambda: [s for s in http_json(self.service.url + "/__hub")["sessions"]
                            if s["open"]], timeout=30, what="a hub session")
        self.wait_for_report(lambda r: r.get("kind") == "loaded", "the demo page")
        cwd = str(self.project)

        reply = self.ask({"op": "preflight", "requestId": "tools", "cwd": cwd})
        self.assertEqual(reply, {"type": "result", "requestId": "tools", "ok": True,
                                 "payload": {"missing": []}})
        self.assertEqual(self.tool_log.read_text(), "node --version\nnpm --version\n")

        (self.project / "index.html").write_text("<h1>hello</h1>\n")
        reply = self.ask({"op": "git_save", "requestId": "save", "cwd": cwd})
        self.assertTrue(reply["ok"], reply)
        sha = self.git("rev-parse", "HEAD").strip()
        self.assertEqual(reply["payload"], {"saved": True, "sha": sha})
        self.assertEqual(self.git("log", "-1", "--format=%an <%ae> %s"),
                         "Pelmor <runner@pelmor.invalid> Save-the-step\n")
        self.assertEqual(self.git("config", "user.name"), "Someone Else\n")
        reply = self.ask({"op": "git_head", "requestId": "head", "cwd": cwd})
        self.assertEqual(reply["payload"], {"sha": sha})

        url = http_json(self.service.url + "/__uploads", {})["url"]
        reply = self.ask({"op": "uploadArtifacts", "requestId": "up", "cwd": cwd,
                          "args": {"uploadUrl": url}})
        self.assertEqual(reply["payload"], {"uploaded": True}, reply)
        self.assertFalse((self.project / ".pelmor-bundle").exists())
        with urllib.request.urlopen(self.service.url + "/__uploads/0", timeout=10) as answer:
            (self.workdir / "received.bundle").write_bytes(answer.read())
        verified = subprocess.run(["git", "bundle", "verify", str(self.workdir / "received.bundle")],
                                  cwd=self.project, capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stderr)

        self.assertIs(self.runner_status("before"), False)
        reply = self.ask({"op": "startProcess", "requestId": "preview", "cwd": cwd,
                          "args": {"command": f"python3 {shlex.quote(str(DEV_SERVER))}"}})
        self.assertTrue(reply["ok"], reply)
        port = reply["payload"]["port"]
        self.assertIsInstance(port, int)
        expected = f"{self.project} --port {port}\n".encode()
        wait_until(lambda: greeting(port) == expected, timeout=30, what="the preview server")
        self.assertIs(self.runner_status("while"), True)

        self.ask({"op": "stop", "requestId": "stop"})
        wait_until(lambda: greeting(port) is None, timeout=30, what="the preview's end")
        # The build ends a moment after its process group: asked until it says so.
        asked = itertools.count()
        wait_until(lambda: self.runner_status(f"after-{next(asked)}") is False, timeout=30,
                   what="runner_status false after the stop")

        reply = self.ask({"op": "startProcess", "requestId": "refused", "cwd": cwd,
                          "args": {"command": f"sudo python3 {shlex.quote(str(DEV_SERVER))}"}})
        self.assertEqual(reply["error"],
                         "That command needs administrator rights, so it was blocked.")


def greeting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
            return connection.makefile("rb").read()
    except OSError:
        return None


if __name__ == "__main__":
    import unittest
    unittest.main()
