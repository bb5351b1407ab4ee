# SPDX-License-Identifier: MIT
"""Web content runs in the engine's bubblewrap sandbox, seen from outside: its web
process has mount, pid and the other namespaces of its own, a seccomp filter, and none of
the user's files in its view (an SSH key in the shell's home, the cookie file); the desk
page still loads and its WebGL, fonts and Web Audio work; a killed web process comes
back sandboxed. Where bwrap cannot run (a failing /usr/bin/bwrap bind-mounted in a
mount namespace of the test's own), or a session bus address the engine's bus proxy
cannot bind, the shell still shows the page without the sandbox and says so in one
line; the engine's own switch turns it off, also said."""
import os
import signal
import subprocess
import tempfile
import unittest
import urllib.parse

import harness

# The page reports what works inside its process: a WebGL context, two font families
# of different widths (fontconfig and the fonts reachable), Web Audio rendering a tone.
DESK = """<!DOCTYPE html><html><head><title>desk</title></head><body><h1>Desk</h1><script>
(async () => {
  const r = {};
  try { r.webgl = !!document.createElement('canvas').getContext('webgl'); } catch (e) { r.webgl = false; }
  const c = document.createElement('canvas').getContext('2d');
  c.font = '40px serif'; const serif = c.measureText('mmmmiiii').width;
  c.font = '40px monospace'; const mono = c.measureText('mmmmiiii').width;
  r.fonts = serif > 0 && mono > 0 && serif !== mono;
  try {
    const a = new OfflineAudioContext(1, 4410, 44100);
    const o = a.createOscillator(); o.connect(a.destination); o.start();
    const buffer = await a.startRendering();
    r.audio = buffer.getChannelData(0).some(v => v !== 0);
    r.live_audio = typeof new AudioContext().currentTime === 'number';
  } catch (e) { r.audio = 'error ' + e; }
  fetch('/report?' + new URLSearchParams(r));
})();
</script></body></html>"""

FAILING_BWRAP = "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n"
OFF = "web content runs without its sandbox: "
# Those the engine gives the web process (it keeps the IPC namespace, which the display's
# shared memory needs; as root bwrap needs no user namespace).
NAMESPACES = ("mnt", "pid", "net", "uts")


def report(server, after=0):
    req = server.wait_for_request("/report", timeout=60, after=after)
    return dict(urllib.parse.parse_qsl(req.query)) if req else None


class Sandboxed(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(harness.BINARY):
            self.skipTest("shell binary not built: " + harness.BINARY)

    def assert_sandboxed(self, shell, pid, home):
        own = harness.namespaces(shell.proc.pid)
        theirs = harness.namespaces(pid)
        for ns in NAMESPACES:
            self.assertNotEqual(theirs[ns], own[ns], ns + " namespace shared with the shell")
        self.assertEqual(harness.seccomp_mode(pid), 2, "no seccomp filter")
        root = "/proc/%d/root" % pid
        for path in (os.path.join(home, ".ssh", "id_ed25519"), os.path.join(home, ".ssh"),
                     os.path.join(shell.data_dir, "cookies"), os.path.join(shell.data_dir, "page-colour")):
            self.assertFalse(os.path.lexists(root + path), path + " is in the web process's view")
        # Of the data directory, only the engine's own media key store (a salt) is there.
        if os.path.lexists(root + shell.data_dir):
            self.assertEqual(os.listdir(root + shell.data_dir), ["mediakeys"])

    def test_web_process_in_its_own_namespaces_and_page_works(self):
        with harness.RecordingServer() as server, tempfile.TemporaryDirectory() as home:
            os.mkdir(os.path.join(home, ".ssh"), 0o700)
            with open(os.path.join(home, ".ssh", "id_ed25519"), "w") as f:
                f.write("canary\n")
            server.route("/desk", DESK)
            with harness.Shell(desk_url=server.url("/desk"), home=home) as shell:
                features = report(server)
                self.assertEqual(features, {"webgl": "true", "fonts": "true", "audio": "true", "live_audio": "true"},
                                 shell.stderr_lines())
                self.assertTrue(os.path.exists(os.path.join(shell.data_dir, "cookies")))
                # The page's process, and any the engine starts ahead for the next page.
                pids = harness.wait_until(shell.web_process_pids)
                self.assertTrue(pids)
                for pid in pids:
                    self.assert_sandboxed(shell, pid, home)
                self.assertFalse([l for l in shell.stderr_lines() if l.startswith(OFF)], shell.stderr_lines())

                # Killed, it comes back sandboxed, and the page works again.
                before = len(server.requests)
                for pid in pids:
                    os.kill(pid, signal.SIGKILL)
                self.assertIsNotNone(shell.wait_for_stderr("web content process ended (crashed)"),
                                     shell.stderr_lines())
                self.assertEqual(report(server, after=before)["webgl"], "true")
                again = harness.wait_until(lambda: [p for p in shell.web_process_pids() if p not in pids])
                self.assertTrue(again, "no new web process")
                for pid in again:
                    self.assert_sandboxed(shell, pid, home)


class WithoutSandbox(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(harness.BINARY):
            self.skipTest("shell binary not built: " + harness.BINARY)

    def assert_page_without_sandbox(self, shell, server, line_part):
        features = report(server)
        self.assertIsNotNone(features, shell.stderr_lines())
        self.assertEqual(features.get("webgl"), "true")
        pids = harness.wait_until(shell.web_process_pids)
        self.assertTrue(pids)
        self.assertEqual(harness.namespaces(pids[0])["mnt"], harness.namespaces(shell.proc.pid)["mnt"])
        lines = [l for l in shell.stderr_lines() if l.startswith(OFF)]
        self.assertEqual(len(lines), 1, shell.stderr_lines())
        self.assertIn(line_part, lines[0])
        # Shown once, never a loop of web processes that fail to start.
        self.assertFalse([l for l in shell.stderr_lines() if l.startswith("web content process ended")],
                         shell.stderr_lines())
        return lines[0]

    def test_bwrap_fails_page_shown_and_cause_named(self):
        # bwrap replaced by one that fails as it does under AppArmor's restriction of
        # user namespaces, in a mount namespace of this test alone.
        with harness.RecordingServer() as server, tempfile.TemporaryDirectory() as tmp:
            fake = os.path.join(tmp, "bwrap")
            with open(fake, "w") as f:
                f.write(FAILING_BWRAP)
            os.chmod(fake, 0o755)
            server.route("/desk", DESK)
            mount_then_run = 'mount --bind "$0" /usr/bin/bwrap && exec "$@"'
            with harness.Shell(desk_url=server.url("/desk"), binary="unshare",
                               args=["--mount", "--propagation", "private", "/bin/sh", "-c", mount_then_run,
                                     fake, harness.BINARY]) as shell:
                line = self.assert_page_without_sandbox(shell, server, "bwrap: setting up uid map: Permission denied")
                self.assertIn("AppArmor", line)
                window = shell.wait_for_window()
                self.assertEqual(shell.window_name(window), "Corvellan Core")

    def test_session_bus_the_proxy_cannot_bind(self):
        # A stale address: the engine would bind its directory into its bus proxy's
        # sandbox and end the program when that fails.
        with harness.RecordingServer() as server:
            server.route("/desk", DESK)
            with harness.Shell(desk_url=server.url("/desk"), bus=harness.NO_BUS) as shell:
                self.assert_page_without_sandbox(
                    shell, server, "names a socket in a directory that does not exist (/nonexistent)")

    def test_engine_switch_turns_it_off_and_is_named(self):
        # The engine takes any value but "0", the empty one too.
        for value in ("1", ""):
            with self.subTest(value=value), harness.RecordingServer() as server:
                server.route("/desk", DESK)
                with harness.Shell(desk_url=server.url("/desk"),
                                   env={"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": value}) as shell:
                    self.assert_page_without_sandbox(shell, server,
                                                     "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set")


if __name__ == "__main__":
    unittest.main(verbosity=2)
