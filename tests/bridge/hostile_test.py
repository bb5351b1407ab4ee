# SPDX-License-Identifier: MIT
"""The page bridge against hostile pages, in a real window.

Desk pages and the frames inside them, served by a RecordingServer to the built shell,
try what a page without the invoke key (or a page with it, past the bounds) could do to
the shell: borrow the local page's rights while a redirect to it is refused, leave
requests with a wrong key held by the shell, flood the message handler, send messages
that are too large or nested too deeply. Each verdict waits on what the shell or the page
reports, never on time.
"""

import json
import os
import re
import sys
import unittest

import harness

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_test import BLOCK_SCHEME, HELPERS, WRONG_KEY_LINE, WindowTest, acl, page  # noqa: E402

NOT_A_CALL_LINE = "dropped a bridge message that is not a call"
SUMMARY = re.compile(r"dropped (\d+) more bridge calls and messages")
BLOCKED_LOCAL = "blocked navigation to unsupported scheme: corvellan-local"
MIB = 1024 * 1024
BOUND = 16 * MIB


def drops_accounted(lines, line):
    """Drops written as `line`, plus those counted in summaries."""
    return lines.count(line) + sum(int(m.group(1)) for m in map(SUMMARY.fullmatch, lines) if m)


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))


# Calls in a loop on the message path while the page navigates, again and again, to a
# same-origin URL that redirects to the local page. The navigation policy refuses each
# redirect, but while the engine holds it the web view's URI names the local page; no
# call of the desk page may ever be answered as the local page's.
REDIRECT = HELPERS + r"""
(async function () {
  // The first call's fetch fails (the policy blocks the scheme): the message path from now on.
  await outcome(B.invoke('plugin:app|version'));
  const tally = {sent: 0, local: 0, refused: 0, other: []};
  const acl = key => 'Command ' + key + ' not allowed by ACL';
  let running = true;
  async function call(key, args) {
    tally.sent++;
    try {
      await B.invoke(key, args);
      tally.local++;
    } catch (e) {
      if (e === acl(key)) tally.refused++; else tally.other.push(String(e));
    }
  }
  // Each call is sent once the last one was answered: one is always on its way.
  const caller = (async () => {
    while (running) {
      await call('plugin:app|version');
      await call('plugin:process|exit', {code: 42});
    }
  })();
  for (let i = 0; i < ROUNDS; i++) {
    location.href = '/bounce?' + i;
    // Answered once the shell has refused this redirect; the refusal stops the page's
    // loads, this one too when it is still on its way, so it is asked again.
    while (await realFetch('/refused?' + i).then(answer => answer.text(), () => 'stopped') === 'stopped');
    await new Promise(resolve => setTimeout(resolve, 150));
  }
  running = false;
  await caller;
  await post('/report', tally);
})();
"""

ROUNDS = 40


class RedirectToTheLocalPage(WindowTest):
    def test_calls_during_a_refused_redirect_are_the_desk_pages(self):
        with harness.RecordingServer() as server:
            server.route("/desk", page("", REDIRECT.replace("ROUNDS", str(ROUNDS))),
                         headers={"Content-Security-Policy": BLOCK_SCHEME})
            server.route("/bounce", status=302, headers={"Location": "corvellan-local://localhost/"})
            started = []

            def refused(request):
                count = int(request.query) + 1
                done = harness.wait_until(lambda: started and started[0].line_count(BLOCKED_LOCAL) >= count, 60)
                return "refused" if done else "never refused"
            server.route("/refused", refused)
            server.route("/report", "ok")
            with harness.Shell(desk_url=server.url("/desk")) as shell:
                started.append(shell)
                harness.wait_until(lambda: server.count("/report") or not shell.alive(), 240, 0.1)
                self.assertTrue(shell.alive(), "a desk page's process|exit ended the shell (exit status %s)"
                                % shell.proc.poll())
                report = server.wait_for_request("/report", timeout=1)
                self.assertIsNotNone(report, shell.stderr_lines()[-20:])
                lines = shell.stderr_lines()
        tally = json.loads(report.body)
        self.assertEqual(tally["local"], 0, "calls answered as the local page's")
        self.assertEqual(tally["other"], [])
        self.assertEqual(tally["refused"], tally["sent"])
        self.assertGreater(tally["sent"], 2 * ROUNDS)
        # Every redirect reached the navigation policy and was refused there.
        self.assertEqual(lines.count(BLOCKED_LOCAL), ROUNDS)


# A frame without the bridge sends requests with a wrong key to the request scheme, one
# after the other, each with a body of 1 MiB: each is finished at once (its fetch fails),
# none is answered.
WRONG_KEY_FRAME = page("", r"""
(async function () {
  const body = new Uint8Array(1024 * 1024);
  const outcomes = [];
  for (let i = 0; i < COUNT; i++) {
    outcomes.push(await fetch('ipc://localhost/plugin%3Aapp%7Cversion', {method: 'POST', body,
        headers: {'Corvellan-Invoke-Key': 'f'.repeat(64), 'Corvellan-Callback': '1', 'Corvellan-Error': '2',
                  'Content-Type': 'application/octet-stream'}})
      .then(answer => 'answered ' + answer.status, e => e.constructor.name));
  }
  await fetch('/frame-report', {method: 'POST', body: JSON.stringify(outcomes)});
})();
""")

# A frame without the bridge floods the message handler.
FLOOD_FRAME = page("", r"""
const handler = window.webkit.messageHandlers.ipc;
for (let i = 0; i < COUNT; i++) handler.postMessage('x');
fetch('/frame-report', {method: 'POST', body: 'posted'});
""")

# A frame without the bridge sends three texts of 16 MiB of '['.
DEEP_FRAME = page("", r"""
const handler = window.webkit.messageHandlers.ipc;
const text = '['.repeat(16 * 1024 * 1024);
for (let i = 0; i < 3; i++) handler.postMessage(text);
fetch('/frame-report', {method: 'POST', body: 'posted'});
""")


class FramesWithoutTheKey(WindowTest):
    def run_frame(self, frame, count=0):
        server = harness.RecordingServer()
        self.addCleanup(server.close)
        server.route("/desk", page("<iframe src='/frame'></iframe>", ""))
        server.route("/frame", frame.replace("COUNT", str(count)))
        server.route("/frame-report", "ok")
        shell = harness.Shell(desk_url=server.url("/desk"))
        self.addCleanup(shell.close)
        return server, shell

    def test_wrong_key_requests_are_finished_unanswered(self):
        count = 20
        server, shell = self.run_frame(WRONG_KEY_FRAME, count)
        report = server.wait_for_request("/frame-report", timeout=120)
        self.assertIsNotNone(report, "a request with a wrong key was held: %s" % shell.stderr_lines()[-10:])
        self.assertEqual(json.loads(report.body), ["TypeError"] * count)
        # Five lines, then one that counts the rest, written with nothing else arriving.
        self.assertTrue(harness.wait_until(lambda: drops_accounted(shell.stderr_lines(), WRONG_KEY_LINE) >= count,
                                           60), shell.stderr_lines())
        lines = shell.stderr_lines()
        self.assertEqual(drops_accounted(lines, WRONG_KEY_LINE), count)
        self.assertLessEqual(lines.count(WRONG_KEY_LINE), 5 * (1 + len([x for x in lines if SUMMARY.fullmatch(x)])))

    def test_a_flood_of_messages_costs_a_few_lines(self):
        count = 100000
        server, shell = self.run_frame(FLOOD_FRAME, count)
        self.assertIsNotNone(server.wait_for_request("/frame-report", timeout=120), shell.stderr_lines()[-10:])
        self.assertTrue(harness.wait_until(lambda: drops_accounted(shell.stderr_lines(), NOT_A_CALL_LINE) >= count,
                                           120), shell.stderr_lines()[-10:])
        lines = [line for line in shell.stderr_lines() if not line.startswith("update check failed")]
        self.assertEqual(drops_accounted(lines, NOT_A_CALL_LINE), count)
        # At most five lines of their own per summary (one window each), and a few hundred
        # lines in all, however long the flood took.
        written = 0
        for line in lines:
            if line == NOT_A_CALL_LINE:
                written += 1
                self.assertLessEqual(written, 5, lines[-20:])
            else:
                self.assertRegex(line, SUMMARY, lines[-40:])
                written = 0
        self.assertLess(len(lines), 600)
        self.assertTrue(shell.alive())

    def test_deep_texts_are_dropped_unparsed(self):
        server, shell = self.run_frame(DEEP_FRAME)
        self.assertIsNotNone(server.wait_for_request("/frame-report", timeout=120), shell.stderr_lines()[-10:])
        # The engine's own copies of the texts are the shell's whole cost; a parse of one
        # such text alone would take more than a gigabyte.
        self.assertTrue(shell.wait_for_line(NOT_A_CALL_LINE, 3, timeout=120), shell.stderr_lines()[-10:])
        self.assertLess(peak_kib(shell.proc.pid), 800 * 1024)
        self.assertTrue(shell.alive())


# Calls with the key past the bounds, on each transport: answered with the bound's error
# on both (the scheme's body and the message text are what is bounded).
BOUNDS = HELPERS + r"""
(async function () {
  const transport = new URLSearchParams(location.search).get('transport');
  await outcome(B.invoke('plugin:app|version'));  // on the message run, the fallback happens here
  const M = 16 * 1024 * 1024;
  // Objects: an array payload travels as bytes on the scheme.
  const deep = n => { let v = 1; for (let i = 0; i < n; i++) v = {a: v}; return v; };
  const r = {};
  r.bytes_at_the_bound = await outcome(B.invoke('plugin:app|version', new Uint8Array(M)));
  r.bytes_one_over = await outcome(B.invoke('plugin:app|version', new Uint8Array(M + 1)));
  r.text_over = await outcome(B.invoke('plugin:app|version', 'x'.repeat(M)));
  r.nesting_at_the_bound = await outcome(B.invoke('plugin:app|version', deep(64)));
  r.nesting_one_over = await outcome(B.invoke('plugin:app|version', deep(65)));
  r.after = await outcome(B.invoke('plugin:app|version'));
  await post('/report', r);
})();
"""


class Bounds(WindowTest):
    def run_bounds(self, transport, headers):
        with harness.RecordingServer() as server:
            server.route("/desk", page("", BOUNDS), headers=headers)
            server.route("/report", "ok")
            with harness.Shell(desk_url=server.url("/desk?transport=" + transport)) as shell:
                report = server.wait_for_request("/report", timeout=120)
                self.assertIsNotNone(report, shell.stderr_lines()[-10:])
        return json.loads(report.body)

    def test_scheme_transport(self):
        version = acl("plugin:app|version")
        self.assertEqual(self.run_bounds("scheme", {}), {
            "bytes_at_the_bound": version,
            "bytes_one_over": {"error": "request body too large"},
            "text_over": {"error": "request body too large"},
            "nesting_at_the_bound": version,
            "nesting_one_over": {"error": "request body nested too deeply"},
            "after": version,
        })

    def test_message_transport(self):
        version = acl("plugin:app|version")
        # The message carries bytes as a JSON array of numbers, at least twice their size.
        self.assertEqual(self.run_bounds("message", {"Content-Security-Policy": BLOCK_SCHEME}), {
            "bytes_at_the_bound": {"error": "request body too large"},
            "bytes_one_over": {"error": "request body too large"},
            "text_over": {"error": "request body too large"},
            "nesting_at_the_bound": version,
            "nesting_one_over": {"error": "request body nested too deeply"},
            "after": version,
        })


if __name__ == "__main__":
    unittest.main(verbosity=2)
