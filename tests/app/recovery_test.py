# SPDX-License-Identifier: MIT
"""The main window brings its page back by itself: after its web content process was
killed (with growing waits when that repeats) and when the desk server was not there
yet at start-up; a server that answers with an error status is not asked again."""
import os
import signal
import socket
import time
import unittest

import harness

DESK = "<!DOCTYPE html><html><head><title>desk</title></head><body>desk</body></html>"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Recovery(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(harness.BINARY):
            self.skipTest("shell binary not built: " + harness.BINARY)

    def test_killed_web_process_reloads_the_page_with_growing_waits(self):
        with harness.RecordingServer() as server:
            server.route("/desk", DESK)
            url = server.url("/desk")
            with harness.Shell(desk_url=url) as shell:
                self.assertTrue(server.wait_for_request("/desk"), shell.stderr_lines())
                cpu_before, wall_before = shell.cpu_seconds(), time.monotonic()
                waits = ["", " in 1 s", " in 2 s", " in 4 s", " in 8 s"]
                for i, wait in enumerate(waits):
                    pids = harness.wait_until(shell.web_process_pids)
                    self.assertTrue(pids, "no web content process")
                    killed = time.monotonic()
                    for pid in pids:
                        os.kill(pid, signal.SIGKILL)
                    line = "web content process ended (crashed); reloading " + url + wait
                    self.assertTrue(shell.wait_for_line(line), shell.stderr_lines())
                    self.assertTrue(harness.wait_until(lambda: server.count("/desk") >= i + 2, timeout=30),
                                    shell.stderr_lines())
                    if i == 0:
                        print("killed web process -> page requested again: %.0f ms"
                              % ((server.requests[-1].time - killed) * 1000))
                # The waits were spent idle, not in a loop.
                used, elapsed = shell.cpu_seconds() - cpu_before, time.monotonic() - wall_before
                self.assertLess(used, elapsed / 2, "CPU %.1f s in %.1f s" % (used, elapsed))
                window = shell.wait_for_window()
                self.assertEqual(shell.window_name(window), "Corvellan Core")

    def test_desk_server_down_at_start_then_up(self):
        port = free_port()
        url = "http://127.0.0.1:%d/desk" % port
        with harness.Shell(desk_url=url) as shell:
            first = shell.wait_for_stderr("loading " + url + " failed (")
            self.assertIsNotNone(first, shell.stderr_lines())
            self.assertTrue(first.endswith("; retrying in 2 s"), first)
            # The server comes up after the shell gave up once: no input, the page loads.
            with harness.RecordingServer(port=port) as server:
                server.route("/desk", DESK)
                self.assertTrue(server.wait_for_request("/desk", timeout=30), shell.stderr_lines())
                failures = [line for line in shell.stderr_lines() if line.startswith("loading ")]
                # Then nothing more: the load committed and the retries ended.
                self.assertIsNone(shell.wait_for_stderr("retrying in %d s" % (2 ** (len(failures) + 1)), timeout=5))
                self.assertEqual(server.count("/desk"), 1)

    def test_error_status_is_a_page_not_retried(self):
        with harness.RecordingServer() as server:
            server.route("/desk", "<h1>broken</h1>", status=500)
            with harness.Shell(desk_url=server.url("/desk")) as shell:
                self.assertTrue(server.wait_for_request("/desk"), shell.stderr_lines())
                self.assertIsNone(shell.wait_for_stderr("retrying", timeout=5))
                self.assertEqual(server.count("/desk"), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
