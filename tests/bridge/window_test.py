# SPDX-License-Identifier: MIT
"""The page bridge in a real window.

Desk pages (remote: every command refused) are served by a RecordingServer to the built
shell; the local placeholder page (corvellan-local://localhost/, where the grant applies)
is opened by tests/bridge/bridge_probe with the shell's own components. Each page runs
its checks in the page and posts the results as JSON; the test compares them with what
the shell must answer. A content security policy that blocks the `ipc` scheme forces
the transport onto the message handler, so both transports are run on the same checks.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

import harness

PROBE = os.path.join(harness.BINARY_DIR, "tests", "bridge", "bridge_probe")
WRONG_KEY_LINE = "dropped a bridge call with a wrong invoke key"
BLOCK_SCHEME = "connect-src 'self'"
KEY_LIKE = re.compile(r"[0-9a-f]{64}")
# The engine's own warnings; in its sandbox the web process is pid 2 of its namespace,
# warns before it has its name, and GTK in it asks the settings portal (absent here).
ENGINE_WARNING = re.compile(r"^$|^\*\* \(WebKit(WebProcess|NetworkProcess):\d+\): WARNING \*\*: "
                            r"|^\*\* \(process:\d+\): WARNING \*\*: [\d:.]+: Failed to connect to bus: "
                            r"|^\(WebKitWebProcess:\d+\): Gdk-WARNING \*\*: [\d:.]+: Failed to read portal settings: ")


def acl(key):
    return {"error": "Command %s not allowed by ACL" % key}


def page(body, script):
    return ("<!doctype html><html><head><meta charset='utf-8'><title>desk</title></head><body>" + body +
            "<script>" + script + "</script></body></html>")


class WindowTest(unittest.TestCase):
    """Skipped when the program is not built; with `private_display`, on an Xvfb of the
    class's own, for real pointer input that another test's window must not take."""

    program = harness.BINARY
    private_display = False

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(cls.program):
            raise unittest.SkipTest("not built: " + cls.program)
        if cls.private_display and harness.WAYLAND:
            raise unittest.SkipTest("real pointer input through xdotool needs the X11 lane")
        if cls.private_display:
            cls.display = harness.PrivateDisplay()
            cls.addClassCleanup(cls.display.close)


# Helpers every page script starts with: the page's own fetch and JSON.stringify taken
# before the checks replace them, and the outcome of a promise as {ok} or {error}.
HELPERS = r"""
const realFetch = window.fetch.bind(window);
const realStringify = JSON.stringify;
const B = window.__corvellanBridge;
function post(path, data) { return realFetch(path, {method: 'POST', body: realStringify(data)}); }
window.addEventListener('error', e => post('/page-error', String(e.message)));
window.addEventListener('unhandledrejection', e => post('/page-error', String(e.reason)));
async function outcome(promise) {
  try { return {ok: await promise}; }
  catch (e) { return {error: e instanceof Error ? e.constructor.name : e}; }
}
"""

# The calls every page makes, by name: [command key, payload, options].
CALLS = r"""
const CALLS = {
  app_version: ['plugin:app|version'],
  app_name: ['plugin:app|name'],
  bundle_type: ['plugin:app|bundle_type'],
  application_command: ['version'],
  opener: ['plugin:opener|open_url', {url: 'https://example.org/'}],
  dialog: ['plugin:dialog|message', {message: 'x', buttons: 'Maybe'}],
  deep_link: ['plugin:deep-link|get_current'],
  deep_link_register: ['plugin:deep-link|register', {protocol: 'x'}],
  webview_zoom: ['plugin:webview|set_webview_zoom', {value: 2}],
  component_in_capitals: ['plugin:APP|version'],
  window_title: ['plugin:window|title'],
  channel_data: ['plugin:bridge|channel_data'],
  bytes: ['plugin:app|version', new Uint8Array([1, 2, 3])],
  array: ['plugin:app|version', [1, 2, 3]],
  map: ['plugin:app|version', new Map([['a', 1]])],
  extra_headers: ['plugin:app|version', {}, {headers: {'X-Extra': '1', 'Corvellan-Invoke-Key': 'spoof'}}],
};
async function runCalls() {
  const out = {};
  for (const [name, args] of Object.entries(CALLS)) out[name] = await outcome(B.invoke(...args));
  return out;
}
"""

# Replaces everything a transport could be tricked into calling with the invoke key in
# reach, and records any call that sees a text shaped like the key.
SPIES = r"""
const leaks = [];
const keyLike = /[0-9a-f]{64}/;
const realEntries = Headers.prototype.entries;
// The spies' own work must not run into the spies (an array's iterator is one of them).
let watching = false;
function suspicious(v, depth) {
  if (typeof v === 'string') return keyLike.test(v);
  if (!v || (typeof v !== 'object' && typeof v !== 'function') || depth > 2) return false;
  try {
    if (v instanceof Headers) {
      const it = realEntries.call(v);
      for (let step = it.next(); !step.done; step = it.next()) if (keyLike.test(step.value[1])) return true;
    }
    const keys = Reflect.ownKeys(v);
    for (let i = 0; i < keys.length; i++) {
      const d = Reflect.getOwnPropertyDescriptor(v, keys[i]);
      if (d && 'value' in d && suspicious(d.value, depth + 1)) return true;
    }
  } catch (e) {}
  return false;
}
function watch(where, self, args) {
  if (watching) return;
  watching = true;
  let seen = suspicious(self, 0);
  for (let i = 0; i < args.length; i++) seen = seen || suspicious(args[i], 0);
  if (seen) leaks.push(where);
  watching = false;
}
function spy(owner, name, where) {
  const original = owner[name];
  owner[name] = function () { watch(where, this, arguments); return original.apply(this, arguments); };
}
spy(window, 'fetch', 'fetch');
spy(JSON, 'stringify', 'JSON.stringify');
spy(window, 'encodeURIComponent', 'encodeURIComponent');
spy(Object, 'assign', 'Object.assign');
spy(Promise.prototype, 'then', 'Promise.prototype.then');
spy(Array, 'from', 'Array.from');
spy(Array.prototype, Symbol.iterator, 'Array iterator');
spy(console, 'warn', 'console.warn');
for (const name of ['get', 'set', 'append', 'has', 'forEach', 'entries', 'keys', 'values', Symbol.iterator])
  spy(Headers.prototype, name, 'Headers.prototype.' + String(name));
const RealHeaders = Headers;
window.Headers = function (init) { watch('Headers', null, arguments); return new RealHeaders(init); };
const handler = window.webkit.messageHandlers.ipc;
spy(handler, 'postMessage', 'messageHandlers.ipc.postMessage');
for (const name of ['headers', 'body', 'method', 'mode', 'signal', 'credentials', 'cache', 'redirect', 'referrer',
                    'referrerPolicy', 'integrity', 'keepalive', 'priority', 'duplex', 'window', 'invokeKey']) {
  Object.defineProperty(Object.prototype, name, {
    configurable: true, get() { watch('Object.prototype.' + name, this, []); return undefined; }
  });
}
Object.defineProperty(Object.prototype, 'toJSON', {
  configurable: true, value: function () { watch('Object.prototype.toJSON', this, []); return this; }
});
"""

DRAG_BODY = """
<div id="plain" data-corvellan-drag-region><span id="plain-child">x</span></div>
<div id="true" data-corvellan-drag-region="true"><span id="true-child">x</span></div>
<div id="deep" data-corvellan-drag-region="deep">
  <span id="deep-child">x</span>
  <button id="deep-button">b</button>
  <button id="marked-button" data-corvellan-drag-region>b</button>
  <div id="blocked" data-corvellan-drag-region="false"><span id="blocked-child">x</span></div>
  <div id="other-value" data-corvellan-drag-region="sideways"><span id="other-value-child">x</span></div>
  <span id="editable" contenteditable>x</span>
  <span id="not-editable" contenteditable="false">x</span>
  <span id="tab-minus" tabindex="-1">x</span>
  <span id="tab-zero" tabindex="0">x</span>
  <span id="role-button" role="button">x</span>
  <span id="role-none" role="presentation">x</span>
  <label id="label">x</label>
  <summary id="summary">x</summary>
  <a id="link" href="#">x</a>
</div>
<div id="undecorated"><span id="undecorated-child">x</span></div>
"""

START = "plugin:window|start_dragging"
TOGGLE = "plugin:window|internal_toggle_maximize"
# element id, button, click count, the command the press sends (None: the press is left alone)
DRAG_ROWS = [
    ("plain", 0, 1, START), ("plain-child", 0, 1, None), ("true", 0, 1, START), ("true-child", 0, 1, None),
    ("deep-child", 0, 1, START), ("deep", 0, 2, TOGGLE), ("deep", 0, 3, None), ("deep", 1, 1, None),
    ("deep-button", 0, 1, None), ("marked-button", 0, 1, START), ("blocked-child", 0, 1, None),
    ("other-value-child", 0, 1, START), ("editable", 0, 1, None), ("not-editable", 0, 1, START),
    ("tab-minus", 0, 1, START), ("tab-zero", 0, 1, None), ("role-button", 0, 1, None),
    ("role-none", 0, 1, START), ("label", 0, 1, None), ("summary", 0, 1, None), ("link", 0, 1, None),
    ("undecorated-child", 0, 1, None),
]

# Synthetic presses through the drag-region listener: which command each one sends,
# whether it was cancelled, and whether later listeners still saw it.
DRAG_TABLE = r"""
async function dragTable(rows) {
  const out = [];
  const realInvoke = B.invoke;
  for (const [id, button, detail] of rows) {
    const sent = [];
    B.invoke = function (cmd) { const p = realInvoke.apply(B, arguments); sent.push([cmd, p]); return p; };
    let later = false;
    const listener = () => { later = true; };
    document.addEventListener('mousedown', listener);
    const target = document.getElementById(id);
    const notCancelled = target.dispatchEvent(new MouseEvent('mousedown',
        {bubbles: true, cancelable: true, composed: true, button: button, detail: detail}));
    document.removeEventListener('mousedown', listener);
    B.invoke = realInvoke;
    const row = {id, command: sent.length ? sent[0][0] : null, cancelled: !notCancelled, laterListener: later};
    if (sent.length) row.answer = await outcome(sent[0][1]);
    out.push(row);
  }
  return out;
}
"""

DESK_CHECKS = HELPERS + CALLS + DRAG_TABLE + r"""
(async function () {
  const transport = new URLSearchParams(location.search).get('transport');
  const r = {violations: []};
  document.addEventListener('securitypolicyviolation', e => r.violations.push(e.blockedURI));

  // The globals, as defined at document start.
  r.globals = {};
  for (const name of ['ipc', '__corvellanDesktop', '__corvellanBridge', '__corvellanEvents',
                      '__internal_unstable_listeners_function_id__']) {
    const d = Object.getOwnPropertyDescriptor(window, name);
    r.globals[name] = d ? [d.writable, d.enumerable, d.configurable] : null;
  }
  r.enumerable = Object.keys(window).filter(k => /^(ipc|__corvellan(Desktop|Bridge|Events)|__internal_.*)$/.test(k));
  r.marker = window.__corvellanDesktop;
  r.ipc = [Object.isFrozen(window.ipc), Object.getOwnPropertyNames(window.ipc)];
  r.pattern = [Object.isFrozen(B.pattern), B.pattern.pattern];
  r.metadata = B.metadata;
  r.path = B.plugins.path;
  r.listenerTable = typeof window.__internal_unstable_listeners_object_id__;
  r.events = Object.getOwnPropertyNames(window.__corvellanEvents);
  r.convertFileSrc = [B.convertFileSrc('/home/a b.png'), B.convertFileSrc('x', 'media')];
  r.members = Object.getOwnPropertyNames(B).sort();
  r.linkShim = window.__corvellanLinkShim === true;
  window.__corvellanBridge = null;
  window.__corvellanDesktop = false;
  window.ipc = null;
  r.afterAssignment = [window.__corvellanBridge === B, window.__corvellanDesktop, typeof window.ipc.postMessage];
  r.keyInBridge = Object.getOwnPropertyNames(B).some(n => {
    const v = B[n];
    return (typeof v === 'string' && /[0-9a-f]{64}/.test(v)) ||
        (typeof v === 'function' && /[0-9a-f]{64}/.test(Function.prototype.toString.call(v)));
  });
""" + SPIES + r"""
  // alert and confirm ask the shell's dialog; both are refused here.
  r.alert = typeof window.alert('x');
  try { window.alert(); r.alertWithoutArgument = 'returned'; } catch (e) { r.alertWithoutArgument = e.constructor.name; }
  const confirmed = window.confirm('x');
  r.confirmIsPromise = confirmed instanceof Promise;
  r.confirm = await outcome(confirmed);
  r.confirmWithoutArgument = await outcome(window.confirm());
  r.calls = await runCalls();
  r.leaks = leaks.slice();  // the wrong-key checks below carry a text shaped like a key

  // The shell's header checks, seen from the page (the scheme is blocked on the
  // message transport's run).
  const url = 'ipc://localhost/plugin%3Aapp%7Cversion';
  if (transport === 'scheme') {
    const answer = await realFetch(url, {method: 'POST', body: '{}',
        headers: {'Corvellan-Callback': '1', 'Corvellan-Error': '2'}});
    r.missingKey = [answer.status, answer.headers.get('Corvellan-Outcome'), answer.headers.get('Content-Type'),
                    await answer.text()];
  }
  // A wrong key is never answered, on either path; on the scheme the request is finished
  // without a response, so its fetch fails.
  const settled = [];
  if (transport === 'scheme') {
    r.wrongKeyFetch = await realFetch(url, {method: 'POST', body: '{}', headers: {'Corvellan-Invoke-Key': 'f'.repeat(64),
        'Corvellan-Callback': '1', 'Corvellan-Error': '2'}}).then(answer => 'answered ' + answer.status,
                                                                   e => e.constructor.name);
  }
  const cb = B.transformCallback(() => settled.push('callback'), true);
  const er = B.transformCallback(() => settled.push('error'), true);
  window.ipc.postMessage(realStringify({cmd: 'plugin:app|version', callback: cb, error: er, payload: {},
                                        options: {}, invokeKey: 'f'.repeat(64)}));
  await realFetch('/gate');  // answered once the shell has written its lines
  r.wrongKeySettled = settled;

  r.drag = await dragTable(DRAG_ROWS);
  await post('/report', r);
})();
"""


class DeskPage(WindowTest):
    """The desk page, where the grant never applies."""

    def run_checks(self, transport, headers, dropped_lines, tls=None, wrap=()):
        with harness.RecordingServer(tls=tls) as server:
            gate = threading.Event()
            self.addCleanup(gate.set)
            server.route("/desk", page(DRAG_BODY, DESK_CHECKS.replace("DRAG_ROWS", json.dumps(DRAG_ROWS))),
                         headers=headers)
            server.route("/gate", lambda request: "open" if gate.wait(60) else "timeout")
            server.route("/report", "ok")
            binary, args = (wrap[0], [*wrap[1:], harness.BINARY]) if wrap else (None, ())
            with harness.Shell(desk_url=server.url("/desk?transport=" + transport), binary=binary,
                               args=args) as shell:
                self.assertTrue(shell.wait_for_line(WRONG_KEY_LINE, dropped_lines), shell.stderr_lines())
                gate.set()
                report = server.wait_for_request("/report", timeout=60)
                self.assertIsNotNone(report, shell.stderr_lines())
                lines = shell.stderr_lines()
        # Exactly the wrong-key calls were dropped, and no line shows a key; refusals
        # write nothing (the update check fails here, having no feed to reach).
        self.assertEqual(lines.count(WRONG_KEY_LINE), dropped_lines)
        self.assertEqual([line for line in lines if KEY_LIKE.search(line)], [])
        # The engine's own warnings (its web process finds no accessibility bus on a
        # private session bus, on the Wayland lane) are not the shell's lines.
        self.assertEqual([line for line in lines
                          if line != WRONG_KEY_LINE and not line.startswith("update check failed")
                          and not ENGINE_WARNING.match(line)], [])
        return json.loads(report.body)

    def check(self, r):
        fixed = [False, False, False]
        self.assertEqual(r["globals"], {"ipc": fixed, "__corvellanDesktop": fixed, "__corvellanBridge": fixed,
                                        "__corvellanEvents": fixed,
                                        "__internal_unstable_listeners_function_id__": fixed})
        self.assertEqual(r["enumerable"], [])
        self.assertIs(r["marker"], True)
        self.assertEqual(r["ipc"], [True, ["postMessage"]])
        self.assertEqual(r["pattern"], [True, "brownfield"])
        self.assertEqual(r["metadata"], {"currentWindow": {"label": "main"}, "currentWebview": {"label": "main"}})
        self.assertEqual(r["path"], {"sep": "/", "delimiter": ":"})
        self.assertEqual(r["listenerTable"], "undefined")
        self.assertEqual(r["events"], ["unregisterListener"])
        self.assertEqual(r["convertFileSrc"], ["asset://localhost/%2Fhome%2Fa%20b.png", "media://localhost/x"])
        self.assertEqual(r["members"], sorted(["plugins", "pattern", "callbacks", "ipc", "transformCallback",
                                               "unregisterCallback", "runCallback", "invoke", "convertFileSrc",
                                               "metadata", "postMessage"]))
        self.assertIs(r["linkShim"], True)
        self.assertEqual(r["afterAssignment"], [True, True, "function"])
        self.assertIs(r["keyInBridge"], False)
        self.assertEqual(r["leaks"], [], "a replaced function saw the invoke key")

        self.assertEqual(r["alert"], "undefined")
        self.assertEqual(r["alertWithoutArgument"], "TypeError")
        self.assertIs(r["confirmIsPromise"], True)
        self.assertEqual(r["confirm"], acl("plugin:dialog|message"))
        self.assertEqual(r["confirmWithoutArgument"], {"error": "TypeError"})
        self.assertEqual(r["calls"], {
            "app_version": acl("plugin:app|version"),
            "app_name": acl("plugin:app|name"),
            "bundle_type": acl("plugin:app|bundle_type"),
            "application_command": {"error": "Command version not found"},
            "opener": acl("plugin:opener|open_url"),
            "dialog": acl("plugin:dialog|message"),
            "deep_link": acl("plugin:deep-link|get_current"),
            "deep_link_register": acl("plugin:deep-link|register"),
            "webview_zoom": acl("plugin:webview|set_webview_zoom"),
            "component_in_capitals": acl("plugin:APP|version"),
            "window_title": acl("plugin:window|title"),
            "channel_data": {"error": "no channel data is waiting"},
            "bytes": acl("plugin:app|version"),
            "array": acl("plugin:app|version"),
            "map": acl("plugin:app|version"),
            "extra_headers": acl("plugin:app|version"),
        })
        self.assertEqual(r["wrongKeySettled"], [])

        for (element, button, detail, command), row in zip(DRAG_ROWS, r["drag"]):
            with self.subTest(drag=element, button=button, detail=detail):
                self.assertEqual(row["id"], element)
                self.assertEqual(row["command"], command)
                self.assertEqual(row["cancelled"], command is not None)
                self.assertEqual(row["laterListener"], command is None)
                if command:
                    self.assertEqual(row["answer"], acl(command))

    def test_scheme_transport(self):
        r = self.run_checks("scheme", {}, dropped_lines=2)
        self.check(r)
        self.assertEqual(r["violations"], [])
        self.assertEqual(r["missingKey"], [400, "error", "text/plain", "missing Corvellan-Invoke-Key header"])
        self.assertEqual(r["wrongKeyFetch"], "TypeError")

    def test_scheme_transport_from_an_https_desk_page(self):
        # The engine trusts the system's certificate store only: in a mount namespace of
        # the shell's own, the test CA is that store, and nothing outside sees it.
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: " + probe.stderr.decode().strip())
        with harness.TestCA() as ca:
            wrap = ("unshare", "--mount", "--propagation", "private", "sh", "-c",
                    'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', ca.cert_path)
            r = self.run_checks("scheme", {}, dropped_lines=2, tls=ca, wrap=wrap)
        # A secure page reaches the request scheme (registered secure): no fallback.
        self.check(r)
        self.assertEqual(r["violations"], [])
        self.assertEqual(r["missingKey"], [400, "error", "text/plain", "missing Corvellan-Invoke-Key header"])
        self.assertEqual(r["wrongKeyFetch"], "TypeError")

    def test_message_transport_reaches_the_same_decisions(self):
        r = self.run_checks("message", {"Content-Security-Policy": BLOCK_SCHEME}, dropped_lines=1)
        self.check(r)
        # The scheme failed (blocked by the policy) for the calls in flight when the
        # first failure came back; every later call went through the message handler.
        self.assertTrue(r["violations"], "the scheme was never tried")
        self.assertTrue(all(v.startswith("ipc://localhost/") for v in r["violations"]), r["violations"])
        self.assertLessEqual(len(r["violations"]), 3)


FRAME = page("", r"""
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
if (handler) {
  handler.postMessage(JSON.stringify({cmd: 'plugin:app|version', callback: 1, error: 2, payload: {}}));
  handler.postMessage(JSON.stringify({cmd: 'plugin:app|version', callback: 1, error: 2, payload: {},
                                      invokeKey: 'f'.repeat(64)}));
}
fetch('/frame-report', {method: 'POST', body: JSON.stringify({handler: typeof handler})});
""")

RELOAD = HELPERS + r"""
(async function () {
  const load = Number(sessionStorage.getItem('loads') || 0) + 1;
  sessionStorage.setItem('loads', String(load));
  const native = f => /\[native code\]/.test(Function.prototype.toString.call(f));
  const s = {
    metadata: B.metadata, members: Object.getOwnPropertyNames(B).sort(), path: B.plugins.path,
    marker: window.__corvellanDesktop, events: typeof window.__corvellanEvents, ipc: typeof window.ipc,
    alertReplaced: !native(window.alert), confirmReplaced: !native(window.confirm), linkShim: window.__corvellanLinkShim,
    refusal: await outcome(B.invoke('plugin:app|version')),
  };
  if (load === 1) {
    const frame = document.getElementById('frame');
    if (frame.contentDocument.readyState !== 'complete' || frame.contentWindow.location.pathname !== '/frame')
      await new Promise(resolve => frame.addEventListener('load', resolve, {once: true}));
    const w = frame.contentWindow;
    s.frame = {bridge: typeof w.__corvellanBridge, marker: '__corvellanDesktop' in w, ipc: 'ipc' in w,
               events: '__corvellanEvents' in w, delivery: '__internal_unstable_listeners_function_id__' in w,
               linkShim: '__corvellanLinkShim' in w, alertNative: native(w.alert), confirmNative: native(w.confirm),
               alertIsTheFramesOwn: w.alert !== window.alert};
  }
  await post('/report?load=' + load, s);
  if (load === 1) location.reload();
})();
"""


class FramesAndReloads(WindowTest):
    def test_frames_get_nothing_and_a_reload_gets_the_same_bridge(self):
        with harness.RecordingServer() as server:
            server.route("/desk", page("<iframe id='frame' src='/frame'></iframe>", RELOAD))
            server.route("/frame", FRAME)
            for path in ("/report", "/frame-report"):
                server.route(path, "ok")
            with harness.Shell(desk_url=server.url("/desk")) as shell:
                first = server.wait_for_request("/report?load=1")
                second = server.wait_for_request("/report?load=2")
                self.assertIsNotNone(second, shell.stderr_lines())
                # The engine gives frames the shell's message handler too; without the
                # invoke key their calls are dropped, unanswered (two per load).
                frame = json.loads(server.wait_for_request("/frame-report").body)
                self.assertEqual(frame, {"handler": "object"})
                self.assertTrue(shell.wait_for_line(WRONG_KEY_LINE, 2), shell.stderr_lines())
        one, two = json.loads(first.body), json.loads(second.body)
        self.assertEqual(one.pop("frame"), {
            "bridge": "undefined", "marker": False, "ipc": False, "events": False, "delivery": False,
            "linkShim": False, "alertNative": True, "confirmNative": True, "alertIsTheFramesOwn": True})
        self.assertEqual(one, two)
        self.assertEqual(one["metadata"], {"currentWindow": {"label": "main"}, "currentWebview": {"label": "main"}})
        self.assertTrue(one["alertReplaced"] and one["confirmReplaced"] and one["linkShim"] and one["marker"])
        self.assertEqual(one["refusal"], acl("plugin:app|version"))


CLICKS_BODY = """<style>body { margin: 0 } .box { position: absolute; left: 0; width: 600px; height: 80px;
  display: block; font: 32px/80px monospace; white-space: nowrap }</style>
<a id="external" class="box" style="top: 0" href="OTHER/outside">external link</a>
<a id="blank" class="box" style="top: 100px" target="_blank" href="/elsewhere">same-origin blank link</a>
<div id="drag" class="box" style="top: 200px" data-corvellan-drag-region>drag region words words</div>
<div id="text" class="box" style="top: 300px">plain text words words</div>
"""

CLICKS = HELPERS + r"""
const pageId = String(Math.random());
const invokes = [];
const realInvoke = B.invoke;
B.invoke = function (cmd, payload) {
  const p = realInvoke.apply(B, arguments);
  const record = {cmd, payload};
  record.done = outcome(p).then(o => { record.answer = o; });
  invokes.push(record);
  return p;
};
async function send(kind, data) {
  const taken = invokes.splice(0);
  await Promise.all(taken.map(i => i.done));
  data.kind = kind;
  data.pageId = pageId;
  data.invokes = taken.map(i => ({cmd: i.cmd, payload: i.payload, answer: i.answer}));
  await post('/event', data);
}
window.addEventListener('click', e => {
  const link = e.target.closest && e.target.closest('a');
  if (link) send('click', {target: link.id, prevented: e.defaultPrevented, ctrl: e.ctrlKey});
});
document.addEventListener('mouseup', e => {
  if (!e.target.closest('#drag, #text')) return;
  const selection = String(getSelection());
  getSelection().removeAllRanges();
  send('mouseup', {target: e.target.id, selection});
});
window.addEventListener('load', () => {
  const rects = {};
  for (const id of ['external', 'blank', 'drag', 'text']) {
    const r = document.getElementById(id).getBoundingClientRect();
    rects[id] = [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  }
  post('/ready', {rects, pageId});
});
"""

FAKE_LAUNCHER = "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> '{log}'\n"


class RealPointer(WindowTest):
    """Clicks and drags with the real pointer."""

    private_display = True

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], check=True, timeout=30)

    def test_links_opened_elsewhere_and_drag_regions_do_nothing(self):
        work = tempfile.mkdtemp(prefix="corvellan-bridge-")
        self.addCleanup(shutil.rmtree, work, True)
        log = os.path.join(work, "launched")
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        for name in ("xdg-open", "gio", "gnome-open", "kde-open", "kde-open5", "kde-open6"):
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(FAKE_LAUNCHER.format(log=log))
            os.chmod(path, 0o755)
        with harness.RecordingServer() as server, harness.RecordingServer() as other:
            server.route("/desk", page(CLICKS_BODY.replace("OTHER", other.origin), CLICKS))
            for path in ("/ready", "/event"):
                server.route(path, "ok")
            with harness.Shell(desk_url=server.url("/desk"), env={"PATH": bin_dir + ":/usr/bin:/bin"}) as shell:
                ready = server.wait_for_request("/ready")
                self.assertIsNotNone(ready, shell.stderr_lines())
                window = shell.wait_for_window()
                state = json.loads(ready.body)
                rects = state["rects"]

                def act(*steps):
                    count = server.count("/event")
                    self.xdotool(*steps)
                    self.assertTrue(harness.wait_until(lambda: server.count("/event") > count, 30),
                                    "the page reported nothing: %s" % shell.stderr_lines())
                    req = [r for r in server.requests if r.path == "/event"][count]
                    event = json.loads(req.body)
                    self.assertEqual(event["pageId"], state["pageId"], "the page moved")
                    return event

                def middle(name):
                    x, y, w, h = rects[name]
                    return x + w // 2, y + h // 2

                # A Ctrl-click on a link to another site: cancelled, and the opener's
                # request refused.
                x, y = middle("external")
                event = act("mousemove", "--window", window, x, y, "keydown", "Control_L", "click", "1",
                            "keyup", "Control_L")
                self.assertEqual((event["kind"], event["target"], event["ctrl"], event["prevented"]),
                                 ("click", "external", True, True))
                self.assertEqual(event["invokes"], [{"cmd": "plugin:opener|open_url",
                                                     "payload": {"url": other.url("/outside")},
                                                     "answer": acl("plugin:opener|open_url")}])

                # A plain click on a same-origin _blank link: the link shim lets it pass,
                # the opener's listener cancels it and its request is refused.
                x, y = middle("blank")
                event = act("mousemove", "--window", window, x, y, "click", "1")
                self.assertEqual((event["kind"], event["target"], event["ctrl"], event["prevented"]),
                                 ("click", "blank", False, True))
                self.assertEqual(event["invokes"], [{"cmd": "plugin:opener|open_url",
                                                     "payload": {"url": server.url("/elsewhere")},
                                                     "answer": acl("plugin:opener|open_url")}])

                # Dragging across text: the drag region selects nothing (its press asks
                # to move the window, refused); plain text is selected.
                for name, selected, invokes in (("drag", False, [{"cmd": START, "answer": acl(START)}]),
                                                ("text", True, [])):
                    x, y, w, h = rects[name]
                    y += h // 2
                    steps = ["mousemove", "--window", window, x + 5, y, "mousedown", "1"]
                    for to in (w // 3, 2 * w // 3, w - 5):
                        steps += ["mousemove", "--window", window, x + to, y]
                    event = act(*steps, "mouseup", "1")
                    self.assertEqual(event["kind"], "mouseup")
                    self.assertEqual(bool(event["selection"]), selected, event)
                    self.assertEqual(event["invokes"], invokes)

                lines = shell.stderr_lines()
            self.assertEqual(other.requests, [], "the window reached the other site")
        self.assertEqual([r.path for r in server.requests if r.path == "/elsewhere"], [])
        self.assertFalse(os.path.exists(log), "a launcher ran")
        # Nothing reached the navigation policy or the external opener either.
        self.assertEqual([line for line in lines if line.startswith(("failed to open external url", "blocked navigation",
                                                                     "rejected shim-wrapped url"))], [])


LOCAL = HELPERS.replace("function post(path, data) { return realFetch(path, {method: 'POST', body: realStringify(data)}); }",
                        "function post(path, data) { return realFetch('SERVER' + path, {method: 'POST', mode: 'no-cors',"
                        " body: realStringify(data)}); }") + CALLS + r"""
(async function () {
  if (TRANSPORT === 'message') {
    const policy = document.createElement('meta');
    policy.httpEquiv = 'Content-Security-Policy';
    policy.content = "connect-src SERVER";
    document.head.appendChild(policy);
  }
  const violations = [];
  document.addEventListener('securitypolicyviolation', e => violations.push(e.blockedURI));
  const calls = await runCalls();
  await post('/report', {href: location.href, calls, violations});
  if (TRANSPORT !== 'scheme') return;
  // A dialog the test answers with Return, then one it closes with Escape.
  await post('/asked', await outcome(B.invoke('plugin:dialog|message',
      {message: 'Proceed?', title: 'Bridge Question', buttons: 'OkCancel'})));
  await post('/confirmed', await outcome(window.confirm('Again?')));
  await outcome(B.invoke('plugin:process|exit', {code: 7}));
})();
"""


class LocalPage(WindowTest):
    """The local placeholder page, the one kind of page the grant admits. Its dialogs
    are answered with the keyboard, on a display of the class's own."""

    program = PROBE
    private_display = True

    def run_local(self, server, transport, program=PROBE, bundle_type="unknown"):
        script = LOCAL.replace("SERVER", server.origin).replace("TRANSPORT", json.dumps(transport))
        link = harness.deep_link("https://desk.example/signin")
        shell = harness.Shell(args=["corvellan-local://localhost/", script, link], binary=program)
        self.addCleanup(shell.close)
        before = server.count("/report")
        self.assertTrue(harness.wait_until(lambda: server.count("/report") > before, 30), shell.stderr_lines())
        report = json.loads([r for r in server.requests if r.path == "/report"][before].body)
        self.assertEqual(report["href"], "corvellan-local://localhost/")
        self.assertEqual(report["calls"], {
            "app_version": {"ok": "0.4.0"},
            "app_name": {"ok": "Corvellan Core"},
            "bundle_type": {"ok": bundle_type},
            "application_command": {"error": "Command version not found"},
            "opener": acl("plugin:opener|open_url"),
            "dialog": {"error": "unknown dialog buttons Maybe"},
            "deep_link": {"ok": [link]},
            "deep_link_register": acl("plugin:deep-link|register"),
            "webview_zoom": acl("plugin:webview|set_webview_zoom"),
            "component_in_capitals": acl("plugin:APP|version"),
            "window_title": {"error": "Command plugin:window|title not found"},
            "channel_data": {"error": "no channel data is waiting"},
            "bytes": {"ok": "0.4.0"},
            "array": {"ok": "0.4.0"},
            "map": {"ok": "0.4.0"},
            "extra_headers": {"ok": "0.4.0"},
        })
        return shell, report

    def answer_dialog(self, shell, title, key):
        found = harness.wait_until(lambda: harness.find_windows([shell.proc.pid], title=title, visible=True), 30)
        self.assertTrue(found, "no dialog titled %s: %s" % (title, shell.stderr_lines()))
        subprocess.run(["xdotool", "windowfocus", "--sync", str(found[0]), "key", key], check=True, timeout=30)

    def test_local_page_calls_run_on_both_transports(self):
        with harness.RecordingServer() as server:
            for path in ("/report", "/asked", "/confirmed"):
                server.route(path, "ok")
            shell, scheme = self.run_local(server, "scheme")
            self.assertEqual(scheme["violations"], [])
            # alert's and confirm's dialog: shown over the window, answered by the button.
            self.answer_dialog(shell, "Bridge Question", "Return")
            asked = server.wait_for_request("/asked")
            self.assertIsNotNone(asked, shell.stderr_lines())
            self.assertEqual(json.loads(asked.body), {"ok": "Ok"})
            self.answer_dialog(shell, "Corvellan Core", "Escape")
            confirmed = server.wait_for_request("/confirmed")
            self.assertIsNotNone(confirmed, shell.stderr_lines())
            self.assertEqual(json.loads(confirmed.body), {"ok": False})
            self.assertEqual(shell.wait_exit(), 7, "plugin:process|exit ends the shell with its code")

            _, message = self.run_local(server, "message")
            self.assertTrue(message["violations"], "the scheme was never tried")
            self.assertEqual(message["calls"], scheme["calls"])

    def test_bundle_type_is_what_the_packaged_program_carries(self):
        # The packaging step patches the installed program, not the UI library: the
        # command answers what the program's marker says.
        with tempfile.TemporaryDirectory() as tmp, harness.RecordingServer() as server:
            server.route("/report", "ok")
            program = os.path.join(tmp, "bridge_probe")
            shutil.copy2(PROBE, program)
            subprocess.run(["python3", os.path.join(harness.SOURCE_DIR, "scripts", "package-bundle-type"), program,
                            "DEB"], check=True, capture_output=True)
            self.run_local(server, "scheme", program=program, bundle_type="deb")


# Run in the page that stands in for a desk page that failed to load: one call on each
# transport (the scheme first; then a policy that blocks it moves the call onto the
# message handler).
UNREACHABLE = LOCAL.split("(async function () {")[0] + r"""
(async function () {
  const scheme = await outcome(B.invoke('plugin:app|version'));
  const policy = document.createElement('meta');
  policy.httpEquiv = 'Content-Security-Policy';
  policy.content = "connect-src SERVER";
  document.head.appendChild(policy);
  const violations = [];
  document.addEventListener('securitypolicyviolation', e => violations.push(e.blockedURI));
  const message = await outcome(B.invoke('plugin:app|version'));
  await post('/report', {href: location.href, title: document.title, scheme, message, violations});
})();
"""


class UnreachablePage(WindowTest):
    """The shell's page for a desk page it could not load lies on that page's URL but is
    neither the desk nor the shell's local page: no command passes from it. A local page
    that is missing shows it on the local scheme, where the Origin of its calls alone
    would admit them."""

    program = PROBE

    def test_no_command_passes_from_the_page(self):
        missing = "corvellan-local://localhost/missing.html"
        with harness.RecordingServer() as server:
            server.route("/report", "ok")
            script = UNREACHABLE.replace("SERVER", server.origin)
            shell = harness.Shell(args=[missing, script], binary=PROBE, env={"CORVELLAN_PROBE_KEEP_ALIVE": "1"})
            self.addCleanup(shell.close)
            report = server.wait_for_request("/report")
            self.assertIsNotNone(report, shell.stderr_lines())
            report = json.loads(report.body)
            self.assertEqual((report["href"], report["title"]), (missing, "localhost cannot be reached"))
            self.assertTrue(report["violations"], "the scheme was never tried")
            self.assertEqual((report["scheme"], report["message"]), (acl("plugin:app|version"),) * 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
