"""The runner CTest uses for the Python suites: a skip fails only under CI=true, and a run that
found no test fails."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

RUNNER = Path(__file__).with_name("run_unittest.py")

PASSING = "import unittest\nclass T(unittest.TestCase):\n    def test_a(self): pass\n"
SKIPPING = PASSING + "    @unittest.skip('no tool')\n    def test_b(self): pass\n"


class RunnerTest(unittest.TestCase):
    def run_module(self, source, ci):
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "test_case.py").write_text(source)
            env = {k: v for k, v in os.environ.items() if k != "CI"}
            if ci:
                env["CI"] = ci
            return subprocess.run([sys.executable, str(RUNNER), "test_case"], cwd=folder, env=env,
                                  capture_output=True, text=True)

    def test_skips_fail_only_under_ci_true(self):
        cases = [(PASSING, "true", 0), (SKIPPING, None, 0), (SKIPPING, "false", 0),
                 (SKIPPING, "true", 1),
                 (PASSING + "    def test_c(self): self.fail('broken')\n", None, 1),
                 ("", None, 1)]
        for source, ci, status in cases:
            with self.subTest(source=source, ci=ci):
                ran = self.run_module(source, ci)
                self.assertEqual(ran.returncode, status, ran.stderr)
        self.assertIn("test_case.T.test_b was skipped", self.run_module(SKIPPING, "true").stderr)


if __name__ == "__main__":
    unittest.main()
