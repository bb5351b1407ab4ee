# SPDX-License-Identifier: MIT
"""Navigation and external links in a real window.

The shell runs on desk pages served from a local server, with fake launchers alone on
PATH that record their arguments. Each case page acts on load (clicks a link, calls
window.open, sets the location...), waits, and then reports by loading /report, a page
of its own origin that sends it on to the next case. A report is a navigation, so the
shell decides it after every decision the case caused, and the launcher runs recorded
by then belong to that case. The policy's lines on standard error are checked as one
sequence in case order. One real pointer click (xdotool) ends the run.
"""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

import harness

POLICY_PREFIXES = ("rejected shim-wrapped url:", "blocked navigation to unsupported scheme:",
                   "failed to open external url")

# A launcher must be quick to start (a slow one would count as having taken the URL
# after the grace period), hence plain sh: each run appends its name and arguments, each
# ended by NUL, and a record separator.
FAKE_LAUNCHER = """#!/bin/sh
{{ printf '%s\\0' "${{0##*/}}"; for a in "$@"; do printf '%s\\0' "$a"; done; printf '\\036'; }} >> '{log}'
exit {status}
"""


def page(body, script=""):
    return ("<!doctype html><html><head><meta charset='utf-8'><title>case</title></head>"
            "<body>" + body + "<script>" + script + "</script></body></html>")


# `report` loads /report with the page's result; the answer sends the window on to `next`.
HELPERS = """
function report(name, result, next) {
  location.href = '/report?case=' + encodeURIComponent(name) + '&next=' + encodeURIComponent(next) +
      '&result=' + encodeURIComponent(JSON.stringify(result || {}));
}
function later(fn) { setTimeout(fn, 500); }
"""

CLICK = "document.getElementById('l').click();"


def xdg(*urls):
    return [{"program": "xdg-open", "args": [u]} for u in urls]


class Chain:
    """The case pages in order.

    `action` is script run on load with `result` (an object) in scope. A case that stays
    in the window by loading a landing page of its own origin (`lands`) reports from
    there; any other case reports after a pause, which shows that its page did not move.
    """

    def __init__(self):
        self.cases = []

    def add(self, name, body="", action="", runs=(), lines=(), result=None, lands=False):
        if result is None:
            result = {"landed": True} if lands else {}
        self.cases.append({"name": name, "body": body, "action": action, "lands": lands,
                           "runs": list(runs), "lines": list(lines), "result": result})

    def first(self):
        return "/case/" + self.cases[0]["name"]

    def route(self, server, last):
        paths = [self.first()] + ["/case/" + c["name"] for c in self.cases[1:]] + [last]
        for case, nxt in zip(self.cases, paths[1:]):
            name = json.dumps(case["name"])
            tail = "" if case["lands"] else "later(function () { report(%s, result, '%s'); });" % (name, nxt)
            if case["lands"]:
                server.route("/landing/" + case["name"],
                             page("", HELPERS + "report(%s, {landed: true}, '%s');" % (name, nxt)))
            server.route("/case/" + case["name"], page(
                case["body"], HELPERS + "window.addEventListener('load', function () {\n var result = {};\n"
                " try {\n" + case["action"] + "\n } catch (e) { result.error = String(e); }\n " + tail + "\n});"))


class Run:
    """One shell on one chain: fake launchers, the desk server, the recorded reports."""

    def __init__(self, test, launchers, server=None):
        self.work = tempfile.mkdtemp(prefix="corvellan-nav-")
        test.addCleanup(shutil.rmtree, self.work, True)
        self.bin_dir = os.path.join(self.work, "bin")
        os.makedirs(self.bin_dir)
        self.launcher_log = os.path.join(self.work, "launchers.jsonl")
        for name, status in launchers.items():
            path = os.path.join(self.bin_dir, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(FAKE_LAUNCHER.format(log=self.launcher_log, status=status))
            os.chmod(path, 0o755)
        self.server = server or harness.RecordingServer()
        test.addCleanup(self.server.close)
        self.reports = {}
        self.seen_runs = 0
        self.lock = threading.Lock()
        self.server.route("/report", self._report)
        self.server.route("/end", page(""))

    def _runs(self):
        try:
            with open(self.launcher_log, "rb") as f:
                records = f.read().split(b"\x1e")[:-1]
        except FileNotFoundError:
            return []
        runs = []
        for record in records:
            fields = [x.decode("utf-8") for x in record.split(b"\0")[:-1]]
            runs.append({"program": fields[0], "args": fields[1:]})
        return runs

    def _report(self, request):
        query = dict(urllib.parse.parse_qsl(request.query))
        with self.lock:
            runs = self._runs()
            self.reports[query["case"]] = {"runs": runs[self.seen_runs:], "result": json.loads(query["result"])}
            self.seen_runs = len(runs)
        nxt = query.get("next", "/end")
        return page("", "location.replace(%s);" % json.dumps(nxt))

    def start(self, test, desk_origin, chain, last="/end"):
        chain.route(self.server, last)
        self.shell = harness.Shell(desk_url=desk_origin + chain.first(), env={"PATH": self.bin_dir})
        test.addCleanup(self.shell.__exit__, None, None, None)
        return self.shell

    def policy_lines(self):
        return [line for line in self.shell.stderr_lines() if line.startswith(POLICY_PREFIXES)]


class NavigationInWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(harness.BINARY):
            raise unittest.SkipTest("shell binary not built: " + harness.BINARY)
        # The run ends with a real click at a point of the window: on a display of our
        # own no other test's window can lie on top and take it.
        cls.display = harness.PrivateDisplay()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def finish(self, run, chain, extra_reports=()):
        """Checks every case's launcher runs and result, then the policy lines in order."""
        if os.environ.get("NAV_DEBUG"):
            print("\n".join(run.shell.stderr_lines()), file=sys.stderr)
        for case in chain.cases + list(extra_reports):
            with self.subTest(case=case["name"]):
                got = run.reports.get(case["name"])
                self.assertIsNotNone(got, "the page never reported: it moved or broke")
                self.assertEqual(got["runs"], case["runs"])
                self.assertEqual(got["result"], case["result"])
        want = [line for case in chain.cases + list(extra_reports) for line in case["lines"]]
        # Lines are written before the decision that causes them returns; the last report
        # came later, but the reader of standard error may lag behind.
        if want:
            run.shell.wait_for_stderr(want[-1], timeout=10)
        self.assertEqual(run.policy_lines(), want)

    def wait_end(self, run, path="/end", timeout=120):
        if run.server.wait_for_request(path, timeout=timeout) is None:
            self.fail("the run did not reach %s; stderr:\n%s" % (path, "\n".join(run.shell.stderr_lines())))

    def test_links_popups_frames_and_wrappers(self):
        run = Run(self, {"xdg-open": 0, "gio": 0})
        other = harness.RecordingServer()
        self.addCleanup(other.close)
        o = other.origin
        port = run.server.port
        # "localhost", so that an upper-case host can be written.
        desk = "http://localhost:%d" % port

        c = Chain()
        # Mail, telephone and SMS links in any letter case: out, with the text as written.
        for name, href in (("mailto", "MailTo:someone@example.com?subject=Hi%20there&body=a+b"),
                           ("tel", "TEL:+1-555-0100"), ("sms", "sms:+15550100?body=hello")):
            c.add(name, "<a id='l' href='%s'>x</a>" % href, CLICK, runs=xdg(href))
        c.add("mailto-blank-target", "<a id='l' target='_blank' href='mailto:a@b.example'>x</a>", CLICK,
              runs=xdg("mailto:a@b.example"))
        # A blank before the scheme is not the shim's pattern; the policy opens it normalised.
        c.add("mailto-leading-blank", "<a id='l' href=' MAILTO:a@b.example'>x</a>", CLICK,
              runs=xdg("mailto:a@b.example"))
        # New-tab links and pop-ups to other origins.
        c.add("blank-other-origin", "<a id='l' target='_blank' href='%s/blank?x=1'>x</a>" % o, CLICK,
              runs=xdg(o + "/blank?x=1"))
        c.add("plain-other-origin", "<a id='l' href='%s/plain'>x</a>" % o, CLICK, runs=xdg(o + "/plain"))
        c.add("window-open-other-origin", "", "result.isNull = window.open('%s/popup', 'w') === null;" % o,
              runs=xdg(o + "/popup"), result={"isNull": True})
        c.add("window-open-same-origin", "",
              "window.open('/case/none', '_blank'); result.arity = window.open.length;", result={"arity": 3})
        c.add("blank-same-origin", "<a id='l' target='_blank' href='/case/none'>x</a>", CLICK)
        # Same origin stays in the window, also with the host in upper case.
        c.add("same-origin-link", "<a id='l' href='/landing/same-origin-link'>x</a>", CLICK, lands=True)
        c.add("upper-case-host", "<a id='l' href='http://LOCALHOST:%d/landing/upper-case-host'>x</a>" % port,
              CLICK, lands=True)
        # Same host, other scheme / other port / a subdomain: out.
        for name, href in (("other-scheme", "https://localhost:%d/x" % port),
                           ("other-port", "http://localhost:%d/x" % other.port),
                           ("subdomain", "http://app.localhost:%d/x" % port)):
            c.add(name, "<a id='l' href='%s'>x</a>" % href, CLICK, runs=xdg(href))
        # Clicks the shim leaves alone: the page's own listener sees them not cancelled
        # (and then cancels them itself).
        own = ("document.addEventListener('click', function (e) { result.prevented = e.defaultPrevented;"
               " e.preventDefault(); });")
        for name, init in (("middle-button", "{button: 1}"), ("right-button", "{button: 2}"),
                           ("ctrl", "{ctrlKey: true}"), ("shift", "{shiftKey: true}"),
                           ("alt", "{altKey: true}"), ("meta", "{metaKey: true}")):
            c.add("left-alone-" + name, "<a id='l' target='_blank' href='mailto:a@b.example'>x</a>",
                  own + "var init = %s; init.bubbles = true; init.cancelable = true;"
                  "document.getElementById('l').dispatchEvent(new MouseEvent('click', init));" % init,
                  result={"prevented": False})
        c.add("left-alone-already-cancelled", "<a id='l' href='mailto:a@b.example'>x</a>",
              "window.addEventListener('click', function (e) { e.preventDefault(); }, true);" + CLICK)
        # The page's explicit request: an exact round trip of reserved and non-ASCII text.
        tricky = "https://a.example/p?q=a&b=c+d%2B=e#frag \u00e9\u20ac"
        c.add("open-external-round-trip", "", "result.value = typeof window.__corvellanOpenExternal(%s);"
              % json.dumps(tricky), runs=xdg(tricky), result={"value": "undefined"})
        c.add("open-external-same-origin", "", "window.__corvellanOpenExternal('%s/connect');" % desk,
              runs=xdg(desk + "/connect"))
        c.add("open-external-relative", "", "window.__corvellanOpenExternal('relative/path?x=1');",
              lines=["rejected shim-wrapped url: relative/path?x=1"])
        c.add("wrapper-two-u", "", "location.href = 'corvellan://open?u=tel%3A1&u=tel%3A2';", runs=xdg("tel:1"))
        c.add("wrapper-first-u-rejected", "",
              "location.href = 'corvellan://open?u=file%3A%2F%2F%2Fetc&u=tel%3A2';",
              lines=["rejected shim-wrapped url: file:///etc"])
        c.add("wrapper-other-host", "", "location.href = 'corvellan://auth?u=tel%3A1';")
        # A target that would write a line of its own: it stays inside the policy's line.
        c.add("wrapper-line-break", "", "location.href = 'corvellan://open?u=nope:x%0Aupdate check failed: forged';",
              lines=["rejected shim-wrapped url: nope:x\\nupdate check failed: forged"])
        # A frame of another origin is not loaded; its URL goes out.
        c.add("cross-origin-frame", "<iframe src='%s/framed'></iframe>" % o, "", runs=xdg(o + "/framed"))
        # Other schemes are refused with the scheme in the line.
        for scheme, href in (("about", "about:blank"), ("data", "data:text/html,hello"),
                             ("ftp", "ftp://localhost/x")):
            c.add(scheme, "<a id='l' href='%s'>x</a>" % href, CLICK,
                  lines=["blocked navigation to unsupported scheme: " + scheme])
        c.add("blob", "", "location.href = URL.createObjectURL(new Blob(['x'], {type: 'text/html'}));",
              lines=["blocked navigation to unsupported scheme: blob"])
        # The engine itself refuses a file: URL from a web page without asking the policy;
        # the page stays and nothing opens.
        c.add("file", "<a id='l' href='file:///etc/hostname'>x</a>", CLICK)

        # Last, a link filling the window, clicked with the real pointer (X11; on the
        # Wayland lane the headless compositor's seat has no pointer that reaches the
        # window, so the page clicks the link itself once it has loaded).
        click_itself = " document.getElementById('l').click();" if harness.WAYLAND else ""
        run.server.route("/real-click", page(
            "<a id='l' href='Mailto:real@example.com' style='display:block;position:fixed;inset:0'>x</a>",
            HELPERS + "document.getElementById('l').addEventListener('click', function () {"
            " later(function () { report('real-click', {}, '/end'); }); });"
            " window.addEventListener('load', function () { fetch('/ready');" + click_itself + " });"))
        shell = run.start(self, desk, c, last="/real-click")
        self.wait_end(run, "/ready")
        window = shell.wait_for_window()
        self.assertIsNotNone(window, "no window")
        if not harness.WAYLAND:
            subprocess.run(["xdotool", "mousemove", "--window", str(window), "300", "300", "click", "1"],
                           check=True, timeout=30)
        self.wait_end(run)

        real = {"name": "real-click", "runs": xdg("Mailto:real@example.com"), "lines": [], "result": {}}
        self.finish(run, c, [real])
        self.assertEqual([r.path for r in other.requests], [], "the window loaded another origin")
        self.assertEqual([line for line in run.shell.stderr_lines() if line.startswith("update check failed: forged")],
                         [], "a page wrote a line of its own")
        self.assertIsNotNone(run.server.wait_for_request("/landing/upper-case-host", timeout=0))

    def test_explicit_default_port_stays(self):
        # A desk on port 80 of a loopback address of its own, so that the default port can
        # be written out.
        address = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(1, 254), random.randint(2, 254))
        try:
            server = harness.RecordingServer(address=address, port=80)
        except OSError as e:
            self.skipTest("cannot serve on %s:80: %s" % (address, e))
        run = Run(self, {"xdg-open": 0}, server)
        c = Chain()
        c.add("explicit-default-port",
              "<a id='l' href='http://%s:80/landing/explicit-default-port'>x</a>" % address, CLICK, lands=True)
        c.add("other-port", "<a id='l' href='http://%s:8080/x'>x</a>" % address, CLICK,
              runs=xdg("http://%s:8080/x" % address))
        run.start(self, "http://" + address, c)
        self.wait_end(run)
        self.finish(run, c)

    def test_failing_xdg_open_falls_back_to_gio(self):
        run = Run(self, {"xdg-open": 1, "gio": 0})
        c = Chain()
        c.add("gio-after-xdg-open", "<a id='l' href='tel:1'>x</a>", CLICK,
              runs=[{"program": "xdg-open", "args": ["tel:1"]}, {"program": "gio", "args": ["open", "tel:1"]}])
        run.start(self, run.server.origin, c)
        self.wait_end(run)
        self.finish(run, c)

    def test_every_launcher_failing_writes_the_first_failure(self):
        run = Run(self, {"xdg-open": 1, "gnome-open": 2})
        c = Chain()
        c.add("all-fail", "<a id='l' href='sms:+15550100'>x</a>", CLICK,
              runs=[{"program": "xdg-open", "args": ["sms:+15550100"]},
                    {"program": "gnome-open", "args": ["sms:+15550100"]}],
              lines=["failed to open external url sms:+15550100: "
                     "Launcher xdg-open sms:+15550100 failed with exit status 1"])
        run.start(self, run.server.origin, c)
        self.wait_end(run)
        self.finish(run, c)

    def test_no_launcher_installed(self):
        run = Run(self, {})
        c = Chain()
        c.add("none-installed", "<a id='l' href='mailto:a@b.example'>x</a>", CLICK,
              lines=["failed to open external url mailto:a@b.example: No such file or directory"])
        run.start(self, run.server.origin, c)
        self.wait_end(run)
        self.finish(run, c)


if __name__ == "__main__":
    unittest.main(verbosity=2)
