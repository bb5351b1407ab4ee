# SPDX-License-Identifier: MIT
"""A desk that cannot be reached: the window shows the shell's own page on the desk's
remembered colour (the host, the cause, the next try and "Try again"), never a white
window, and writes a line; "Try again" loads the desk page itself once the server is up.
Each test has an Xvfb of its own, so that no other window lies on top of the screenshots."""
import os
import socket
import subprocess
import tempfile
import time
import unittest

import harness

DESK_RGB = (200, 40, 40)
DESK = ("<!DOCTYPE html><html style='background: rgb(%d, %d, %d)'><head><title>desk</title></head>"
        "<body>desk</body></html>" % DESK_RGB)
REMEMBERED = (18, 52, 86)  # the desk's colour at the last start
TEXT = (0xf2, 0xf2, 0xf2)  # the page's text on that colour
WHITE = (255, 255, 255)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def screenshot(window):
    """The window's pixels: (width, height, RGB bytes row by row), or None while unreadable."""
    out = subprocess.run(["import", "-silent", "-window", str(window), "-depth", "8", "ppm:-"], capture_output=True)
    data = out.stdout
    if out.returncode != 0 or not data.startswith(b"P6"):
        return None
    fields, at = [], 2
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(int(data[at:end]))
        at = end
    width, height, _ = fields
    return width, height, data[at + 1:]


def colours(shot):
    pixels = shot[2]
    return {tuple(pixels[i:i + 3]) for i in range(0, len(pixels), 3)}


def button_point(shot, colour):
    """A point inside the page's lowest outlined element (the "Try again" button): just
    above the lowest row drawn in `colour`, right of its leftmost pixel there."""
    width, height, pixels = shot
    for y in range(height - 1, -1, -1):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        xs = [x for x in range(width) if tuple(row[x * 3:x * 3 + 3]) == colour]
        if len(xs) > 20:  # a border, not a glyph's foot
            return xs[0] + 12, y - 6
    return None


class OfflinePage(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(harness.BINARY):
            self.skipTest("shell binary not built: " + harness.BINARY)
        self.display = harness.PrivateDisplay()
        self.addCleanup(self.display.close)
        self.home = tempfile.mkdtemp(prefix="corvellan-offline-")
        self.addCleanup(harness.shutil.rmtree, self.home, True)
        data_dir = os.path.join(self.home, "data", harness.IDENTIFIER)
        os.makedirs(data_dir, mode=0o700)
        with open(os.path.join(data_dir, "page-colour"), "w") as f:
            f.write("#%02x%02x%02x\n" % REMEMBERED)

    def wait_for_page(self, shell):
        """The window once it shows the shell's page: the remembered colour with text on it."""
        window = shell.wait_for_window()
        self.assertIsNotNone(window, shell.stderr_lines())
        shot = harness.wait_until(lambda: (lambda s: s if s and TEXT in colours(s) else None)(screenshot(window)),
                                  timeout=30)
        self.assertTrue(shot, "the page never showed: %s" % (shell.stderr_lines(),))
        seen = colours(shot)
        self.assertIn(REMEMBERED, seen)
        self.assertNotIn(WHITE, seen)
        return window, shot

    def test_unreachable_desk_shows_the_page(self):
        cases = {
            # name: (port, the line's ending)
            "closed_port": (free_port(), "; retrying in 2 s"),
            "port_the_engine_blocks": (1, "; not retried"),
        }
        for name, (port, ending) in cases.items():
            with self.subTest(name):
                url = "http://127.0.0.1:%d/desk" % port
                with harness.Shell(desk_url=url, home=self.home) as shell:
                    line = shell.wait_for_stderr("loading " + url + " failed (")
                    self.assertIsNotNone(line, shell.stderr_lines())
                    self.assertTrue(line.endswith(ending), line)
                    self.wait_for_page(shell)
                    # The page is not the desk's: the remembered colour stays as it was.
                    with open(os.path.join(shell.data_dir, "page-colour")) as f:
                        self.assertEqual(f.read(), "#%02x%02x%02x\n" % REMEMBERED)

    def test_try_again_loads_the_desk(self):
        port = free_port()
        url = "http://127.0.0.1:%d/desk" % port
        started = time.monotonic()
        with harness.Shell(desk_url=url, home=self.home) as shell:
            # Waits until the window tries again only after 16 s: the automatic try after
            # that comes 2 + 4 + 8 + 16 s after the start at the earliest.
            self.assertIsNotNone(shell.wait_for_stderr("; retrying in 16 s", timeout=90), shell.stderr_lines())
            earliest_retry = started + 2 + 4 + 8 + 16
            window, shot = self.wait_for_page(shell)
            point = button_point(shot, TEXT)
            self.assertIsNotNone(point)
            with harness.RecordingServer(port=port) as server:
                server.route("/desk", DESK)
                subprocess.run(["xdotool", "mousemove", "--window", str(window), str(point[0]), str(point[1]),
                                "click", "1"], check=True)
                request = server.wait_for_request("/desk")
                self.assertIsNotNone(request, shell.stderr_lines())
                self.assertLess(request.time, earliest_retry, "the page came with the automatic try")
                self.assertTrue(harness.wait_until(lambda: (lambda s: s and DESK_RGB in colours(s))(screenshot(window))),
                                "the desk page never showed")
                self.assertEqual(server.count("/desk"), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
