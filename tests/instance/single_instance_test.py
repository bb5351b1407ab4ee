# SPDX-License-Identifier: MIT
"""The single-instance guard with the real executable, a private dbus-daemon per test and
a window under Xvfb: second launches forward their command line and end, the running
shell handles forwarded deep links."""

import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

from harness import BINARY, BUS_NAME, NO_BUS, OBJECT_PATH, SessionBus, ShellGroup, deep_link, wait_until


class SingleInstance(unittest.TestCase):
    def setUp(self):
        self.session = ShellGroup()
        self.addCleanup(self.session.close)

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
        for first. Returns the probe page's path with its query."""
        self.probes = getattr(self, "probes", 0) + 1
        target = "/signin?probe-%d" % self.probes
        rc, err = self.session.run(deep_link(self.session.server.url(target)))
        self.assertEqual((rc, err), (0, []))
        self.assertTrue(self.session.server.wait_for_request(target), self.session.server.targets())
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
        self.assertTrue(s.server.wait_for_request("/api/auth/callback?code=1&state=x"), s.server.targets())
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
        self.assertEqual(s.server.targets(), before + [probe])
        self.assertEqual(len(s.windows_named("Corvellan Core")), 1)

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
        self.assertEqual(set(interfaces), {"org.SingleInstance.DBus", "org.freedesktop.DBus.Properties",
                                           "org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Peer"})
        ours = interfaces["org.SingleInstance.DBus"]
        self.assertEqual([c.tag for c in ours], ["method"])
        method = ours.find("method")
        self.assertEqual(method.get("name"), "ExecuteCallback")
        self.assertEqual([(a.get("name"), a.get("type"), a.get("direction")) for a in method],
                         [("argv", "as", "in"), ("cwd", "s", "in")])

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
        conf = os.path.join(self.session.home, "bus.conf")
        with open(conf, "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><include>/usr/share/dbus-1/session.conf</include>
<listen>unix:abstract=corvellan-test-%d</listen>
<policy context="default"><allow user="*"/></policy></busconfig>""" % os.getpid())
        self.session.bus.close()
        self.session.bus = SessionBus(conf)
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
        for shell in (first, second):
            shell.close_window()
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
