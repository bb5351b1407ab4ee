# SPDX-License-Identifier: MIT
"""A screen reader reads the desk page while web content is sandboxed: the sandboxed web
process reaches the accessibility bus only through the engine's filtering proxy, and the
desk page's heading must still be read from that bus as a screen reader reads it.

The test starts an accessibility bus of its own (at-spi-bus-launcher on a private
session bus) and runs the shell with its accessibility bridge on (without the
NO_AT_BRIDGE and GTK_A11Y=none that tests otherwise get). The reading is done with
pyatspi, Debian's python3-pyatspi, by the system's Python."""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness

DESK = ("<!DOCTYPE html><html><head><title>desk</title></head>"
        "<body><h1>Desk of the day</h1><p>accessibility smoke test</p></body></html>")
SYSTEM_PYTHON = "/usr/bin/python3"
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

# Reads the accessibility tree of the application with process id argv[1] until a
# heading holding argv[2] shows up, at most argv[3] seconds; prints its text.
READER = r"""
import sys, time
import pyatspi

pid, want, deadline = int(sys.argv[1]), sys.argv[2], time.monotonic() + float(sys.argv[3])

def heading(acc, depth=0):
    if acc is None or depth > 60:
        return None
    try:
        if acc.getRole() == pyatspi.ROLE_HEADING:
            text = acc.name or ""
            if want not in text:
                try:
                    text = acc.queryText().getText(0, -1)
                except NotImplementedError:
                    pass
            if want in text:
                return text
        for i in range(acc.childCount):
            found = heading(acc.getChildAtIndex(i), depth + 1)
            if found:
                return found
    except Exception:
        return None
    return None

while time.monotonic() < deadline:
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        found = heading(app)
        if found:
            print(found)
            sys.exit(0)
    time.sleep(0.25)
sys.exit(1)
"""


def has_pyatspi():
    if not os.path.exists(SYSTEM_PYTHON):
        return False
    return subprocess.run([SYSTEM_PYTHON, "-c", "import pyatspi"], capture_output=True).returncode == 0


class AccessibilityBus(harness._Closing):
    """at-spi-bus-launcher on `bus`, without a display (so it leaves the X root window's
    AT_SPI_BUS alone): clients find the accessibility bus through org.a11y.Bus."""

    def __init__(self, bus):
        # A runtime directory of its own: the launcher puts its socket at
        # $XDG_RUNTIME_DIR/at-spi/bus, which a test running beside this one would share.
        self.runtime_dir = tempfile.mkdtemp(prefix="a11y-runtime-")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DBUS_SESSION_BUS_ADDRESS": bus.address,
               "HOME": os.environ.get("HOME", "/root"), "XDG_RUNTIME_DIR": self.runtime_dir}
        self.env = env
        self.proc = subprocess.Popen([LAUNCHER, "--launch-immediately"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        # Asked only once the launcher owns the name: asking before would have the bus
        # start a second launcher of its own.
        owned = harness.wait_until(self._owned, timeout=30, interval=0.05)
        self.address = self._address() if owned else None

    def _owned(self):
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                              "org.a11y.Bus"], env=self.env, capture_output=True, text=True)
        return out.stdout.strip() == "(true,)"

    def _address(self):
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                              "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
                             env=self.env, capture_output=True, text=True)
        return out.stdout.strip() if out.returncode == 0 and "unix:" in out.stdout else None

    def close(self):
        # The launcher, its bus daemon and the registry it activated share its session.
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)


class ScreenReader(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(harness.BINARY):
            self.skipTest("shell binary not built: " + harness.BINARY)
        if not os.path.exists(LAUNCHER) or not has_pyatspi():
            self.fail("needs at-spi2-core and python3-pyatspi")

    def test_reads_the_desk_heading_from_the_sandboxed_page(self):
        with harness.RecordingServer() as server, harness.SessionBus() as bus, AccessibilityBus(bus) as a11y:
            self.assertTrue(a11y.address, "no accessibility bus")
            server.route("/desk", DESK)
            with harness.Shell(desk_url=server.url("/desk"), bus=bus,
                               env={"NO_AT_BRIDGE": None, "GTK_A11Y": None}) as shell:
                self.assertTrue(server.wait_for_request("/desk", timeout=60), shell.stderr_lines())
                pids = harness.wait_until(shell.web_process_pids)
                self.assertTrue(pids)
                self.assertNotEqual(harness.namespaces(pids[0])["mnt"], harness.namespaces(shell.proc.pid)["mnt"],
                                    "web content is not sandboxed")
                read = subprocess.run([SYSTEM_PYTHON, "-c", READER, str(shell.proc.pid), "Desk of the day", "60"],
                                      env=a11y.env, capture_output=True, text=True, timeout=120)
                self.assertEqual(read.returncode, 0, (read.stdout, read.stderr, shell.stderr_lines()))
                self.assertEqual(read.stdout.strip(), "Desk of the day")
                # The sandboxed process reached the bus through the engine's proxy, not at its
                # own address.
                with open("/proc/%d/environ" % pids[0], "rb") as f:
                    environ = dict(v.decode().split("=", 1) for v in f.read().split(b"\0") if b"=" in v)
                self.assertNotEqual(environ.get("AT_SPI_BUS_ADDRESS", a11y.address), a11y.address)
                self.assertIn("xdg-dbus-proxy", harness.process_names(harness.descendants(shell.proc.pid)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
