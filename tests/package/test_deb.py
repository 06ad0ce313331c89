"""The Debian package built by scripts/package.sh: what lintian says of it, and, as root, a real
install with dpkg, the start of the installed program, the `pelmor` scheme default for a user
who made no choice of their own, and a removal that leaves nothing behind."""

import os
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

from harness import ROOT, DesktopTestCase, find_tool, stop_process  # noqa: E402
from installed_tree import check_tree  # noqa: E402

PACKAGE_DIR = ROOT / "build-deb"
SYSTEM_PROGRAM = Path("/usr/bin/pelmor")


def the_package():
    found = sorted(PACKAGE_DIR.glob("pelmor_*.deb"))
    if len(found) != 1:
        raise AssertionError(f"expected one package in {PACKAGE_DIR} (scripts/package.sh)")
    return found[0]


def dpkg(*arguments):
    """Runs dpkg, waiting while another package tool holds its lock."""
    deadline = time.monotonic() + 600
    while True:
        result = subprocess.run(["dpkg", *arguments], capture_output=True, text=True)
        if result.returncode == 0 or "lock" not in result.stderr or time.monotonic() > deadline:
            return result
        time.sleep(2)


def installed_state():
    """dpkg's state of the package: '' when dpkg knows nothing of it."""
    result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "pelmor"],
                            capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else ""


class PackageTest(unittest.TestCase):
    def test_lintian_finds_no_errors(self):
        result = subprocess.run([find_tool("lintian"), "--allow-root", str(the_package())],
                                capture_output=True, text=True)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], result.stdout)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_dependencies_come_from_the_libraries_and_the_tray_is_recommended(self):
        def field(name):
            return subprocess.run(["dpkg-deb", "-f", str(the_package()), name],
                                  capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(field("Package"), "pelmor")
        depends = [d.split()[0] for d in field("Depends").split(", ")]
        for library in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libssl3", "libzip4"):
            self.assertIn(library, depends)
        self.assertEqual(field("Recommends"), "libayatana-appindicator3-1")


class InstalledPackageTest(DesktopTestCase):
    """Installs the package on this machine and removes it again, also when a check fails. A
    pelmor that dpkg already knows is someone's install: the test stops rather than touch it."""

    def setUp(self):
        if os.geteuid() != 0:
            if os.environ.get("CI") == "true":
                self.fail("installing the package needs root (CI)")
            self.skipTest("installing the package needs root")
        state = installed_state()
        if state and not state.startswith("un"):
            self.fail(f"dpkg already has a pelmor package ({state}); this test installs and "
                      "removes its own and leaves that one alone. Remove it first: dpkg -P pelmor")
        if SYSTEM_PROGRAM.exists():
            self.fail(f"{SYSTEM_PROGRAM} exists and belongs to no package; this test would "
                      "replace it. Move it away first.")
        # Registered before the install, so that even a half-done install is taken away.
        self.addCleanup(self.purge)
        installed = dpkg("-i", str(the_package()))
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        super().setUp()

    def purge(self):
        if installed_state():
            dpkg("-P", "pelmor")

    def program_path(self, mode):
        return SYSTEM_PROGRAM

    def test_installs_starts_registers_the_scheme_and_leaves_nothing_when_removed(self):
        listed = subprocess.run(["dpkg", "-L", "pelmor"], capture_output=True, text=True,
                                check=True).stdout.splitlines()
        files = [name for name in listed if Path(name).is_file()]
        check_tree(self, Path("/usr"), [str(Path(name).relative_to("/usr")) for name in files])

        # A user who never chose a handler for the scheme gets the packaged entry, which the
        # desktop's database learnt of through dpkg's triggers.
        query = subprocess.run([find_tool("xdg-mime"), "query", "default",
                                "x-scheme-handler/pelmor"], env=self.env, capture_output=True,
                               text=True)
        self.assertEqual(query.stdout, "com.pelmor.app.desktop\n", query.stderr)

        self.launch(mode="local")
        self.wait_for_report(lambda r: r["kind"] == "loaded", "the page to load")
        self.assertIn("pelmor ui dir: /usr/share/pelmor/ui\n", self.stderr())
        stop_process(self.program)

        removed = dpkg("-P", "pelmor")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertEqual(installed_state(), "")
        self.assertEqual([name for name in files if os.path.lexists(name)], [])
        for folder in ("/usr/share/pelmor", "/usr/share/doc/pelmor"):
            self.assertFalse(os.path.lexists(folder), folder)
        cache = Path("/usr/share/applications/mimeinfo.cache")
        self.assertNotIn("com.pelmor.app.desktop", cache.read_text() if cache.exists() else "")


if __name__ == "__main__":
    unittest.main()
