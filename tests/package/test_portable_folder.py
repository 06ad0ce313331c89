"""The portable install folder the release script makes: the files an install holds for the
program, its resource folder and its icons, which every user may start and read, as the
updater's own versions are."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

from harness import BUILD, ROOT  # noqa: E402
from installed_tree import FILES, INTERFACE  # noqa: E402

RELEASE_SCRIPT = ROOT / "tools" / "release" / "make_release.py"
# What a prefix install holds besides the program's own folder and the icon theme's files.
DESKTOP_ONLY = ("share/applications/", "share/metainfo/", "share/doc/", "share/man/")


class PortableFolderTest(unittest.TestCase):
    def test_every_user_can_start_the_copy_and_it_holds_the_installed_files(self):
        root = Path(tempfile.mkdtemp(prefix="pelmor-portable-"))
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        subprocess.run([sys.executable, str(RELEASE_SCRIPT), "install", "--build", str(BUILD),
                        "--root", str(root)], check=True, stdout=subprocess.DEVNULL,
                       umask=0o022)
        folder = (root / "current").resolve()
        self.assertEqual(folder.parent, root)

        files = {path.relative_to(folder).as_posix(): path for path in folder.rglob("*")
                 if not path.is_dir()}
        self.assertEqual({name for name in files if not name.startswith(INTERFACE)},
                         {name for name in FILES if not name.startswith((*DESKTOP_ONLY, INTERFACE))})
        self.assertIn(INTERFACE + "index.html", files)
        for name, path in files.items():
            self.assertEqual(oct(stat.S_IMODE(path.stat().st_mode)),
                             oct(FILES.get(name, 0o644)), name)
        for path in [folder, *(p for p in folder.rglob("*") if p.is_dir())]:
            self.assertEqual(oct(stat.S_IMODE(path.stat().st_mode)), oct(0o755), path)


if __name__ == "__main__":
    unittest.main()
