# SPDX-License-Identifier: MIT
"""Start-up of the built shell: the desk URL rule and the fatal start-up messages."""
import os
import tempfile
import unittest

import harness

URL_MESSAGE = "CORVELLAN_DESK_URL must be a valid URL"


class InvalidDeskUrl(unittest.TestCase):
    def test_rejected_with_the_message_and_nothing_created(self):
        cases = {
            "empty": "",
            "file": "file:///tmp/desk.html",
            "data": "data:text/html,<p>desk</p>",
            "mailto_without_host": "mailto:desk@corvellan.example",
            "not_a_url": "desk.corvellan.example/desktop",
            "blanks_only": "   ",
            "http_without_host": "http://",
        }
        for name, value in cases.items():
            with self.subTest(name), harness.Shell(desk_url=value) as shell:
                self.assertNotIn(shell.wait_exit(), (0, None))
                self.assertEqual(shell.wait_stderr_closed(), [URL_MESSAGE])
                self.assertFalse(os.path.exists(shell.data_home), "nothing is written to disk")


class NoDisplay(unittest.TestCase):
    def test_toolkit_failure_message(self):
        with harness.RecordingServer() as server, \
                harness.Shell(desk_url=server.url("/desk"), env={"DISPLAY": None, "WAYLAND_DISPLAY": None}) as shell:
            self.assertNotIn(shell.wait_exit(), (0, None))
            lines = shell.wait_stderr_closed()
            self.assertTrue(lines and lines[0].startswith("Failed to initialize gtk backend!"), lines)
            self.assertFalse(os.path.exists(shell.data_home))
            self.assertEqual(server.requests, [])


class DataDirectoryCannotBeCreated(unittest.TestCase):
    def test_setup_failure_message(self):
        with harness.RecordingServer() as server, tempfile.TemporaryDirectory() as tmp:
            blocker = os.path.join(tmp, "not-a-dir")
            open(blocker, "w").close()
            with harness.Shell(desk_url=server.url("/desk"), data_home=os.path.join(blocker, "data")) as shell:
                self.assertNotIn(shell.wait_exit(), (0, None))
                lines = [l for l in shell.wait_stderr_closed() if "Failed to setup app: " in l]
                self.assertEqual(len(lines), 1, shell.stderr_lines())
                self.assertTrue(lines[0].startswith("Failed to setup app: "), lines)
                self.assertTrue(shell.wait_tree_gone())
                self.assertEqual(server.requests, [])


class AcceptedDeskUrl(unittest.TestCase):
    def test_blanks_case_and_ports(self):
        with harness.RecordingServer() as server:
            port = server.port
            cases = {
                # name: (desk URL, path the server must see, or None when no server listens)
                "surrounding_blanks": (f" \t http://127.0.0.1:{port}/desk \n", "/desk"),
                "upper_case_scheme_and_host_keeps_path_case": (f"HTTP://127.0.0.1:{port}/Desk/Page", "/Desk/Page"),
                "user_information": (f"http://someone:secret@127.0.0.1:{port}/userinfo", "/userinfo"),
                "explicit_default_http_port": ("http://127.0.0.1:80/desk", None),
                "explicit_default_https_port": ("HTTPS://LOCALHOST:443/desk", None),
            }
            for name, (value, path) in cases.items():
                with self.subTest(name), harness.Shell(desk_url=value) as shell:
                    if path is not None:
                        req = server.wait_for_request(path)
                        self.assertIsNotNone(req, shell.stderr_lines())
                    self.assertIsNotNone(shell.wait_for_window(), shell.stderr_lines())
                    self.assertIsNone(shell.proc.poll())
                    self.assertNotIn(URL_MESSAGE, shell.stderr_lines())

    def test_non_utf8_value_falls_back_to_the_default(self):
        with harness.Shell(desk_url=b"http://127.0.0.1:9/\xff") as shell:
            self.assertIsNotNone(shell.wait_for_window(), shell.stderr_lines())
            self.assertNotIn(URL_MESSAGE, shell.stderr_lines())
            self.assertIsNone(shell.proc.poll())


if __name__ == "__main__":
    unittest.main()
