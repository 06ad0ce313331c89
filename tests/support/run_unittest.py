"""Runs Python unittest suites for CTest, with the arguments `python3 -m unittest` takes.

A run that found no test fails. A skipped test passes silently as far as CTest can tell. Under CI=true every check must run, so
there a skip (a tool missing from the machine) fails the run, named with its reason.
"""

import os
import sys
import unittest


def main():
    # As with `python3 -m unittest`, modules are found in the working folder.
    sys.path.insert(0, os.getcwd())
    result = unittest.main(module=None, argv=["run_unittest", *sys.argv[1:]], exit=False).result
    skips_fail = os.environ.get("CI") == "true"
    if skips_fail:
        for test, reason in result.skipped:
            print(f"FAIL: {test.id()} was skipped, and CI=true lets nothing skip: {reason}",
                  file=sys.stderr)
    ok = result.testsRun > 0 and result.wasSuccessful() and not (skips_fail and result.skipped)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
