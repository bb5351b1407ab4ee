# SPDX-License-Identifier: MIT
"""Deep links on the shell's own command line at first launch, with the real executable
under Xvfb and a private session bus."""

import os
import sys
import unittest

from harness import BINARY, DEFAULT_PAGE, DESK_PATH, ShellGroup, deep_link


class FirstLaunch(unittest.TestCase):
    def setUp(self):
        self.session = ShellGroup()
        self.addCleanup(self.session.close)

    def test_navigates_once_the_desk_page_has_committed(self):
        s = self.session
        # The desk page answers late: a script run before its commit would be lost.
        s.server.route(DESK_PATH, DEFAULT_PAGE, delay=1.0)
        target = s.server.url("/api/auth/callback?first=1")
        shell = s.start(deep_link(target))
        callback = s.server.wait_for_request("/api/auth/callback?first=1", timeout=30)
        self.assertIsNotNone(callback, s.server.targets())
        desk = s.server.wait_for_request(DESK_PATH, timeout=0)
        self.assertIsNotNone(desk.responded, "the callback was asked for before the desk page was answered")
        self.assertLessEqual(desk.responded, callback.time)
        self.assertEqual(s.server.count(DESK_PATH), 1)
        self.assertTrue(shell.alive())

    def test_rejected_link_once_and_arguments_that_are_not_utf8_left_out(self):
        s = self.session
        # The other argument is left out, so the command-line rule sees one link; its
        # event has no listener yet, and only the argument scan writes the line.
        shell = s.start("corvellan://auth?u=https%3A%2F%2Fevil.test%2Fsignin", b"caf\xe9")
        line = "rejected deep link: corvellan://auth?u=https%3A%2F%2Fevil.test%2Fsignin"
        self.assertTrue(shell.wait_for_line(line), shell.stderr_lines())
        self.assertTrue(s.server.wait_for_request(DESK_PATH))
        self.assertTrue(shell.alive())
        # It ends only when asked, its window closed, with status 0; the end of its standard
        # error then shows every line it wrote.
        shell.close_window()
        self.assertEqual(shell.wait_exit(20), 0, shell.stderr_lines())
        lines = shell.read_to_end()
        self.assertIsNotNone(lines, "standard error stayed open")
        self.assertEqual(lines.count(line), 1)

    def test_two_arguments_the_scan_still_takes_the_link(self):
        s = self.session
        target = s.server.url("/signin?two-args")
        s.start("--something", deep_link(target))
        self.assertTrue(s.server.wait_for_request("/signin?two-args", timeout=30), s.server.targets())


if __name__ == "__main__":
    if not os.access(BINARY, os.X_OK):
        print("no shell executable at " + BINARY, file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
