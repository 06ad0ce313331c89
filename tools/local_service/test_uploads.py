"""The https upload endpoint: a throw-away authority that a client trusts only when told to,
upload URLs that carry their own secret, and what arrived at them."""

from __future__ import annotations

import http.client
import shutil
import ssl
import tempfile
import unittest
from pathlib import Path
from urllib.parse import urlsplit

from service_process import ServiceProcess


def put(url: str, body: bytes, context: ssl.SSLContext) -> int:
    parts = urlsplit(url)
    connection = http.client.HTTPSConnection(parts.hostname, parts.port, context=context,
                                             timeout=15)
    try:
        connection.request("PUT", f"{parts.path}?{parts.query}", body,
                           {"Content-Type": "application/octet-stream"})
        return connection.getresponse().status
    finally:
        connection.close()


class UploadTest(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.service = ServiceProcess(self.folder, tls_dir=self.folder / "tls").start()
        self.addCleanup(self.service.close_pipes)
        self.addCleanup(self.service.stop)
        self.trusted = ssl.create_default_context(cafile=str(self.folder / "tls" / "ca.pem"))

    def open_url(self) -> str:
        answer = self.service.request("POST", "/__uploads", b"")
        self.assertEqual(answer.status, 200)
        return answer.json()["url"]

    def test_an_upload_is_stored_whole_under_its_own_url_only(self):
        url = self.open_url()
        self.assertTrue(url.startswith("https://127.0.0.1:"))
        body = bytes(range(256)) * 4096
        self.assertEqual(put(url, body, self.trusted), 200)
        self.assertEqual(put(url + "x", b"forged", self.trusted), 403)
        self.assertEqual(put(url.replace("/u1?", "/u9?"), b"unknown", self.trusted), 403)
        listing = self.service.get_json("/__uploads")
        self.assertEqual([(item["id"], item["size"]) for item in listing], [("u1", len(body))])
        self.assertEqual(self.service.request("GET", "/__uploads/0").body, body)
        self.assertEqual(self.service.request("GET", "/__uploads/1").status, 404)

    def test_a_client_that_does_not_trust_the_authority_is_refused(self):
        url = self.open_url()
        with self.assertRaises(ssl.SSLCertVerificationError):
            put(url, b"x", ssl.create_default_context())
        self.assertEqual(self.service.get_json("/__uploads"), [])
        # The service goes on serving.
        self.assertEqual(put(url, b"x", self.trusted), 200)

    def test_without_a_tls_folder_there_are_no_upload_urls(self):
        plain = ServiceProcess(self.folder, name="plain").start()
        self.addCleanup(plain.close_pipes)
        self.addCleanup(plain.stop)
        self.assertEqual(plain.request("POST", "/__uploads", b"").status, 409)


if __name__ == "__main__":
    unittest.main()
