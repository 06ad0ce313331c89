"""The release script's packages and install folders, served by the local service."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import zipfile
from pathlib import Path

from server import LocalService

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "tools" / "release" / "make_release.py"
DEVELOPMENT_PUB = ROOT / "tools" / "update_key" / "development.pub"
sys.path.insert(0, str(SCRIPT.parent))
import make_release  # noqa: E402


class ReleaseTest(unittest.TestCase):
    def setUp(self) -> None:
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        # A build tree's shape: the program and its resource folder.
        self.build = self.folder / "build"
        (self.build / "bin").mkdir(parents=True)
        (self.build / "share" / "pelmor" / "ui").mkdir(parents=True)
        program = self.build / "bin" / "pelmor"
        program.write_text("#!/bin/sh\necho program\n")
        program.chmod(0o755)
        (self.build / "share" / "pelmor" / "ui" / "index.html").write_text("<div id=root>")
        self.version = make_release.source_version()

    def run_script(self, *arguments: str) -> str:
        done = subprocess.run([sys.executable, str(SCRIPT), *arguments], check=True,
                              capture_output=True, text=True)
        return done.stdout.strip()

    def test_a_signed_package_and_its_manifest_are_served(self) -> None:
        releases = self.folder / "releases"
        package = Path(self.run_script("package", "--build", str(self.build), "--out",
                                       str(releases), "--notes", "Better."))
        top = f"pelmor-{self.version}"
        with zipfile.ZipFile(package) as archive:
            modes = {info.filename: info.external_attr >> 16 for info in archive.infolist()}
        self.assertEqual(modes, {f"{top}/bin/pelmor": 0o100755,
                                 f"{top}/share/pelmor/ui/index.html": 0o100644})
        # The development key's public half accepts the signature, and its trusted comment
        # names the version, as the updater requires.
        key_line = DEVELOPMENT_PUB.read_text().splitlines()[1]
        verified = subprocess.run(["minisign", "-V", "-P", key_line, "-m", str(package)],
                                  check=True, capture_output=True, text=True).stdout
        self.assertIn(f"version:{self.version}", verified)

        service = LocalService(releases_dir=releases)
        service.start()
        self.addCleanup(service.stop)
        with urllib.request.urlopen(f"{service.url}/desktop/latest.json") as answer:
            manifest = json.load(answer)
        self.assertEqual(manifest["version"], self.version)
        self.assertEqual(manifest["notes"], "Better.")
        entry = manifest["platforms"][make_release.platform_key()]
        self.assertEqual(entry["url"], f"{service.url}/desktop/{package.name}")
        self.assertEqual(entry["signature"], Path(f"{package}.minisig").read_text())
        with urllib.request.urlopen(entry["url"]) as answer:
            self.assertEqual(answer.read(), package.read_bytes())
        for hidden in ("/desktop/.latest.json", "/desktop/..%2Fbuild", "/desktop/missing.zip"):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(f"{service.url}{hidden}")
            self.assertEqual(refused.exception.code, 404)

    def test_without_releases_there_is_no_manifest(self) -> None:
        service = LocalService()
        service.start()
        self.addCleanup(service.stop)
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(f"{service.url}/desktop/latest.json")
        self.assertEqual(refused.exception.code, 404)

    def test_install_makes_a_folder_with_a_current_link(self) -> None:
        root = self.folder / "installed"
        program = Path(self.run_script("install", "--build", str(self.build), "--root",
                                       str(root)))
        self.assertEqual(program, root.resolve() / "current" / "bin" / "pelmor")
        self.assertEqual(os.readlink(root / "current"), f"pelmor-{self.version}")
        self.assertTrue(os.access(program, os.X_OK))
        self.assertTrue((root / "current" / "share" / "pelmor" / "ui" / "index.html").is_file())
        # Installing again replaces the folder whole and leaves nothing else.
        self.run_script("install", "--build", str(self.build), "--root", str(root))
        self.assertEqual(sorted(path.name for path in root.iterdir()),
                         ["current", f"pelmor-{self.version}"])


if __name__ == "__main__":
    unittest.main()
