"""The hub against a real WebSocket client of python3-websockets, over loopback."""

from __future__ import annotations

import asyncio
import sys
import tempfile
import time
import unittest
from pathlib import Path

from service_process import ServiceProcess

try:
    import websockets
except ImportError:
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets


class HubTest(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.tokens = Path(self.folder.name) / "tokens"
        self.service = ServiceProcess(Path(self.folder.name), tokens=self.tokens).start()
        self.addCleanup(self.service.close_pipes)
        self.addCleanup(self.service.stop)

    def hub_url(self, token: str) -> str:
        return f"ws://127.0.0.1:{self.service.port}/_api/runner/ws?token={token}"

    def wait_frames(self, predicate, timeout: float = 20) -> list[dict]:
        deadline = time.monotonic() + timeout
        while True:
            frames = self.service.get_json("/__hub")["frames"]
            if predicate(frames):
                return frames
            if time.monotonic() > deadline:
                raise AssertionError(f"frames never matched: {frames}")
            time.sleep(0.05)

    def test_an_unknown_token_is_refused_with_401(self) -> None:
        async def connect() -> int:
            try:
                async with websockets.connect(self.hub_url("nobody")):
                    return 101
            except websockets.InvalidStatusCode as error:
                return error.status_code
        self.assertEqual(asyncio.run(connect()), 401)
        self.assertEqual(self.service.get_json("/__hub")["sessions"], [])

    def test_enrolled_runner_talks_with_the_console_and_every_frame_is_recorded(self) -> None:
        token = self.service.post_json("/_api/runner/enroll", {}).json()["token"]
        self.service.post_json("/__hub/tokens", {"token": "a b+c"})
        self.assertEqual(self.service.get_json("/_api/runner/status"), {"connected": False})

        async def runner() -> str:
            async with websockets.connect(self.hub_url("a+b%2Bc"), ping_interval=None) as socket:
                await socket.send('{"type":"heartbeat"}')
                await socket.ping(b"live")
                self.wait_frames(lambda frames: any(f["kind"] == "ping" for f in frames))
                answer = await asyncio.to_thread(
                    self.service.post_json, "/__hub/send", {"request": {"op": "stop", "requestId": "r1"}})
                self.assertEqual(answer.status, 200)
                request = await socket.recv()
                await socket.send('{"ok":true,"payload":{},"requestId":"r1","type":"result"}')
                return request

        self.assertEqual(asyncio.run(runner()), '{"op":"stop","requestId":"r1"}')
        frames = self.wait_frames(lambda frames: frames and frames[-1]["kind"] == "close")
        texts = [(f["direction"], f["data"]) for f in frames if f["kind"] == "text"]
        self.assertEqual(texts, [("in", '{"type":"heartbeat"}'),
                                 ("out", '{"op":"stop","requestId":"r1"}'),
                                 ("in", '{"ok":true,"payload":{},"requestId":"r1","type":"result"}')])
        self.assertIn(("in", "ping", "live"), [(f["direction"], f["kind"], f["data"]) for f in frames])
        sessions = self.service.get_json("/__hub")["sessions"]
        self.assertEqual([(s["id"], s["token"]) for s in sessions], [(1, "a b+c")])
        self.assertTrue(token.startswith("rt_"))
        self.assertIn(token, self.tokens.read_text())
        self.assertEqual(self.service.post_json("/__hub/send", {"text": "x"}).status, 409)

    def test_the_console_page_and_the_web_pages_still_answer(self) -> None:
        page = self.service.request("GET", "/__hub/console")
        self.assertEqual(page.status, 200)
        self.assertIn(b"Hub console", page.body)
        # A plain GET of the hub path without an upgrade is an ordinary API request.
        self.assertEqual(self.service.request("GET", "/_api/runner/ws").status, 404)


if __name__ == "__main__":
    unittest.main()
