"""The engine manifest and package endpoints, over loopback."""

from __future__ import annotations

import hashlib
import io
import tempfile
import unittest
import zipfile
from pathlib import Path

from service_process import ServiceProcess


class EngineEndpointsTest(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.service = ServiceProcess(Path(self.folder.name)).start()
        self.addCleanup(self.service.close_pipes)
        self.addCleanup(self.service.stop)
        self.service.post_json("/__hub/tokens", {"token": "a b+c"})

    def test_the_manifest_names_a_package_with_its_digest(self) -> None:
        answer = self.service.request("GET", "/_api/runner/engine?token=a%20b%2Bc")
        self.assertEqual(answer.status, 200)
        package = answer.json()["data"]["platforms"]["linux-x64"]
        self.assertEqual(answer.json()["data"]["version"], "0.160.0")
        path = package["url"].split(str(self.service.port), 1)[1]
        data = self.service.request("GET", path).body
        self.assertEqual(hashlib.sha256(data).hexdigest(), package["sha256"])
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            self.assertEqual(sorted(archive.namelist()), ["codex", "codex-acp"])
            self.assertIn(b"stand-in for the coding agent", archive.read("codex-acp"))

    def test_unknown_tokens_and_failures_on_demand_are_refused(self) -> None:
        self.assertEqual(self.service.request("GET", "/_api/runner/engine?token=other").status, 403)
        for status in (403, 429, 404, 410, 500):
            self.service.post_json("/__engine/fail", {"manifest": status})
            self.assertEqual(self.service.request("GET", "/_api/runner/engine?token=a+b%2Bc").status, status)
        self.service.post_json("/__engine/fail", {"package": 410})
        self.assertEqual(self.service.request("GET", "/__engine/package/x.zip").status, 410)
        self.assertEqual(self.service.post_json("/__engine/fail", {"package": 200}).status, 400)

    def test_publishing_a_larger_version(self) -> None:
        published = self.service.post_json("/__engine/publish",
                                           {"version": "9.9.9", "padding": 100_000}).json()
        self.assertGreater(published["size"], 100_000)
        manifest = self.service.request("GET", "/_api/runner/engine?token=a+b%2Bc").json()["data"]
        self.assertEqual(manifest["version"], "9.9.9")
        self.assertEqual(manifest["platforms"]["linux-x64"]["sha256"], published["sha256"])


if __name__ == "__main__":
    unittest.main()
