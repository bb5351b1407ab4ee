# SPDX-License-Identifier: MIT
"""The window-shell layer through tests/shell/shell_probe: components, page scripts in
order, held script evaluation, worker tasks, events and the navigation handler."""
import os
import unittest
import urllib.parse

import harness

PROBE = os.path.join(harness.BINARY_DIR, "tests", "shell", "shell_probe")

PAGE = """<!DOCTYPE html><html><head><title>probe</title></head><body>
<iframe src="/frame"></iframe>
<script>setTimeout(() => { location.href = '/blocked'; }, 300);</script>
</body></html>"""


class WindowShellTest(unittest.TestCase):
    def test_probe(self):
        with harness.RecordingServer() as server:
            server.route("/desk", PAGE)
            desk = server.url("/desk")
            with harness.Shell(args=[desk], binary=PROBE) as shell:
                held = server.wait_for_request("/held")
                self.assertIsNotNone(held, shell.stderr_lines())
                q = urllib.parse.parse_qs(held.query)
                # Held until the first load committed, so it ran in the desk document,
                # after both component scripts and the window's own script.
                self.assertEqual(q["href"], [desk])
                self.assertEqual(q["scripts"], ["2"])
                self.assertIsNotNone(server.wait_for_request("/from-worker"))
                self.assertIsNotNone(server.wait_for_request("/frame"))
                self.assertEqual(shell.window_name(), "Shell Probe")

                # The handler sees top-level and frame navigations; a cancel stops one.
                self.assertIsNotNone(shell.wait_for_stderr("navigation " + server.url("/blocked")))
                for path in ("/desk", "/frame"):
                    self.assertIn("navigation " + server.url(path), shell.stderr_lines())
                self.assertFalse([r for r in server.requests if r.path == "/blocked"])

                lines = shell.stderr_lines()
                self.assertIn('init deep-link settings={"desktop":{"schemes":["corvellan"]}} argc=2', lines)
                self.assertIn("init probe settings=none argc=2", lines)
                self.assertLess(lines.index(next(l for l in lines if l.startswith("init deep-link"))),
                                lines.index("init probe settings=none argc=2"))
                # Emission runs the listener at once on the emitting (worker) thread.
                self.assertIn("event probe://ping payload=[6] on=worker", lines)
                self.assertIsNotNone(shell.wait_for_stderr("missing window: none"))

                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)
                self.assertTrue(shell.wait_tree_gone())


    def test_local_scheme_serves_the_placeholder_page(self):
        with harness.RecordingServer() as server:
            report = (f"fetch('{server.url('/local')}?title=' + encodeURIComponent(document.title) + "
                      "'&lang=' + document.documentElement.lang + '&href=' + encodeURIComponent(location.href), "
                      "{mode: 'no-cors'})")
            with harness.Shell(args=["corvellan-local://localhost/index.html", report], binary=PROBE) as shell:
                req = server.wait_for_request("/local")
                self.assertIsNotNone(req, shell.stderr_lines())
                q = urllib.parse.parse_qs(req.query)
                self.assertEqual(q["title"], ["Corvellan"])
                self.assertEqual(q["lang"], ["en"])
                self.assertEqual(q["href"], ["corvellan-local://localhost/index.html"])


if __name__ == "__main__":
    unittest.main()
