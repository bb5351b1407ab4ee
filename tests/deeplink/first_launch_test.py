# SPDX-License-Identifier: MIT
"""Deep links on the shell's own command line at first launch, with the real executable
under Xvfb and a private session bus."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("CORVELLAN_SOURCE_DIR", "."), "tests", "instance"))
from shell_session import BINARY, Session, deep_link  # noqa: E402


class FirstLaunch(unittest.TestCase):
    def test_navigates_once_the_desk_page_has_committed(self):
        # The desk page answers late: a script run before its commit would be lost.
        s = Session(delays={"/desktop": 1.0})
        self.addCleanup(s.close)
        target = s.server.url("/api/auth/callback?first=1")
        shell = s.start(deep_link(target))
        self.assertTrue(s.server.wait_for("/api/auth/callback?first=1", timeout=30), s.server.paths())
        self.assertLessEqual(s.server.responded["/desktop"], s.server.first_time("/api/auth/callback?first=1"))
        self.assertEqual(s.server.count("/desktop"), 1)
        self.assertTrue(shell.alive())

    def test_rejected_link_once_and_arguments_that_are_not_utf8_left_out(self):
        s = Session()
        self.addCleanup(s.close)
        # The other argument is left out, so the command-line rule sees one link; its
        # event has no listener yet, and only the argument scan writes the line.
        shell = s.start("corvellan://auth?u=https%3A%2F%2Fevil.test%2Fsignin", b"caf\xe9")
        line = "rejected deep link: corvellan://auth?u=https%3A%2F%2Fevil.test%2Fsignin"
        self.assertTrue(shell.wait_for_line(line), shell.stderr())
        self.assertTrue(s.server.wait_for("/desktop"))
        time.sleep(0.5)
        self.assertEqual(shell.lines(line), 1)
        self.assertTrue(shell.alive())

    def test_two_arguments_the_scan_still_takes_the_link(self):
        s = Session()
        self.addCleanup(s.close)
        target = s.server.url("/signin?two-args")
        s.start("--something", deep_link(target))
        self.assertTrue(s.server.wait_for("/signin?two-args", timeout=30), s.server.paths())


if __name__ == "__main__":
    if not os.access(BINARY, os.X_OK):
        print("no shell executable at " + BINARY, file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
