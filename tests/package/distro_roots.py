# SPDX-License-Identifier: MIT
"""Makes the Debian roots of distro_test.py once per machine (tests/harness/roots.py:
debootstrap and apt from Debian's mirror, a few minutes the first time), or finds them
made. CTest runs it first, as the fixture the distribution tests require; it is skipped
where roots cannot be made (not root, no debootstrap, the mirror out of reach)."""
import sys
import unittest

import roots


class Roots(unittest.TestCase):
    def test_roots(self):
        why = roots.unavailable()
        if why:
            self.skipTest(why)
        missing = [name for name in roots.ROOTS if roots.existing_root(name) is None]
        if missing:
            why = roots.reachable()
            if why:
                self.skipTest(why)
        for name in roots.ROOTS:
            path = roots.ensure_root(name, progress=lambda text: print(text, file=sys.stderr, flush=True))
            print(f"{name}: {path} (made in {roots.made_in_seconds(path)} s)", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
