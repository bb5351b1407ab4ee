# SPDX-License-Identifier: MIT
"""The single-instance guard with the real executable, a private dbus-daemon per test and
a window under Xvfb: second launches forward their command line and end, the running
shell handles forwarded deep links."""

import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

import harness
from harness import (BINARY, BUS_NAME, DESK_PATH, NO_BUS, OBJECT_PATH, WAYLAND, ShellGroup, StartupMessages,
                     bus_open_to_every_user, dbus_call, deep_link, wait_until)

TITLE = "Corvellan Core"

# The pages deep links open in these tests announce, once their document has committed,
# that they have landed: a request proves the page was asked for, the landing that it is
# the page the window shows.
LANDING = b"<script>fetch('/landed?' + encodeURIComponent(location.pathname + location.search))</script>"


def landing_pages(session):
    for path in ("/signin", "/api/auth/callback"):
        session.server.route(path, LANDING)


def gvariant_text(text):
    """`text` as a string in GLib's text form of values (control characters escaped)."""
    if text.isprintable() and "'" not in text and "\\" not in text:
        return "'" + text + "'"
    return "'" + "".join(c if c.isprintable() and c not in "'\\" else "\\u%04x" % ord(c) for c in text) + "'"


def landed(target):
    """The request with which the page at `target` (path with query) announces itself."""
    return "/landed?" + urllib.parse.quote(target, safe="-_.!~*'()")


class SingleInstance(unittest.TestCase):
    def setUp(self):
        self.session = ShellGroup()
        self.addCleanup(self.session.close)
        landing_pages(self.session)

    def settle(self, primary):
        """Forwards one more link and waits for its line: the shell handles forwarded
        command lines one after another, so every line the earlier ones cause is written
        by then."""
        self.probes = getattr(self, "probes", 0) + 1
        probe = "corvellan://auth?u=probe-%d" % self.probes
        rc, _ = self.session.run(probe)
        self.assertEqual(rc, 0)
        self.assertTrue(primary.wait_for_line("rejected deep link: " + probe), primary.stderr_lines())

    def navigation_probe(self):
        """Forwards a link to a page of its own and waits for that page's request: the
        shell handles forwarded command lines one after another and runs their navigation
        scripts in that order, so any page an earlier command line made it open was asked
        for first. Returns the probe page's path with its query, once the page has landed."""
        self.probes = getattr(self, "probes", 0) + 1
        target = "/signin?probe-%d" % self.probes
        rc, err = self.session.run(deep_link(self.session.server.url(target)))
        self.assertEqual((rc, err), (0, []))
        self.assertTrue(self.session.server.wait_for_request(target), self.session.server.targets())
        self.assertTrue(self.session.server.wait_for_request(landed(target)), self.session.server.targets())
        return target

    def gdbus(self, *args):
        return subprocess.run(["gdbus", *args], env=self.session.env(), capture_output=True,
                              text=True, timeout=30)

    def test_second_launch_forwards_its_deep_link_and_ends(self):
        s = self.session
        primary = s.start_primary()
        target = s.server.url("/api/auth/callback?code=1&state=x")
        # Without a display: a second instance never initialises GTK.
        rc, err = s.run(deep_link(target), DISPLAY=None, WAYLAND_DISPLAY=None)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, [])
        self.assertTrue(s.server.wait_for_request(landed("/api/auth/callback?code=1&state=x")), s.server.targets())
        self.assertTrue(primary.alive())
        # Handled once: a second navigation would abort the first request and spend its
        # one-time code.
        self.navigation_probe()
        self.assertEqual(s.server.count("/api/auth/callback?code=1&state=x"), 1)
        self.assertEqual(len(s.windows_named("Corvellan Core")), 1)

        # No arguments: nothing visible happens in the running shell.
        before = s.server.targets()
        rc, err = s.run()
        self.assertEqual((rc, err), (0, []))
        probe = self.navigation_probe()
        self.assertEqual(s.server.targets(), before + [probe, landed(probe)])
        self.assertEqual(len(s.windows_named("Corvellan Core")), 1)

    def test_a_link_forwarded_while_a_page_waits_to_commit_lands_once(self):
        """A link forwarded while a page has had its response and waits for its content
        (the server holds the body back): the link's location change would be dropped by
        that page's commit, so the window holds it until the page has committed and then
        goes to the target, once."""
        s = self.session
        held = threading.Event()
        self.addCleanup(held.set)
        s.server.route("/signin-held", LANDING, hold=held)
        s.start_primary()
        rc, err = s.run(deep_link(s.server.url("/signin-held")))
        self.assertEqual((rc, err), (0, []))
        self.assertTrue(s.server.wait_for_request(lambda r: r.path == "/signin-held" and r.head_sent),
                        s.server.targets())
        target = "/api/auth/callback?code=held"
        rc, err = s.run(deep_link(s.server.url(target)))
        self.assertEqual((rc, err), (0, []))
        # The forwarded link is handled before this probe's rejection is written; its
        # script is then in the window's hands.
        self.settle(s.shells[0])
        held.set()
        self.assertTrue(s.server.wait_for_request(landed(target)), s.server.targets())
        # The link went on from the held page once it had committed (the target's
        # referrer), and the target was asked for once.
        request = s.server.wait_for_request(target)
        self.assertEqual(request.header("Referer"), s.server.url("/signin-held"), request.headers)
        self.navigation_probe()
        self.assertEqual(s.server.count(target), 1, s.server.targets())

    def test_a_frame_navigating_does_not_hold_a_link(self):
        """A frame of the page goes to another document: the page itself loads nothing, so
        a link forwarded then is not held for a commit that never comes."""
        s = self.session
        s.server.route(DESK_PATH, "<iframe src='/frame-a'></iframe><script>addEventListener('load', () => "
                                  "document.querySelector('iframe').src = '/frame-b')</script>")
        s.start_primary()
        self.assertTrue(s.server.wait_for_request("/frame-b"), s.server.targets())
        target = "/api/auth/callback?code=frame"
        rc, err = s.run(deep_link(s.server.url(target)))
        self.assertEqual((rc, err), (0, []))
        self.assertTrue(s.server.wait_for_request(landed(target)), s.server.targets())
        self.assertEqual(s.server.count(target), 1)

    def test_a_link_forwarded_while_the_page_is_gone_lands_once(self):
        """A link forwarded while the page's process has ended and the reload waits out
        its back-off: the window brings the page back at once and then goes to the target."""
        s = self.session
        primary = s.start_primary()
        waits = ["", " in 1 s", " in 2 s", " in 4 s"]
        for wait in waits:
            before = s.server.count(DESK_PATH)
            pids = wait_until(primary.web_process_pids)
            self.assertTrue(pids, "no web content process")
            for pid in pids:
                os.kill(pid, signal.SIGKILL)
            line = "web content process ended (crashed); reloading " + s.desk_url + wait
            self.assertTrue(primary.wait_for_line(line), primary.stderr_lines())
            if wait != waits[-1]:
                self.assertTrue(wait_until(lambda: s.server.count(DESK_PATH) > before), s.server.targets())
        # The reload waits 4 s: the link comes in while no page is there.
        target = "/api/auth/callback?code=gone"
        rc, err = s.run(deep_link(s.server.url(target)))
        self.assertEqual((rc, err), (0, []))
        self.assertTrue(s.server.wait_for_request(landed(target)), (s.server.targets(), primary.stderr_lines()))
        self.navigation_probe()
        self.assertEqual(s.server.count(target), 1, s.server.targets())

    def test_forwarded_rejections_and_several_links(self):
        s = self.session
        primary = s.start_primary()
        # One rejected link: the command-line rule announces it, and the argument scan
        # leaves it to that: one line.
        rc, _ = s.run("corvellan://open?u=https%3A%2F%2Fevil.test%2F")
        self.assertEqual(rc, 0)
        line = "rejected deep link: corvellan://open?u=https%3A%2F%2Fevil.test%2F"
        self.assertTrue(primary.wait_for_line(line), primary.stderr_lines())

        # Two links on one command line: only the argument scan takes them, once each.
        target = s.server.url("/signin?two")
        rc, _ = s.run("corvellan://auth?u=nope", deep_link(target))
        self.assertEqual(rc, 0)
        self.assertTrue(s.server.wait_for_request("/signin?two"))
        self.assertTrue(primary.wait_for_line("rejected deep link: corvellan://auth?u=nope"))

        # Bytes that are not UTF-8 arrive as U+FFFD (percent-encoded by the URL parser).
        rc, _ = s.run(b"corvellan://auth?u=caf\xe9")
        self.assertEqual(rc, 0)
        latin1 = "rejected deep link: corvellan://auth?u=caf%EF%BF%BD"
        self.assertTrue(primary.wait_for_line(latin1), primary.stderr_lines())
        self.settle(primary)
        self.assertEqual(primary.line_count(line), 1)
        self.assertEqual(primary.line_count("rejected deep link: corvellan://auth?u=nope"), 1)
        self.assertEqual(primary.line_count(latin1), 1)
        self.assertEqual(s.server.count("/signin?two"), 1)

    def test_invalid_desk_url_in_second_launch_forwards_nothing(self):
        s = self.session
        primary = s.start_primary()
        rc, err = s.run("corvellan://auth?u=forwarded", CORVELLAN_DESK_URL="")
        self.assertNotEqual(rc, 0)
        self.assertIn("CORVELLAN_DESK_URL must be a valid URL", err)
        # A probe afterwards proves the running shell would have written a line by now.
        rc, _ = s.run("corvellan://auth?u=probe")
        self.assertEqual(rc, 0)
        self.assertTrue(primary.wait_for_line("rejected deep link: corvellan://auth?u=probe"))
        self.assertEqual(primary.line_count("rejected deep link: corvellan://auth?u=forwarded"), 0)

    def test_bus_interface_and_a_direct_call(self):
        s = self.session
        primary = s.start_primary()
        out = self.gdbus("introspect", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH, "--xml")
        self.assertEqual(out.returncode, 0, out.stderr)
        node = ET.fromstring(out.stdout)
        interfaces = {i.get("name"): i for i in node.findall("interface")}
        self.assertEqual(set(interfaces), {"org.SingleInstance.DBus", "org.corvellan.SingleInstance.Activation",
                                           "org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable",
                                           "org.freedesktop.DBus.Peer"})
        ours = interfaces["org.SingleInstance.DBus"]
        self.assertEqual([c.tag for c in ours], ["method"])
        method = ours.find("method")
        self.assertEqual(method.get("name"), "ExecuteCallback")
        self.assertEqual([(a.get("name"), a.get("type"), a.get("direction")) for a in method],
                         [("argv", "as", "in"), ("cwd", "s", "in")])
        activation = interfaces["org.corvellan.SingleInstance.Activation"]
        self.assertEqual([(m.get("name"), [(a.get("name"), a.get("type"), a.get("direction")) for a in m])
                          for m in activation],
                         [("ExecuteCallbackWithPlatformData",
                           [("argv", "as", "in"), ("cwd", "s", "in"), ("platform_data", "a{sv}", "in")])])

        # A call by hand is a second launch: the deep-link handling, then the empty reply.
        target = s.server.url("/signin?gdbus")
        out = self.gdbus("call", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH,
                         "--method", "org.SingleInstance.DBus.ExecuteCallback",
                         "['/usr/bin/corvellan-core', '%s']" % deep_link(target), "/tmp")
        self.assertEqual((out.returncode, out.stdout.strip()), (0, "()"), out.stderr)
        self.assertTrue(s.server.wait_for_request("/signin?gdbus"))
        out = self.gdbus("call", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH,
                         "--method", "org.SingleInstance.DBus.ExecuteCallback",
                         "['corvellan-core', 'corvellan://AUTH?u=x']", "")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(primary.wait_for_line("rejected deep link: corvellan://AUTH?u=x"))
        # Wrong argument types are refused by the bus layer, not handed on.
        out = self.gdbus("call", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH,
                         "--method", "org.SingleInstance.DBus.ExecuteCallback", "'x'", "'y'")
        self.assertNotEqual(out.returncode, 0)
        self.assertTrue(primary.alive())

    def test_twenty_launches_at_the_same_moment(self):
        s = self.session
        shells = [s.start("corvellan://auth?u=launch-%d" % i) for i in range(20)]
        wait_until(lambda: sum(not sh.alive() for sh in shells) >= 19, timeout=60)
        running = [sh for sh in shells if sh.alive()]
        self.assertEqual(len(running), 1, [sh.stderr_lines() for sh in shells])
        self.assertEqual([sh.proc.returncode for sh in shells if sh is not running[0]], [0] * 19)
        primary = running[0]
        # Every link reaches the handler exactly once: the primary's own by the argument
        # scan at setup (the rule's event had no listener yet), a forwarded one by the
        # rule's event, or by the scan when it arrived before the setup step attached the
        # listener.
        for i in range(20):
            line = "rejected deep link: corvellan://auth?u=launch-%d" % i
            self.assertTrue(primary.wait_for_line(line), (i, primary.stderr_lines()))
        # Probes handled by the same shell after all twenty: a page opened from its main
        # loop, which still runs, and a line after every line the twenty cause.
        self.navigation_probe()
        self.settle(primary)
        self.assertTrue(primary.alive())
        self.assertEqual(sum(sh.alive() for sh in shells), 1)
        for i in range(20):
            line = "rejected deep link: corvellan://auth?u=launch-%d" % i
            self.assertEqual(primary.line_count(line), 1, i)

    def test_a_relaunch_after_the_primary_ended_becomes_primary(self):
        s = self.session
        first = s.start_primary()
        first.stop()
        second = s.start("corvellan://auth?u=again")
        self.assertTrue(second.wait_for_line("rejected deep link: corvellan://auth?u=again"))
        self.assertTrue(second.alive())

    def test_other_users_are_refused(self):
        if os.getuid() != 0:
            self.skipTest("calling as another user needs root")
        # A bus that, unlike the usual session bus, lets every user connect.
        self.session.bus.close()
        self.session.bus = bus_open_to_every_user(self.session.home)
        s = self.session
        primary = s.start_primary()
        call = ["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH,
                "--method", "org.SingleInstance.DBus.ExecuteCallback",
                "['x', 'corvellan://auth?u=other-user']", ""]
        out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *call],
                             env=s.env(), capture_output=True, text=True, timeout=30)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("AccessDenied", out.stderr)
        out = subprocess.run(call, env=s.env(), capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        line = "rejected deep link: corvellan://auth?u=other-user"
        self.assertTrue(primary.wait_for_line(line))
        self.settle(primary)
        self.assertEqual(primary.line_count(line), 1)

    def test_a_name_owned_by_another_user_gets_no_command_line(self):
        if os.getuid() != 0:
            self.skipTest("owning the name as another user needs root")
        self.session.bus.close()
        self.session.bus = bus_open_to_every_user(self.session.home)
        s = self.session
        # Another user's process owns the name and notes every call it receives.
        squatter = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     sys.executable, "-c", SQUATTER, s.bus.address, BUS_NAME],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                    env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        self.addCleanup(squatter.wait, 10)
        self.addCleanup(squatter.stdout.close)
        self.addCleanup(squatter.stdin.close)
        self.assertEqual(squatter.stdout.readline().strip(), "owned")

        target = s.server.url("/api/auth/callback?code=mine")
        for token in (None, "launch-token-1"):
            with self.subTest(token=token):
                before = len(s.server.requests)
                shell = s.start(deep_link(target), XDG_ACTIVATION_TOKEN=token)
                line = ("org.corvellan.desktop.SingleInstance is owned by a process of another user (uid 65534); "
                        "running without the single-instance guard")
                self.assertTrue(shell.wait_for_line(line), shell.stderr_lines())
                # Unguarded, as without a bus: the shell runs and takes its link itself.
                self.assertTrue(s.server.wait_for_request(landed("/api/auth/callback?code=mine"), after=before),
                                (shell.stderr_lines(), s.server.targets()))
                self.assertTrue(shell.alive())
                self.assertEqual(shell.line_count(line), 1)
                shell.stop()
        squatter.stdin.close()
        calls = squatter.stdout.read().splitlines()
        self.assertEqual(squatter.wait(10), 0)
        self.assertEqual(calls, [], "the other user's process was called")


# Owns `name` on the bus at `address` (DO_NOT_QUEUE), prints "owned", then one line for
# every method call it receives (the message's member and body), until its standard
# input ends. A message filter sees the calls before GDBus answers them (it exports no
# object, so every call gets an error).
SQUATTER = r"""
import ctypes, sys
gio = ctypes.CDLL("libgio-2.0.so.0")
glib = ctypes.CDLL("libglib-2.0.so.0")
gio.g_dbus_connection_new_for_address_sync.restype = ctypes.c_void_p
gio.g_dbus_connection_new_for_address_sync.argtypes = [ctypes.c_char_p, ctypes.c_int] + [ctypes.c_void_p] * 3
gio.g_dbus_connection_call_sync.restype = ctypes.c_void_p
gio.g_dbus_connection_call_sync.argtypes = [ctypes.c_void_p] + [ctypes.c_char_p] * 4 + [
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
glib.g_variant_parse.restype = ctypes.c_void_p
glib.g_variant_parse.argtypes = [ctypes.c_void_p, ctypes.c_char_p] + [ctypes.c_void_p] * 3
glib.g_variant_print.restype = ctypes.c_void_p
glib.g_variant_print.argtypes = [ctypes.c_void_p, ctypes.c_int]
glib.g_variant_get_uint32.restype = ctypes.c_uint32
glib.g_variant_get_child_value.restype = ctypes.c_void_p
glib.g_variant_get_child_value.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
glib.g_variant_get_uint32.argtypes = [ctypes.c_void_p]
gio.g_dbus_message_get_message_type.argtypes = [ctypes.c_void_p]
gio.g_dbus_message_get_member.restype = ctypes.c_char_p
gio.g_dbus_message_get_member.argtypes = [ctypes.c_void_p]
gio.g_dbus_message_get_body.restype = ctypes.c_void_p
gio.g_dbus_message_get_body.argtypes = [ctypes.c_void_p]
FILTER = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p)
gio.g_dbus_connection_add_filter.argtypes = [ctypes.c_void_p, FILTER, ctypes.c_void_p, ctypes.c_void_p]

@FILTER
def note(connection, message, incoming, data):
    if incoming and gio.g_dbus_message_get_message_type(message) == 1:  # METHOD_CALL
        body = gio.g_dbus_message_get_body(message)
        text = ctypes.string_at(glib.g_variant_print(body, 0)).decode() if body else ""
        print(gio.g_dbus_message_get_member(message).decode(), text, flush=True)
    return message

address, name = sys.argv[1], sys.argv[2]
connection = gio.g_dbus_connection_new_for_address_sync(address.encode(), 1 | 8, None, None, None)
gio.g_dbus_connection_add_filter(connection, note, None, None)
reply = gio.g_dbus_connection_call_sync(
    connection, b"org.freedesktop.DBus", b"/org/freedesktop/DBus", b"org.freedesktop.DBus", b"RequestName",
    glib.g_variant_parse(None, ("(%r, uint32 4)" % name).encode(), None, None, None), None, 0, -1, None, None)
if not reply or glib.g_variant_get_uint32(glib.g_variant_get_child_value(reply, 0)) != 1:
    sys.exit("the name was not granted")
print("owned", flush=True)
sys.stdin.read()
"""


class Activation(unittest.TestCase):
    """The token a launcher gives a launch (XDG_ACTIVATION_TOKEN on Wayland,
    DESKTOP_STARTUP_ID on X11) brings the main window to the front: on the Wayland lane
    the shell's protocol trace shows xdg_activation_v1.activate with it for the main
    window's surface; under Xvfb the window carries it as _NET_STARTUP_ID and the
    startup sequence's "remove" message reaches the root window."""

    def setUp(self):
        self.session = ShellGroup()
        self.addCleanup(self.session.close)
        landing_pages(self.session)
        self.markers = 0

    def main_surface(self, shell):
        surface = wait_until(lambda: next((t.surface for t in shell.toplevels() if t.title == TITLE and t.mapped),
                                          None))
        self.assertTrue(surface, shell.stderr_lines())
        return surface

    def main_window(self, shell):
        windows = wait_until(lambda: shell.window_ids(title=TITLE))
        self.assertTrue(windows, shell.stderr_lines())
        return windows[0]

    def startup_id_of(self, window, leader=False):
        """The window's _NET_STARTUP_ID, or (leader=True) that of its client leader, where
        GTK puts the id a process was started with."""
        if leader:
            out = subprocess.run(["xprop", "-id", str(window), "WM_CLIENT_LEADER"], capture_output=True, text=True)
            m = re.search(r"window id # (0x[0-9a-f]+)", out.stdout)
            self.assertTrue(m, out.stdout)
            window = int(m.group(1), 16)
        out = subprocess.run(["xprop", "-id", str(window), "_NET_STARTUP_ID"], capture_output=True, text=True)
        m = re.search(r'= "(.*)"$', out.stdout.strip())
        return m.group(1) if m else None

    def activations(self, shell, after):
        """(token, surface) of every xdg_activation_v1.activate from trace line `after` on,
        and whether the shell asked for a token of its own before the first."""
        found, own_before = [], False
        for line in shell.wayland_trace()[after:]:
            m = re.search(r'xdg_activation_v1@\d+\.activate\("(.*)", wl_surface@(\d+)\)', line)
            if m:
                found.append((m.group(1), int(m.group(2))))
            elif "get_activation_token" in line and not found:
                own_before = True
        return found, own_before

    def assert_navigated_once(self, target_path):
        """The target page was asked for exactly once: a later forwarded link is handled
        after it on the same main thread, so a second request would have come first."""
        s = self.session
        self.assertTrue(s.server.wait_for_request(landed(target_path)), s.server.targets())
        self.markers += 1
        marker = "/signin?marker-%d" % self.markers
        rc, _ = s.run(deep_link(s.server.url(marker)))
        self.assertEqual(rc, 0)
        self.assertTrue(s.server.wait_for_request(landed(marker)), s.server.targets())
        self.assertEqual(s.server.count(target_path), 1, s.server.targets())

    def test_a_forwarded_token_presents_the_main_window(self):
        s = self.session
        primary = s.start_primary()
        target = s.server.url("/api/auth/callback?code=tok")
        if WAYLAND:
            surface = self.main_surface(primary)
            mark = len(primary.wayland_trace())
            # XDG_ACTIVATION_TOKEN wins over DESKTOP_STARTUP_ID.
            rc, err = s.run(deep_link(target), XDG_ACTIVATION_TOKEN="wayland-token-1", DESKTOP_STARTUP_ID="other-id",
                            DISPLAY=None, WAYLAND_DISPLAY=None)
            self.assertEqual((rc, err), (0, []))
            self.assertTrue(s.server.wait_for_request("/api/auth/callback?code=tok"), s.server.targets())
            self.assertTrue(primary.wait_for_trace(r'activate\("wayland-token-1"', after=mark))
            found, own_before = self.activations(primary, mark)
            self.assertEqual(found[0], ("wayland-token-1", surface), found)
            self.assertFalse(own_before, "no token of the shell's own comes first")
        else:
            window = self.main_window(primary)
            self.assertIsNone(self.startup_id_of(window))
            startup_id = "xdg-open-%d-test_TIME12345" % os.getpid()
            with StartupMessages() as messages:
                rc, err = s.run(deep_link(target), DESKTOP_STARTUP_ID=startup_id, DISPLAY=None)
                self.assertEqual((rc, err), (0, []))
                self.assertTrue(s.server.wait_for_request("/api/auth/callback?code=tok"), s.server.targets())
                self.assertTrue(messages.wait_for('remove: ID="%s"' % startup_id), messages.messages())
            self.assertEqual(self.startup_id_of(window), startup_id)
        self.assert_navigated_once("/api/auth/callback?code=tok")

    def test_a_token_no_desktop_makes_is_ignored_and_the_link_still_handled(self):
        """A token goes to the display server as it is: one of the size of a whole Wayland
        message, or larger than the X server takes in one request, would end the
        connection and with it the shell; control characters would reach the window's
        _NET_STARTUP_ID. Such a token is dropped with a line, in the second launch or,
        when a call brings it directly, in the running shell."""
        s = self.session
        primary = s.start_primary()
        if WAYLAND:
            self.main_surface(primary)
        else:
            window = self.main_window(primary)
        too_long = "it is %d bytes long, more than 256"
        not_printable = "its %d bytes are not all printable ASCII characters other than space"
        cases = [
            # (name, how it arrives: a variable of the second launch or a direct call, the token, the reason)
            ("wayland_message_size", "XDG_ACTIVATION_TOKEN", "t" * 4100, too_long),
            ("control_characters", "DESKTOP_STARTUP_ID", "id\x1b]0;x\x07\nnext_TIME5", not_printable),
            ("space", "XDG_ACTIVATION_TOKEN", "a b", not_printable),
            ("one_over_the_bound", "XDG_ACTIVATION_TOKEN", "k" * 257, too_long),
            ("17_mib_in_a_direct_call", "call", "t" * (17 << 20), too_long),
            ("control_characters_in_a_direct_call", "call", "x\x1b[2J_TIME5", not_printable),
        ]
        for name, route, token, reason in cases:
            with self.subTest(name):
                line = "ignored the activation token %s: %s" % (
                    "of a forwarded command line" if route == "call" else "in " + route, reason % len(token))
                path = "/signin?ignored-" + name
                link = deep_link(s.server.url(path))
                mark = len(primary.wayland_trace())
                if route == "call":
                    dbus_call(s.bus.address, BUS_NAME, OBJECT_PATH, "org.corvellan.SingleInstance.Activation",
                              "ExecuteCallbackWithPlatformData",
                              "(['corvellan-core', %s], '/', {'activation-token': <%s>})" % (
                                  gvariant_text(link), gvariant_text(token)))
                else:
                    rc, err = s.run(link, DISPLAY=None, WAYLAND_DISPLAY=None, **{route: token})
                    self.assertEqual(rc, 0, err)
                self.assertTrue(s.server.wait_for_request(landed(path)), s.server.targets())
                self.assertTrue(primary.alive(), primary.stderr_lines()[-5:])
                if WAYLAND:
                    # Presented as without a token: GTK asks for one of its own.
                    self.assertTrue(primary.wait_for_trace(r"xdg_activation_v1@\d+\.activate\(", after=mark))
                    found, own_before = self.activations(primary, mark)
                    self.assertTrue(own_before)
                    self.assertNotIn(token[:64], "\n".join(t for t, _ in found))
                else:
                    self.assertIsNone(self.startup_id_of(window))
                # One line, from whoever dropped the token.
                if route == "call":
                    self.assertTrue(primary.wait_for_line(line), primary.stderr_lines()[-5:])
                else:
                    self.assertEqual(err, [line])
                self.assertEqual(primary.line_count(line), 1 if route == "call" else 0)
                self.assert_navigated_once(path)

        # At the bound, a token is taken.
        token = "k" * 250 + "_TIME9"
        path = "/signin?at-the-bound"
        mark = len(primary.wayland_trace())
        rc, err = s.run(deep_link(s.server.url(path)), DISPLAY=None, WAYLAND_DISPLAY=None,
                        XDG_ACTIVATION_TOKEN=token)
        self.assertEqual((rc, err), (0, []))
        self.assertTrue(s.server.wait_for_request(landed(path)), s.server.targets())
        if WAYLAND:
            self.assertTrue(primary.wait_for_trace(r'activate\("%s"' % token, after=mark))
        else:
            self.assertTrue(wait_until(lambda: self.startup_id_of(window) == token))
        self.assertTrue(primary.alive())

    def test_without_a_token_the_window_is_still_raised(self):
        s = self.session
        primary = s.start_primary()
        launches = {
            # name: how the command line arrives
            "second_launch": lambda target: s.run(deep_link(target))[0],
            "old_style_gdbus_call": lambda target: subprocess.run(
                ["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH,
                 "--method", "org.SingleInstance.DBus.ExecuteCallback",
                 "['corvellan-core', '%s']" % deep_link(target), "/"],
                env=s.env(), capture_output=True, timeout=30).returncode,
        }
        def activated():
            return sum(1 for line in primary.wayland_trace() if re.search(r"xdg_activation_v1@\d+\.activate\(", line))
        raised = activated()
        for name, launch in launches.items():
            with self.subTest(name):
                path = "/signin?plain-" + name
                if WAYLAND:
                    # The trace is read as it comes: wait until it shows the activation of
                    # every launch so far (each case's and its marker's), so that `mark`
                    # lies after all of them.
                    self.assertTrue(wait_until(lambda: activated() >= raised, 20), primary.wayland_trace()[-20:])
                    raised += 2
                mark = len(primary.wayland_trace())
                self.assertEqual(launch(s.server.url(path)), 0)
                self.assertTrue(s.server.wait_for_request(path), s.server.targets())
                if WAYLAND:
                    # As before: GTK asks for a token of its own and activates with it.
                    surface = self.main_surface(primary)
                    self.assertTrue(primary.wait_for_trace(r"xdg_activation_v1@\d+\.activate\(", after=mark))
                    found, own_before = self.activations(primary, mark)
                    self.assertEqual(found[0][1], surface)
                    self.assertTrue(own_before)
                else:
                    self.assertIsNone(self.startup_id_of(self.main_window(primary)))
                self.assert_navigated_once(path)

    def test_a_first_launch_shows_its_window_with_its_token(self):
        cases = {
            # name: (environment, the token that counts)
            "activation_token": ({"XDG_ACTIVATION_TOKEN": "first-token"}, "first-token"),
            "activation_token_wins": ({"XDG_ACTIVATION_TOKEN": "first-token", "DESKTOP_STARTUP_ID": "id_TIME7"},
                                      "first-token"),
            "startup_id": ({"DESKTOP_STARTUP_ID": "launcher-1_TIME9"}, "launcher-1_TIME9"),
        }
        for name, (env, token) in cases.items():
            with self.subTest(name), ShellGroup() as group:
                if WAYLAND:
                    shell = group.start_primary(**env)
                    surface = self.main_surface(shell)
                    self.assertTrue(shell.wait_for_trace(r"xdg_activation_v1@\d+\.activate\("))
                    found, own_before = self.activations(shell, 0)
                    self.assertEqual(found[0], (token, surface))
                    self.assertFalse(own_before)
                else:
                    with StartupMessages() as messages:
                        shell = group.start_primary(**env)
                        self.assertTrue(messages.wait_for('remove: ID="%s"' % token), messages.messages())
                    self.assertEqual(self.startup_id_of(self.main_window(shell), leader=True), token)

    def test_a_launcher_never_gets_the_shells_own_token(self):
        s = self.session
        bin_dir = tempfile.mkdtemp(prefix="corvellan-bin-", dir=s.home)
        record = os.path.join(bin_dir, "env.txt")
        launcher = os.path.join(bin_dir, "xdg-open")
        with open(launcher, "w") as f:
            f.write("#!/bin/sh\nenv > '%s.part' && mv '%s.part' '%s'\n" % (record, record, record))
        os.chmod(launcher, stat.S_IRWXU)
        s.server.route(DESK_PATH, "<script>window.__corvellanOpenExternal('https://elsewhere.test/page');</script>")
        primary = s.start_primary(PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                                  XDG_ACTIVATION_TOKEN="own-token", DESKTOP_STARTUP_ID="own-startup-id")
        self.assertTrue(wait_until(lambda: os.path.exists(record)), primary.stderr_lines())
        with open(record) as f:
            env = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        given = {k: env.get(k) for k in ("XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID")}
        if WAYLAND:
            # A fresh token, asked of the compositor for this launch, in both variables. The
            # trace is read as it comes, so it may show the token after the launcher ran.
            token = given["XDG_ACTIVATION_TOKEN"]
            self.assertIsNotNone(token, env)
            self.assertTrue(primary.wait_for_trace(r'xdg_activation_token_v1@\d+\.done\("%s"\)' % re.escape(token)),
                            primary.wayland_trace()[-20:])
            self.assertEqual(given, {"XDG_ACTIVATION_TOKEN": token, "DESKTOP_STARTUP_ID": token})
            self.assertNotIn(token, ("own-token", "own-startup-id"))
        else:
            self.assertEqual(given, {"XDG_ACTIVATION_TOKEN": None, "DESKTOP_STARTUP_ID": None})


class WithoutSessionBus(unittest.TestCase):
    def test_shells_run_side_by_side_silently(self):
        s = ShellGroup(bus=NO_BUS)
        self.addCleanup(s.close)
        first = s.start()
        second = s.start()
        self.assertTrue(wait_until(lambda: s.server.count("/desktop") >= 2), s.server.targets())
        self.assertTrue(first.alive() and second.alive())
        # Each ends only when asked, its window closed, with status 0; the end of its
        # standard error then shows every line it wrote.
        remaining = [first, second]
        while remaining:
            if WAYLAND:
                # The compositor closes the focused window, whichever of the two that is.
                harness.wayland_compositor().press(harness.KEY_ALT, harness.KEY_F4)
                ended = wait_until(lambda: [s for s in remaining if not s.alive()], 20)
                self.assertTrue(ended, "no shell ended after its window was closed")
                shell = ended[0]
            else:
                shell = remaining[0]
                shell.close_window()
            remaining.remove(shell)
            self.assertEqual(shell.wait_exit(20), 0, shell.stderr_lines())
            lines = shell.read_to_end()
            self.assertIsNotNone(lines, "standard error stayed open")
            self.assertNotIn("SingleInstance", "\n".join(lines))
            self.assertNotIn("forward", "\n".join(lines))


if __name__ == "__main__":
    if not os.access(BINARY, os.X_OK):
        print("no shell executable at " + BINARY, file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
