# SPDX-License-Identifier: MIT
"""The main window of the built shell against a local desk site: user agent, title,
size, persistent cookies with safe modes, and the end of the process on close."""
import os
import re
import stat
import subprocess
import tempfile
import unittest

import harness

UA = "CorvellanDesktop/0.4.0"

DESK = """<!DOCTYPE html><html><head><title>desk</title></head><body>desk
<script>fetch('/api/ping', {method: 'POST', body: 'x'}).then(() => fetch('/api/done'));</script>
</body></html>"""


class MainWindow(unittest.TestCase):
    def test_user_agent_title_cookies_and_close(self):
        with harness.RecordingServer() as server, tempfile.TemporaryDirectory() as home:
            server.route("/desk", DESK, headers={"Set-Cookie": "session=s3cr3t; Max-Age=86400; Path=/; HttpOnly"})
            with harness.Shell(desk_url=server.url("/desk"), home=home) as shell:
                first = server.wait_for_request("/desk")
                self.assertIsNotNone(first, shell.stderr_lines())
                self.assertIs(first, server.requests[0], "the desk page is the first request")
                self.assertEqual(first.header("User-Agent"), UA)
                self.assertEqual(first.cookies, {})
                ping = server.wait_for_request("/api/ping")
                self.assertIsNotNone(ping)
                self.assertEqual(ping.header("User-Agent"), UA)
                self.assertEqual(ping.cookies, {"session": "s3cr3t"})
                self.assertIsNotNone(server.wait_for_request("/api/done"))

                window = shell.wait_for_window()
                self.assertEqual(shell.window_name(window), "Corvellan Core")
                if harness.WAYLAND:
                    # The app id docks match to the desktop entry (xdg_toplevel.set_app_id);
                    # size and icon are the client's own business there (no X properties).
                    [main] = [t for t in shell.toplevels() if t.surface == window]
                    self.assertEqual(main.app_id, harness.IDENTIFIER)
                else:
                    geometry = subprocess.run(["xdotool", "getwindowgeometry", str(window)],
                                              capture_output=True, text=True).stdout
                    self.assertRegex(geometry, r"Geometry: 1280x800")
                    props = subprocess.run(["xprop", "-id", str(window), "WM_NORMAL_HINTS", "_NET_WM_ICON"],
                                           capture_output=True, text=True).stdout
                    self.assertIn("program specified minimum size: 900 by 600", props)
                    self.assertIn("Icon (32 x 32)", props, "the configuration's window icon")

                # The data directory holds cookies in clear text: owner-only modes.
                self.assertEqual(stat.S_IMODE(os.stat(shell.data_dir).st_mode), 0o700)
                cookies = os.path.join(shell.data_dir, "cookies")
                self.assertEqual(stat.S_IMODE(os.stat(cookies).st_mode), 0o600)

                shell.close_window(window)
                self.assertIsNotNone(shell.wait_exit(), "closing the window ends the process")
                self.assertTrue(shell.wait_tree_gone(), "nothing of the shell keeps running")
                with open(cookies) as f:
                    self.assertTrue(re.search(r"\tsession\ts3cr3t", f.read()))
                self.assertEqual(stat.S_IMODE(os.stat(cookies).st_mode), 0o600)

            # A restart with the same home sends the cookie with its first request.
            before = len(server.requests)
            with harness.Shell(desk_url=server.url("/desk"), home=home) as shell:
                again = server.wait_for_request("/desk", after=before)
                self.assertIsNotNone(again, shell.stderr_lines())
                self.assertEqual(again.cookies, {"session": "s3cr3t"})
                self.assertEqual(again.header("User-Agent"), UA)
                shell.close_window()
                self.assertTrue(shell.wait_tree_gone())

    def test_session_kept_private_or_start_up_refused(self):
        with harness.RecordingServer() as server, tempfile.TemporaryDirectory() as home:
            server.route("/desk", DESK)
            data_dir = os.path.join(home, "data", harness.IDENTIFIER)
            # Left loose by an earlier version: tightened before the engine writes to it.
            os.makedirs(data_dir, mode=0o755)
            os.chmod(data_dir, 0o755)
            cookies = os.path.join(data_dir, "cookies")
            with open(cookies, "w"):
                pass
            os.chmod(cookies, 0o644)
            with harness.Shell(desk_url=server.url("/desk"), home=home) as shell:
                self.assertIsNotNone(server.wait_for_request("/desk"), shell.stderr_lines())
                self.assertEqual(stat.S_IMODE(os.stat(data_dir).st_mode), 0o700)
                self.assertEqual(stat.S_IMODE(os.stat(cookies).st_mode), 0o600)
                shell.close_window()
                self.assertTrue(shell.wait_tree_gone())

            # A cookie file that is a link (say, planted by another user) ends start-up.
            os.remove(cookies)
            target = os.path.join(home, "planted")
            with open(target, "w") as f:
                f.write("x")
            os.chmod(target, 0o644)
            os.symlink(target, cookies)
            with harness.Shell(desk_url=server.url("/desk"), home=home) as shell:
                self.assertNotEqual(shell.wait_exit(), 0)
                self.assertEqual(shell.wait_stderr_closed(),
                                 ["Failed to setup app: cookie file " + cookies + " is a symbolic link"])
            self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o644)
            with open(target) as f:
                self.assertEqual(f.read(), "x")


if __name__ == "__main__":
    unittest.main()
