"""Self-update end to end: an installed copy of an older build finds the newer build that the
local service offers, installs it when the page asks, restarts as the new version, and goes
back to the old one when the new one never becomes ready."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import unittest

from harness import BUILD, ROOT, DesktopTestCase, LocalService, stop_process, wait_until

OLD_PROGRAM = BUILD / "e2e-update" / "0.0.15" / "pelmor"
NEW_PROGRAM = BUILD / "e2e-update" / "0.0.16" / "pelmor"
PORT = int(os.environ.get("PELMOR_E2E_UPDATE_PORT", "47815"))
RELEASE_SCRIPT = ROOT / "tools" / "release" / "make_release.py"
READY_16 = {"currentVersion": "0.0.15", "status": "ready", "version": "0.0.16"}
ROLLED_BACK = ("pelmor updater: rolled back to version 0.0.15: version 0.0.16 did not become "
               "ready in its first start after the update")


class SelfUpdateTest(DesktopTestCase):
    def setUp(self):
        if not (OLD_PROGRAM.exists() and NEW_PROGRAM.exists()):
            self.fail_or_skip("the self-update test builds are missing (scripts/build.sh test)")
        if shutil.which("minisign") is None:
            self.fail_or_skip("minisign is not installed")
        super().setUp()
        # The builds under test look for releases at this port, so the service moves there.
        self.service.stop()
        self.releases = self.workdir / "releases"
        self.service = LocalService(self.workdir, PORT, releases=self.releases)
        self.service.start()
        self.addCleanup(self.service.stop)
        self.env["PELMOR_WEB_URL"] = self.service.url
        self.env["PELMOR_API_URL"] = self.service.url + "/_api"
        self.root = self.workdir / "installed"
        self.release("install", "--program", OLD_PROGRAM, "--version", "0.0.15",
                     "--root", self.root)

    def fail_or_skip(self, reason):
        if os.environ.get("CI") == "true":
            self.fail(reason + " (CI)")
        self.skipTest(reason)

    def release(self, *arguments):
        subprocess.run([sys.executable, str(RELEASE_SCRIPT), arguments[0], "--build", str(BUILD),
                        *map(str, arguments[1:])], check=True, stdout=subprocess.DEVNULL)

    def program_path(self, mode):
        return self.root / "current" / "bin" / "pelmor"

    def current(self):
        return os.readlink(self.root / "current")

    def seen_client_version(self, version, after=0):
        """True once the page's API calls reach the service from that version of the program."""
        for record in self.service.records()[after:]:
            for name, value in record["headers"]:
                if name.lower() == "x-pelmor-client-version" and value == version:
                    return True
        return False

    def update_when_ready(self):
        """Starts the installed copy, waits for the page to hear of the newer release, and asks
        for it as the page's update button would."""
        process = self.launch(mode="local")
        report = self.wait_for_report(
            lambda r: r.get("type") == "pelmor:desktop-update" and
            (r.get("detail") or {}).get("status") == "ready", "the update to be ready", 120)
        self.assertEqual(report["detail"], READY_16)
        self.service.push_action({"id": "relaunch", "type": "bridge",
                                  "member": "relaunchToUpdate"})
        wait_until(lambda: self.current() == "pelmor-0.0.16", 60, what="the new version installed")
        return process

    def test_an_installed_copy_updates_itself_and_restarts_as_the_new_version(self):
        self.release("package", "--program", NEW_PROGRAM, "--version", "0.0.16",
                     "--out", self.releases)
        process = self.update_when_ready()
        before = len(self.service.records())
        wait_until(lambda: self.seen_client_version("0.0.16", before), 120,
                   what="the page's calls from version 0.0.16")
        # The same process carries on as the new version: the restart replaced the program.
        self.assertIsNone(process.poll())
        # It became ready, so it stays; the old version is kept beside it.
        wait_until(lambda: not (self.root / "update-pending").exists(), 60,
                   what="the new version confirmed")
        self.assertEqual(os.readlink(self.root / "previous"), "pelmor-0.0.15")
        self.assertTrue((self.root / "pelmor-0.0.15" / "bin" / "pelmor").exists())
        self.assertNotIn("install failed", self.stderr())

    def test_a_new_version_that_never_becomes_ready_is_rolled_back(self):
        # The newer build with an interface that never says it is ready.
        broken_share = self.workdir / "broken-share"
        shutil.copytree(BUILD / "share" / "pelmor", broken_share)
        (broken_share / "ui" / "index.html").write_text(
            '<!doctype html><div id="root"></div><script src="/assets/missing.js"></script>')
        self.release("package", "--program", NEW_PROGRAM, "--version", "0.0.16",
                     "--share", broken_share, "--out", self.releases)
        process = self.update_when_ready()
        # The new version has started (its own interface folder) but says nothing.
        wait_until(lambda: self.stderr().count("pelmor ui dir: ") >= 2, 60,
                   what="the new version started")
        self.assertTrue((self.root / "update-pending").exists())
        stop_process(process)

        self.launch(mode="local")
        wait_until(lambda: ROLLED_BACK in self.stderr(), 60, what="the roll-back")
        self.assertEqual(self.current(), "pelmor-0.0.15")
        before = len(self.service.records())
        wait_until(lambda: self.seen_client_version("0.0.15", before), 120,
                   what="the page's calls from version 0.0.15")
        self.assertFalse((self.root / "update-pending").exists())


if __name__ == "__main__":
    unittest.main()
