"""Runs one end-to-end module for ctest, as `python3 -m unittest -v MODULE` would.

The one difference is the exit status when every test of the module was
skipped (the Windows interop module in a Linux-only build, say): it is
ALL_SKIPPED, which tests/CMakeLists.txt gives ctest as SKIP_RETURN_CODE, so
ctest reports the module as skipped rather than passed.

    python3 run_module.py MODULE
"""

import sys
import unittest

ALL_SKIPPED = 77


def main():
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        return ALL_SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
