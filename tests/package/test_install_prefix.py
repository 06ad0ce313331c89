"""`cmake --install` into a prefix of the test's own: the installed tree, and the installed copy
running the local-mode end-to-end tests with the resource folder beside it."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

PREFIX = Path(tempfile.mkdtemp(prefix="pelmor-prefix-"))
# The end-to-end harness starts the copy this names.
os.environ["PELMOR_PROGRAM"] = str(PREFIX / "bin" / "pelmor")

import test_local_mode  # noqa: E402
from harness import BUILD  # noqa: E402
from installed_tree import check_tree  # noqa: E402


def setUpModule():
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(PREFIX)], check=True,
                   stdout=subprocess.DEVNULL)


def tearDownModule():
    shutil.rmtree(PREFIX, ignore_errors=True)


class InstalledTreeTest(unittest.TestCase):
    def test_the_prefix_holds_the_program_its_data_and_its_desktop_files(self):
        files = [path.relative_to(PREFIX).as_posix() for path in PREFIX.rglob("*")
                 if not path.is_dir()]
        check_tree(self, PREFIX, files)


class InstalledCopyTest(test_local_mode.LocalModeTest):
    """The local-mode tests, run by the installed copy: it serves the interface folder that was
    installed beside it, not the build's."""

    def test_the_installed_copy_serves_its_own_interface_folder(self):
        self.start_local()
        self.assertIn(f"pelmor ui dir: {PREFIX / 'share' / 'pelmor' / 'ui'}\n", self.stderr())


if __name__ == "__main__":
    unittest.main()
