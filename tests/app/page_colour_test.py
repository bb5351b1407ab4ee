# SPDX-License-Identifier: MIT
"""The main window shows the desk page's own background colour from its first frame:
the colour the page had at the last start is remembered in the data directory and
painted while the page is still on its way (the desk server holds its answer back here
until the window has been looked at). The very first start shows the engine's white;
a damaged or oversized file is ignored."""
import os
import re
import subprocess
import tempfile
import threading
import unittest

import harness

DESK_RGB = (18, 52, 86)
DESK = ("<!DOCTYPE html><html style='background: rgb(%d, %d, %d)'><head><title>desk</title></head>"
        "<body>desk</body></html>" % DESK_RGB)
WHITE = (255, 255, 255)
UNDRAWN = (0, 0, 0)  # the display's own, before anything is drawn


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def centre_pixel(window):
    """The window's pixel at its centre as (r, g, b), or None while it cannot be read."""
    out = subprocess.run(["import", "-silent", "-window", str(window), "-crop", "1x1+640+400", "+repage",
                          "-depth", "8", "txt:-"], capture_output=True, text=True)
    m = re.search(r"\((\d+),(\d+),(\d+)", out.stdout)
    return tuple(int(v) for v in m.groups()) if m else None


class HeldDesk:
    """A desk server whose page is answered only once released."""

    def __init__(self):
        self.released = threading.Event()
        self.server = harness.RecordingServer()
        self.server.route("/desk", lambda req: DESK if self.released.wait(120) else "")

    def close(self):
        self.released.set()
        self.server.close()


class PageColour(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(harness.BINARY):
            self.skipTest("shell binary not built: " + harness.BINARY)
        self.display = harness.PrivateDisplay()
        self.addCleanup(self.display.close)
        self.home = tempfile.mkdtemp(prefix="corvellan-colour-")
        self.addCleanup(harness.shutil.rmtree, self.home, True)

    def first_frame(self, until=None):
        """Starts the shell with the desk page held back: the first drawn colour of the
        window's centre (and, with `until`, waits for that colour too), then lets the
        page load and the shell end. Returns (first colour, shell's stderr)."""
        desk = HeldDesk()
        try:
            with harness.Shell(desk_url=desk.server.url("/desk"), home=self.home) as shell:
                self.assertIsNotNone(desk.server.wait_for_request("/desk"), shell.stderr_lines())
                window = shell.wait_for_window()
                self.assertIsNotNone(window, shell.stderr_lines())
                first = harness.wait_until(lambda: (lambda p: p if p and p != UNDRAWN else None)(centre_pixel(window)))
                self.assertIsNotNone(first, "the window was never drawn")
                if until is not None:
                    self.assertTrue(harness.wait_until(lambda: centre_pixel(window) == until),
                                    "last seen %s" % (centre_pixel(window),))
                self.assertEqual(desk.server.count("/desk"), 1, "the page was held back all along")
                desk.released.set()
                colour_file = os.path.join(shell.data_dir, "page-colour")
                self.assertTrue(harness.wait_until(lambda: read_text(colour_file) == "#123456\n"),
                                shell.stderr_lines())
                self.assertTrue(harness.wait_until(lambda: centre_pixel(window) == DESK_RGB))
                shell.close_window(window)
                self.assertEqual(shell.wait_exit(), 0)
                return first, shell.stderr_lines()
        finally:
            desk.close()

    def test_first_start_is_white_and_the_next_shows_the_remembered_colour(self):
        first, _ = self.first_frame(until=WHITE)
        self.assertNotEqual(first, DESK_RGB)
        first, _ = self.first_frame()
        self.assertEqual(first, DESK_RGB, "the remembered colour from the first frame on")

    def test_read_under_a_strict_policy_and_not_taken_from_the_page(self):
        # The page allows no connection of its own and forges reports of another colour
        # (the reader's scheme, any nonce) as it loads: the remembered colour is still
        # its real one.
        forge = ("<script>for (const n of ['', 'x', '00000000-0000-4000-8000-000000000000']) "
                 "fetch('corvellan-colour://localhost/' + n + '?c=' + encodeURIComponent('rgb(1, 2, 3)'))"
                 ".catch(() => {});</script>")
        policies = {
            "strict_policy": {"Content-Security-Policy": "default-src 'none'; style-src 'unsafe-inline'"},
            "forged_reports": {},
        }
        for name, headers in policies.items():
            with self.subTest(name), harness.RecordingServer() as server:
                home = tempfile.mkdtemp(prefix="corvellan-colour-", dir=self.home)
                server.route("/desk", DESK.replace("<body>", "<body>" + forge), headers=headers)
                with harness.Shell(desk_url=server.url("/desk"), home=home) as shell:
                    colour_file = os.path.join(shell.data_dir, "page-colour")
                    self.assertTrue(harness.wait_until(lambda: read_text(colour_file) is not None),
                                    shell.stderr_lines())
                    self.assertEqual(read_text(colour_file), "#123456\n")

    def test_damaged_or_oversized_file_is_ignored(self):
        data_dir = os.path.join(self.home, "data", "org.corvellan.desktop")
        cases = {
            "damaged": b"#12345\n",
            "not a colour": b"rgb(18, 52, 86)\n",
            "oversized": b"#123456\n" + b" " * 100000,
        }
        for name, content in cases.items():
            with self.subTest(name):
                os.makedirs(data_dir, mode=0o700, exist_ok=True)
                with open(os.path.join(data_dir, "page-colour"), "wb") as f:
                    f.write(content)
                first, lines = self.first_frame(until=WHITE)
                self.assertNotEqual(first, DESK_RGB)
                self.assertEqual([l for l in lines if "page-colour" in l], [])


if __name__ == "__main__":
    unittest.main()
