# SPDX-License-Identifier: MIT
"""Black-box test helpers for the corvellan-core executable (Python 3 stdlib only).

Tests run inside scripts/with-session (private Xvfb in DISPLAY, private session bus in
DBUS_SESSION_BUS_ADDRESS, NO_AT_BRIDGE=1). Everything binds port 0 and uses temp dirs,
so tests may run in parallel. Scripts started by CTest find this module via PYTHONPATH;
others put tests/harness on sys.path themselves.

RecordingServer -- a local HTTP(S) server that records every request:

    with RecordingServer() as server:               # or RecordingServer(tls=TestCA())
        server.route("/desk", body="<p>hi</p>")     # status=, headers=, content_type=, delay=, hold=
        server.url("/desk")                         # "http://127.0.0.1:<port>/desk"
        server.origin                               # "http://127.0.0.1:<port>"
        req = server.wait_for_request("/desk")      # path, path?query, or predicate(Request);
                                                    # timeout=, after= (index to start from)
        req.method, req.path, req.query, req.target, req.headers["User-Agent"], req.cookies,
        req.body, req.time (arrival), req.responded (when the answer began, or None)
        server.requests                             # every Request so far, in order
        server.count("/desk?x=1"), server.targets() # how many match; every path?query so far

  Unrouted GET paths answer 200 with DEFAULT_PAGE (RecordingServer(default=None) answers
  404 instead). A route's body may be a callable(Request) -> bytes|str; delay=seconds
  answers that route late (the request is recorded on arrival); hold=threading.Event()
  sends the route's status and headers at once and its body only once the event is set
  (req.head_sent: when the head went out), so a page can be held between its response
  and its first byte of content. It listens on 127.0.0.1
  and a free port unless given address= and port=; origin leaves out a default port.

TestCA -- a certificate authority made with openssl at test time, in a temp dir (or in
  TestCA(directory), which close() then leaves alone): ca.cert_path (PEM of the CA, for
  clients: <dir>/ca.pem), ca.issue("127.0.0.1", "localhost") -> (cert_path, key_path)
  for those IP addresses and DNS names. RecordingServer(tls=ca) serves HTTPS with a
  certificate for its address and localhost.

SessionBus -- a private D-Bus bus (dbus-daemon --session, or SessionBus(config_path)
  with a bus configuration file of the test's own): bus.address, bus.close().
  bus_open_to_every_user(directory) -- one that every user may join (tests as root play
  another user with setpriv). dbus_call(address, dest, path, interface, method, args)
  -- one call through GIO, arguments and reply in GLib's text form, for values too large
  for gdbus's command line.

Shell -- the built executable started with a clean environment:

    with Shell(desk_url=server.url("/desk"), args=[...], env={...}) as shell:
        shell.wait_for_window()           # X window id, via xdotool search --pid
        shell.window_name()               # the window title
        shell.close_window()              # WM_DELETE_WINDOW, as a window manager would
        code = shell.wait_exit(timeout)   # exit status (None on time-out)
        shell.alive()                     # the process has not ended yet
        shell.stop()                      # SIGTERM, then the exit status
        shell.wait_tree_gone()            # True when no process of its session remains
        shell.web_process_pids()          # its web content processes
        shell.cpu_seconds()               # CPU time of the shell process so far
        shell.stderr_lines()              # standard error so far, as text lines
        shell.wait_stderr_closed()        # every line, once the process closed it
        shell.read_to_end()               # every line once the stream ended, else None
        shell.wait_for_stderr("text")     # first line containing the text (or regex=)
        shell.line_count("line")          # how many lines equal the line
        shell.wait_for_line("line", 2)    # True once that many lines equal it

  The environment holds only PATH, DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
  ASAN_OPTIONS and UBSAN_OPTIONS when set (the sanitizer lane's),
  NO_AT_BRIDGE=1, GTK_A11Y=none, a fresh HOME and XDG_DATA_HOME (temp dirs, kept
  across restarts when passed as home=/data_home=), CORVELLAN_DESK_URL when desk_url is
  given (desk_url=UNSET leaves it out), plus `env` (a value of None removes a variable;
  bytes values are passed as raw bytes). Arguments may be bytes too. shell.data_dir is
  the web view data directory ($XDG_DATA_HOME/org.corvellan.desktop). The process
  starts in a new session, so every process it spawns (the engine's helper processes)
  can be found and, on exit of the `with` block (or shell.close()), killed.

  Each Shell gets its own private session bus (a dbus-daemon started for it and stopped
  with it), so shells of tests running in parallel never meet through the
  single-instance guard. Pass bus=SessionBus() to let several shells share one bus,
  bus=INHERIT to use the caller's DBUS_SESSION_BUS_ADDRESS, or bus=NO_BUS for an address
  where no bus listens.

ShellGroup -- launches of one user: shells that share one home, one bus and one desk
  server (group.server, a RecordingServer; its DESK_PATH page is the desk URL):

    with ShellGroup() as group:           # bus=NO_BUS: none; bus=SessionBus(...): that one
        primary = group.start_primary()   # started, and its desk page requested
        code, lines = group.run(deep_link(url), DISPLAY=None)   # to its end: status, stderr
        shell = group.start("arg", CORVELLAN_DESK_URL="")       # keywords change the env
        group.env()                       # that environment, for other programs (gdbus)
        group.windows_named("Corvellan Core")   # windows of the group's shells by title

  group.home, group.desk_url, group.bus, group.shells; binary= runs another executable.
  close() stops every shell it started (SIGTERM, then whatever is left of its session),
  its server and its bus, and removes the home.

PrivateDisplay() -- an Xvfb of its own, made DISPLAY until close(), for tests that click
at a point of the screen (another test's window cannot lie on top there).

Lanes. CORVELLAN_TEST_LANE=wayland (CTest's `*_wayland` tests) runs every Shell on a
headless Wayland compositor instead of the X display: the first Shell starts one mutter
for the whole test process (`WaylandCompositor`: --headless --wayland --no-x11
--virtual-monitor 1280x800, its own 0700 XDG_RUNTIME_DIR and its own bus), and shells
get WAYLAND_DISPLAY, GDK_BACKEND=wayland, WAYLAND_DEBUG=client and no DISPLAY. The
client's protocol trace, which libwayland writes on standard error one whole line at a
time, is kept apart from the shell's own lines: shell.wayland_trace() holds it,
stderr_lines() never does. Windows are then the toplevels of that trace
(shell.toplevels(): surface, title, app_id, mapped, closed), their ids are wl_surface
ids, window_name() is the toplevel's title, close_window() presses Alt+F4 through the
compositor's remote-desktop interface (the compositor closes the focused window; it
fails when the compositor asked another window to close). WAYLAND is true on that lane;
`skip_on_wayland(reason)` marks a test that needs X11-only tools (xdotool, xprop).

Sanitizer lane. In a build with CORVELLAN_SANITIZE, a sanitizer's report in a shell's
standard error (UBSan's "file:line:col: runtime error: …", which UBSan writes there
whatever its log_path says, or an AddressSanitizer error) is kept, from its first line
to the end, in $CORVELLAN_SANITIZER_REPORTS/shell.<pid> once the stream has ended, when
that variable names a folder (scripts/test-sanitize sets it and fails on any report).

StartupMessages() -- the X11 startup-notification messages that reach the root window
(messages(), wait_for("remove: ID=\"…\"")), for checks of startup ids.

Processes: descendants(pid), process_names(pids) (their comm), namespaces(pid) (name ->
link under /proc/PID/ns), seccomp_mode(pid) (0, 1 or 2 for a filter); under the engine's
sandbox shell.web_process_pids() finds the web processes below bwrap.

More: find_windows(pids, title=None, visible=False) -- X window ids of those processes
(title: a regular expression for the whole name); send_wm_delete(window); wait_until(predicate, timeout) -- the
first true value of predicate(), polled, or its last value at the time-out;
deep_link(url) -- the sign-in deep link that opens url; shell_environment(home, ...)
-- the environment a Shell gets. Constants: BINARY (the executable:
$CORVELLAN_BINARY_DIR/corvellan-core), SOURCE_DIR, BINARY_DIR, IDENTIFIER, BUS_NAME and
OBJECT_PATH (the single-instance guard's well-known name and object), DEFAULT_PAGE,
DESK_PATH. Every helper with close() also works as a context manager.
"""

import ctypes
import ctypes.util
import http.server
import os
import re
import shutil
import signal
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.cookies import SimpleCookie

SOURCE_DIR = os.environ.get("CORVELLAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("CORVELLAN_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
BINARY = os.path.join(BINARY_DIR, "corvellan-core")
IDENTIFIER = "org.corvellan.desktop"
BUS_NAME = IDENTIFIER + ".SingleInstance"
OBJECT_PATH = "/" + BUS_NAME.replace(".", "/")
LANE = os.environ.get("CORVELLAN_TEST_LANE", "x11")
WAYLAND = LANE == "wayland"
UNSET = object()
INHERIT = object()
NO_BUS = object()
NO_BUS_ADDRESS = "unix:path=/nonexistent/corvellan-test-bus"


def wait_until(predicate, timeout=20.0, interval=0.02):
    """The first true value of predicate(), asked every `interval` seconds; after
    `timeout` seconds, its value then (false unless it came true at the last moment)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class _Closing:
    """`with` support for the helpers below: the block's end calls close()."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def deep_link(target):
    """The sign-in deep link that asks the shell to open `target`."""
    return "corvellan://auth?u=" + urllib.parse.quote(target, safe="")


# --- HTTP server -------------------------------------------------------------------


@dataclass
class Request:
    method: str
    path: str          # path without the query
    query: str         # query without "?"
    headers: dict      # header name (as sent) -> value; use header() for any case
    body: bytes
    time: float = field(default_factory=time.monotonic)
    responded: float = None  # when the answer began (monotonic), None before
    head_sent: float = None  # a held route's: when its head went out, None before

    def header(self, name, default=None):
        for k, v in self.headers.items():
            if k.lower() == name.lower():
                return v
        return default

    @property
    def target(self):
        """The path with its query, as requested."""
        return self.path + ("?" + self.query if self.query else "")

    @property
    def cookies(self):
        """The Cookie header as a dict name -> value."""
        jar = SimpleCookie()
        jar.load(self.header("Cookie", ""))
        return {k: m.value for k, m in jar.items()}


@dataclass
class Route:
    status: int = 200
    body: object = b""
    headers: dict = field(default_factory=dict)
    content_type: str = "text/html; charset=utf-8"
    delay: float = 0.0  # seconds before the answer
    hold: object = None  # a threading.Event: the head goes out, the body once it is set


DEFAULT_PAGE = "<!DOCTYPE html><html><head><title>test page</title></head><body>test page</body></html>"


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        server = self.server.owner
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urllib.parse.urlsplit(self.path)
        req = Request(self.command, parts.path, parts.query, dict(self.headers.items()), body)
        route = server._route_for(req)
        with server._cond:
            server.requests.append(req)
            server._cond.notify_all()
        if route is not None and route.delay:
            time.sleep(route.delay)  # the route answers late on purpose
        with server._cond:
            req.responded = time.monotonic()
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        payload = route.body(req) if callable(route.body) else route.body
        if isinstance(payload, str):
            payload = payload.encode()
        self.send_response(route.status)
        self.send_header("Content-Type", route.content_type)
        for k, v in route.headers.items():
            for value in (v if isinstance(v, list) else [v]):
                self.send_header(k, value)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if route.hold is not None:
            self.wfile.flush()
            with server._cond:
                req.head_sent = time.monotonic()
                server._cond.notify_all()
            route.hold.wait(120)  # the body waits for the test
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_OPTIONS = _serve


class _ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def _matcher(match):
    """A predicate(Request) for a path, a path with its query, or a predicate."""
    if callable(match):
        return match
    return lambda r: r.path == match or r.target == match


class RecordingServer(_Closing):
    def __init__(self, tls=None, default=DEFAULT_PAGE, address="127.0.0.1", port=0):
        self.requests = []
        self._routes = {}
        self._default = default
        self._cond = threading.Condition()
        self._httpd = _ThreadingServer((address, port), _Handler)
        self._httpd.owner = self
        self.address = address
        self.port = self._httpd.server_address[1]
        self.scheme = "http"
        if tls is not None:
            cert, key = tls.issue(address, "localhost")
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self._httpd.socket = ctx.wrap_socket(self._httpd.socket, server_side=True)
            self.scheme = "https"
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    @property
    def origin(self):
        default_port = {"http": 80, "https": 443}[self.scheme]
        return f"{self.scheme}://{self.address}" + ("" if self.port == default_port else f":{self.port}")

    def url(self, path="/"):
        return self.origin + path

    def route(self, path, body=b"", status=200, headers=None, content_type="text/html; charset=utf-8", delay=0.0,
              hold=None):
        self._routes[path] = Route(status, body, dict(headers or {}), content_type, delay, hold)

    def _route_for(self, req):
        if req.path in self._routes:
            return self._routes[req.path]
        if self._default is None:
            return None
        return Route(body=self._default)

    def wait_for_request(self, match, timeout=20.0, after=0):
        """The first request (from index `after` on) whose path, or path with query, equals
        `match`, or that satisfies match(request); None on time-out."""
        pred = _matcher(match)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for r in self.requests[after:]:
                    if pred(r):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def count(self, match):
        """How many requests so far match (as in wait_for_request)."""
        pred = _matcher(match)
        with self._cond:
            return sum(1 for r in self.requests if pred(r))

    def targets(self):
        """The path with query of every request so far, in order."""
        with self._cond:
            return [r.target for r in self.requests]

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()


class TestCA(_Closing):
    """A throw-away certificate authority, generated with openssl."""

    def __init__(self, directory=None):
        self._own_dir = directory is None
        self.dir = tempfile.mkdtemp(prefix="corvellan-ca-") if directory is None else directory
        self.cert_path = os.path.join(self.dir, "ca.pem")
        self.key_path = os.path.join(self.dir, "ca.key")
        self._run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                  "-subj", "/CN=corvellan test CA", "-keyout", self.key_path, "-out", self.cert_path,
                  "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self._serial = 1

    def _run(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    def issue(self, *names):
        """A server certificate for the given DNS names / IP addresses: (cert, key)."""
        self._serial += 1
        base = os.path.join(self.dir, f"server{self._serial}")
        san = ",".join(("IP:" if re.fullmatch(r"[0-9.]+|.*:.*", n) else "DNS:") + n for n in names)
        ext = base + ".ext"
        with open(ext, "w") as f:
            f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        self._run("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={names[0]}",
                  "-keyout", base + ".key", "-out", base + ".csr")
        self._run("x509", "-req", "-in", base + ".csr", "-CA", self.cert_path, "-CAkey", self.key_path,
                  "-set_serial", str(self._serial), "-days", "2", "-extfile", ext, "-out", base + ".pem")
        return base + ".pem", base + ".key"

    def close(self):
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


# --- the session bus ---------------------------------------------------------------


class SessionBus(_Closing):
    """A private D-Bus bus (dbus-daemon), stopped by close(): the usual session bus, or
    one set up by the bus configuration file `config`. die_with_parent=True: it also ends
    when the thread that started it does (for one that lives as long as the process)."""

    def __init__(self, config=None, die_with_parent=False):
        args = ["dbus-daemon", "--nofork", "--print-address=1"]
        if die_with_parent:
            args = ["setpriv", "--pdeathsig", "TERM", *args]
        args.append("--config-file=" + config if config else "--session")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()
            raise RuntimeError("dbus-daemon printed no address")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdout.close()


# --- a display of its own ----------------------------------------------------------------


class PrivateDisplay(_Closing):
    """An Xvfb of its own, made the process's DISPLAY until close(), for tests that click
    at a point of the screen or look windows up by title: on the display shared by tests
    running at the same time, another test's window can lie on top and take the click."""

    def __init__(self, size="1280x1024x24"):
        read_end, write_end = os.pipe()
        # -noreset: a client connecting while the server resets (after its last client
        # left) would be refused.
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp",
                                      "-noreset"],
                                     pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("Xvfb reported no display")
        self.display = ":" + number
        self._previous = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = self.display

    def close(self):
        if self._previous is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = self._previous
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


# --- a Wayland compositor of its own ----------------------------------------------------


class _GError(ctypes.Structure):
    _fields_ = [("domain", ctypes.c_uint32), ("code", ctypes.c_int), ("message", ctypes.c_char_p)]


class _Gio:
    """The few GIO calls the remote-desktop client needs (GLib's text form of values)."""

    def __init__(self):
        self.gio = ctypes.CDLL("libgio-2.0.so.0")
        self.glib = ctypes.CDLL("libglib-2.0.so.0")
        f = self.gio.g_dbus_connection_new_for_address_sync
        f.restype, f.argtypes = ctypes.c_void_p, [ctypes.c_char_p, ctypes.c_int] + [ctypes.c_void_p] * 3
        f = self.gio.g_dbus_connection_call_sync
        f.restype = ctypes.c_void_p
        f.argtypes = [ctypes.c_void_p] + [ctypes.c_char_p] * 4 + [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                                                                  ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
        f = self.gio.g_dbus_connection_close_sync
        f.argtypes = [ctypes.c_void_p] * 3
        self.gio.g_object_unref.argtypes = [ctypes.c_void_p]
        f = self.glib.g_variant_parse
        f.restype, f.argtypes = ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_char_p] + [ctypes.c_void_p] * 3
        f = self.glib.g_variant_print
        f.restype, f.argtypes = ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_int]
        self.glib.g_variant_unref.argtypes = [ctypes.c_void_p]
        self.glib.g_free.argtypes = [ctypes.c_void_p]
        self.glib.g_error_free.argtypes = [ctypes.c_void_p]

    def connect(self, address):
        error = ctypes.POINTER(_GError)()
        # G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | MESSAGE_BUS_CONNECTION
        connection = self.gio.g_dbus_connection_new_for_address_sync(address.encode(), 1 | 8, None, None,
                                                                     ctypes.byref(error))
        if not connection:
            raise RuntimeError("cannot connect to the compositor's bus: " + error.contents.message.decode())
        return connection

    def call(self, connection, dest, path, interface, method, args=None):
        """The reply in GLib's text form; args in that form too (e.g. "(uint32 1, true)")."""
        params = self.glib.g_variant_parse(None, args.encode(), None, None, None) if args else None
        error = ctypes.POINTER(_GError)()
        reply = self.gio.g_dbus_connection_call_sync(connection, dest.encode(), path.encode(), interface.encode(),
                                                     method.encode(), params, None, 0, 10000, None,
                                                     ctypes.byref(error))
        if not reply:
            message = error.contents.message.decode()
            self.glib.g_error_free(error)
            raise RuntimeError("%s.%s failed: %s" % (interface, method, message))
        text = self.glib.g_variant_print(reply, 0)
        try:
            return ctypes.string_at(text).decode()
        finally:
            self.glib.g_free(text)
            self.glib.g_variant_unref(reply)


# Keysyms (X11 keysymdef.h) for the keys tests press.
KEY_ALT = 0xFFE9
KEY_F4 = 0xFFC1
KEY_RETURN = 0xFF0D
KEY_ESCAPE = 0xFF1B
KEY_TAB = 0xFF09


class WaylandCompositor(_Closing):
    """A headless mutter with a 1280x800 virtual monitor, its own XDG_RUNTIME_DIR (0700)
    and its own bus; both end with the thread that started them, if nothing else ends
    them. compositor.display (the WAYLAND_DISPLAY name), compositor.runtime_dir,
    compositor.press(KEY_ALT, KEY_F4): presses the keys in order and releases them in
    reverse, through mutter's remote-desktop interface, for the focused window."""

    def __init__(self, size="1280x800"):
        self.runtime_dir = tempfile.mkdtemp(prefix="corvellan-wl-")  # made 0700
        self.display = "wayland-corvellan"
        self.bus = SessionBus(die_with_parent=True)
        self._log = open(os.path.join(self.runtime_dir, "mutter.log"), "wb")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.runtime_dir,
               "XDG_RUNTIME_DIR": self.runtime_dir, "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
               "GSETTINGS_BACKEND": "memory", "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"}
        self.proc = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "mutter", "--headless", "--wayland", "--no-x11",
                                      "--virtual-monitor", size, "--wayland-display", self.display],
                                     env=env, stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log,
                                     start_new_session=True)
        socket = os.path.join(self.runtime_dir, self.display)
        if not wait_until(lambda: os.path.exists(socket) or self.proc.poll() is not None, 60, 0.02) \
                or self.proc.poll() is not None:
            log = self.log()
            self.close()
            raise RuntimeError("mutter did not start: " + log)
        self._gio = None
        self._connection = None
        self._session = None

    def log(self):
        with open(os.path.join(self.runtime_dir, "mutter.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _remote_desktop(self):
        if self._session is None:
            self._gio = _Gio()
            self._connection = self._gio.connect(self.bus.address)
            name = "org.gnome.Mutter.RemoteDesktop"
            # The name comes a moment after the socket.
            wait_until(lambda: "true" in self._gio.call(self._connection, "org.freedesktop.DBus",
                                                         "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                         "NameHasOwner", "('%s',)" % name), 30)
            reply = self._gio.call(self._connection, name, "/org/gnome/Mutter/RemoteDesktop", name, "CreateSession")
            self._session = re.search(r"'([^']+)'", reply).group(1)
            self._gio.call(self._connection, name, self._session, name + ".Session", "Start")
        return self._session

    def press(self, *keysyms):
        session = self._remote_desktop()
        iface = "org.gnome.Mutter.RemoteDesktop.Session"
        for key, state in [(k, "true") for k in keysyms] + [(k, "false") for k in reversed(keysyms)]:
            self._gio.call(self._connection, "org.gnome.Mutter.RemoteDesktop", session, iface,
                           "NotifyKeyboardKeysym", "(uint32 %d, %s)" % (key, state))

    def close(self):
        if self._connection:
            self._gio.gio.g_dbus_connection_close_sync(self._connection, None, None)
            self._gio.gio.g_object_unref(self._connection)
            self._connection = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()
        self.bus.close()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)


_compositor = None


def wayland_compositor():
    """The test process's compositor on the Wayland lane, started on first use and
    stopped when the process exits."""
    global _compositor
    if _compositor is None:
        import atexit
        _compositor = WaylandCompositor()
        atexit.register(_compositor.close)
    return _compositor


def skip_on_wayland(reason):
    """Decorator: skips a test (or class) on the Wayland lane, naming the X11-only tool."""
    import unittest
    return unittest.skipIf(WAYLAND, "X11 only on the Wayland lane: " + reason)


# One line of the libwayland client trace: "[ 1234.567]  -> wl_surface@3.commit()"
# (a request) or "[ 1234.567] xdg_toplevel@9.close()" (an event).
_TRACE_LINE = re.compile(r"^\[\s*\d+\.\d+\] ")
# The first line of a sanitizer's report (see "Sanitizer lane" above).
_SANITIZER_REPORT = re.compile(r": runtime error: |^==\d+==ERROR: \w+Sanitizer")
_TRACE_CALL = re.compile(r"^\[\s*\d+\.\d+\]\s+(-> )?([a-z0-9_]+)@(\d+)\.([a-z0-9_]+)\((.*)\)$")


@dataclass
class Toplevel:
    """One xdg_toplevel of a shell's Wayland trace."""
    toplevel: int         # xdg_toplevel object id
    surface: int          # its wl_surface object id: the "window id" on the Wayland lane
    xdg_surface: int = 0
    title: str = None
    app_id: str = None
    mapped: bool = False  # a commit after its first acknowledged configure
    closed: bool = False  # the compositor asked it to close
    gone: bool = False    # destroyed by the client


def _trace_string(arg):
    m = re.fullmatch(r'"(.*)"', arg.strip())
    return m.group(1) if m else None


def parse_toplevels(trace):
    """The toplevels of a client trace (lines as wayland_trace() gives them), in order."""
    xdg_surfaces, toplevels, live, acked = {}, [], {}, set()
    for line in trace:
        m = _TRACE_CALL.match(line)
        if not m:
            continue
        request, interface, oid, message, args = m.group(1), m.group(2), int(m.group(3)), m.group(4), m.group(5)
        if request and interface == "xdg_wm_base" and message == "get_xdg_surface":
            ids = re.findall(r"@(\d+)", args)
            xdg_surfaces[int(ids[0])] = int(ids[1])
        elif request and interface == "xdg_surface" and message == "get_toplevel":
            top = Toplevel(int(re.findall(r"@(\d+)", args)[0]), xdg_surfaces.get(oid, 0), oid)
            toplevels.append(top)
            live[top.toplevel] = top
        elif request and interface == "xdg_toplevel" and oid in live:
            if message == "set_title":
                live[oid].title = _trace_string(args)
            elif message == "set_app_id":
                live[oid].app_id = _trace_string(args)
            elif message == "destroy":
                live.pop(oid).gone = True
        elif not request and interface == "xdg_toplevel" and message == "close" and oid in live:
            live[oid].closed = True
        elif request and interface == "xdg_surface" and message == "ack_configure":
            acked.add(oid)
        elif request and interface == "wl_surface" and message == "commit":
            for top in live.values():
                if top.surface == oid and top.xdg_surface in acked:
                    top.mapped = True
    return toplevels


# --- the shell process ---------------------------------------------------------------


def _session_pids(sid):
    """Pids of every live (non-zombie) process whose session id is `sid`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        state, session = fields[0], int(fields[3])
        if session == sid and state != "Z":
            pids.append(int(entry))
    return pids


def descendants(pid):
    """Pids of every live process below `pid` (children, theirs, …)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def process_names(pids):
    """The command names (comm, at most 15 characters) of those processes still there."""
    names = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                names.append(f.read().rstrip("\n"))
        except OSError:
            pass
    return names


def namespaces(pid):
    """The namespaces of a process: name (mnt, pid, net, …) -> its link ("mnt:[4026…]")."""
    return {name: os.readlink(f"/proc/{pid}/ns/{name}") for name in os.listdir(f"/proc/{pid}/ns")}


def seccomp_mode(pid):
    """The `Seccomp:` field of the process's status: 0 none, 1 strict, 2 a filter."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Seccomp:"):
                return int(line.split()[1])
    return None


def shell_environment(home, data_home=None, bus=INHERIT, desk_url=UNSET, env=None):
    """The clean environment a Shell runs in (see Shell); `bus` is a SessionBus, INHERIT
    or NO_BUS."""
    e = {"HOME": home, "XDG_DATA_HOME": data_home or os.path.join(home, "data"), "NO_AT_BRIDGE": "1",
         "GTK_A11Y": "none", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    # The sanitizer lane's settings (scripts/test-sanitize) reach the shells it tests.
    for k in ("DISPLAY", "XDG_RUNTIME_DIR", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if k in os.environ:
            e[k] = os.environ[k]
    if WAYLAND:
        compositor = wayland_compositor()
        e.pop("DISPLAY", None)
        e.update({"WAYLAND_DISPLAY": compositor.display, "XDG_RUNTIME_DIR": compositor.runtime_dir,
                  "GDK_BACKEND": "wayland", "WAYLAND_DEBUG": "client"})
    if bus is NO_BUS:
        e["DBUS_SESSION_BUS_ADDRESS"] = NO_BUS_ADDRESS
    elif bus is not INHERIT:
        e["DBUS_SESSION_BUS_ADDRESS"] = bus.address
    elif "DBUS_SESSION_BUS_ADDRESS" in os.environ:
        e["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    if desk_url is not UNSET:
        e["CORVELLAN_DESK_URL"] = desk_url
    for k, v in (env or {}).items():
        if v is None:
            e.pop(k, None)
        else:
            e[k] = v
    return e


def find_windows(pids, title=None, visible=False):
    """X window ids of the processes `pids`, so that other tests' windows on the same
    display are never counted; title= keeps those whose whole name matches that regular
    expression, visible=True those that are mapped."""
    found = []
    for pid in pids:
        command = ["xdotool", "search", *(["--onlyvisible"] if visible else []), "--pid", str(pid)]
        if title is not None:
            command += ["--all", "--name", f"^{title}$"]
        out = subprocess.run(command, capture_output=True, text=True)
        found += [int(x) for x in out.stdout.split()]
    return found


class Shell(_Closing):
    def __init__(self, desk_url=UNSET, args=(), env=None, home=None, data_home=None, binary=None, cwd=None,
                 bus=None):
        self._own_dirs = []
        self._own_bus = None
        if bus is None:
            bus = self._own_bus = SessionBus()
        if home is None:
            home = tempfile.mkdtemp(prefix="corvellan-home-")
            self._own_dirs.append(home)
        if data_home is None:
            data_home = os.path.join(home, "data")
        self.home, self.data_home = home, data_home
        self.data_dir = os.path.join(data_home, IDENTIFIER)
        e = shell_environment(home, data_home, bus, desk_url, env)
        envb = {(k.encode() if isinstance(k, str) else k): (v.encode() if isinstance(v, str) else v)
                for k, v in e.items()}
        self._lines = []
        self._trace = []
        self._cond = threading.Condition()
        try:
            self.proc = subprocess.Popen([binary or BINARY, *args], env=envb, cwd=cwd or home,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, start_new_session=True)
        except BaseException:
            if self._own_bus:
                self._own_bus.close()
            raise
        self.sid = self.proc.pid  # session leader
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                (self._trace if _TRACE_LINE.match(line) else self._lines).append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()
        self._keep_sanitizer_report()

    def _keep_sanitizer_report(self):
        folder = os.environ.get("CORVELLAN_SANITIZER_REPORTS")
        lines = self.stderr_lines()
        first = next((i for i, line in enumerate(lines) if _SANITIZER_REPORT.search(line)), None)
        if folder and first is not None:
            with open(os.path.join(folder, "shell.%d" % self.proc.pid), "w") as f:
                f.write("\n".join(lines[first:]) + "\n")

    # standard error
    def stderr_lines(self):
        """The shell's own lines (on the Wayland lane without the protocol trace)."""
        with self._cond:
            return list(self._lines)

    def wayland_trace(self):
        """The Wayland client's protocol trace so far (WAYLAND_DEBUG lines), in order."""
        with self._cond:
            return list(self._trace)

    def wait_for_trace(self, regex, timeout=20.0, after=0):
        """The first trace line from index `after` on matching `regex`, or None."""
        def first(_):
            for line in self._trace[after:]:
                if re.search(regex, line):
                    return line
            return None
        return self._wait_lines(first, timeout)

    def toplevels(self):
        """The Wayland toplevels of its trace (parse_toplevels)."""
        return parse_toplevels(self.wayland_trace())

    def wait_stderr_closed(self, timeout=20.0):
        self._reader.join(timeout)
        return self.stderr_lines()

    def read_to_end(self, timeout=20.0):
        """Every line of standard error once the stream has ended (the shell and every
        process that inherited it are gone), so no line can follow; None when it is still
        open after `timeout`."""
        self._reader.join(timeout)
        return None if self._reader.is_alive() else self.stderr_lines()

    def _wait_lines(self, found, timeout):
        """found(lines) once it is true, or None when standard error closed or on time-out."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = found(self._lines)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0 or (not self._reader.is_alive()):
                    return None
                self._cond.wait(min(left, 0.2))

    def wait_for_stderr(self, text=None, regex=None, timeout=20.0):
        def first(lines):
            for line in lines:
                if (text is not None and text in line) or (regex is not None and re.search(regex, line)):
                    return line
            return None
        return self._wait_lines(first, timeout)

    def line_count(self, line):
        """How many lines of standard error so far equal `line`."""
        return self.stderr_lines().count(line)

    def wait_for_line(self, line, count=1, timeout=20.0):
        """True once `count` lines of standard error equal `line`."""
        return bool(self._wait_lines(lambda lines: lines.count(line) >= count, timeout))

    # process
    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=20.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=10.0):
        """Ends the shell as a session would (SIGTERM; SIGKILL after `timeout`): its exit status."""
        if self.alive():
            self.proc.terminate()
        if self.wait_exit(timeout) is None:
            self.proc.kill()
        return self.proc.wait()

    def session_pids(self):
        return _session_pids(self.sid)

    def web_process_pids(self):
        """Pids of the shell's web content processes (the engine's children that run pages)."""
        pids = []
        for pid in self.session_pids():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            parent = int(stat[stat.rindex(")") + 2:].split()[1])
            if parent == self.proc.pid and comm.startswith("WebKitWebProces"):
                pids.append(pid)
        # Sandboxed, the engine starts them under bwrap: they descend from the shell.
        if not pids:
            pids = [pid for pid in descendants(self.proc.pid)
                    if process_names([pid]) == ["WebKitWebProces"]]
        return pids

    def cpu_seconds(self):
        """User plus system CPU time the shell process itself has used so far."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            stat = f.read()
        fields = stat[stat.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def wait_tree_gone(self, timeout=20.0):
        return bool(wait_until(lambda: not self.alive() and not self.session_pids(), timeout, 0.05))

    # window
    def window_ids(self, title=None):
        """Its visible windows: X window ids, or on the Wayland lane the wl_surface ids of
        its mapped toplevels (title: a regular expression for the whole title)."""
        if WAYLAND:
            return [t.surface for t in self.toplevels() if t.mapped and not t.gone
                    and (title is None or (t.title is not None and re.fullmatch(title, t.title)))]
        return find_windows([self.proc.pid], title=title, visible=True)

    def wait_for_window(self, timeout=20.0):
        """The first visible window's id; None when the process ended first or on time-out."""
        ids = wait_until(lambda: self.window_ids() or not self.alive(), timeout, 0.05)
        return ids[0] if isinstance(ids, list) and ids else None

    def window_name(self, window=None):
        window = window or self.wait_for_window()
        if WAYLAND:
            return next((t.title for t in self.toplevels() if t.surface == window and not t.gone), None)
        out = subprocess.run(["xdotool", "getwindowname", str(window)], capture_output=True, text=True)
        return out.stdout.rstrip("\n")

    def keyboard_focus(self):
        """On the Wayland lane: the surface that has the keyboard as the shell's trace
        shows it so far (its last wl_keyboard.enter, unless a leave followed), None when
        none has, or NO_KEYBOARD while the shell has seen no keyboard (the headless seat
        has one only once keys were pressed)."""
        focus = NO_KEYBOARD
        for line in self.wayland_trace():
            m = re.search(r"wl_keyboard@\d+\.(enter|leave)\(\d+, wl_surface@(\d+)", line)
            if m:
                focus = int(m.group(2)) if m.group(1) == "enter" else None
            elif re.search(r"wl_keyboard@\d+\.leave\(", line):
                focus = None
        return focus

    def close_window(self, window=None):
        """Asks the window to close as a window manager would (WM_DELETE_WINDOW; on the
        Wayland lane Alt+F4, which the compositor turns into xdg_toplevel.close for the
        focused window: an error when that was not this one)."""
        window = window or self.wait_for_window()
        if window is None:
            raise RuntimeError("the shell has no window (exit status %s); standard error: %s"
                               % (self.proc.poll(), self.stderr_lines()))
        if not WAYLAND:
            send_wm_delete(window)
            return
        # Once keys have been pressed, the compositor gives the keyboard back a moment
        # after a dialog closes: Alt+F4 before that would close nothing.
        if not wait_until(lambda: self.keyboard_focus() in (window, NO_KEYBOARD) or not self.alive(), 20):
            raise RuntimeError("the shell's window never got the keyboard back")
        wayland_compositor().press(KEY_ALT, KEY_F4)
        closed = wait_until(lambda: any(t.closed for t in self.toplevels() if t.surface == window)
                            or not self.alive(), 20)
        if not closed:
            raise RuntimeError("the compositor closed another window than the shell's")

    def kill(self):
        for pid in self.session_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def close(self):
        """Kills every process of its session and removes what it made (the `with` end)."""
        self.kill()
        self._reader.join(5)
        self.proc.stderr.close()
        if self._own_bus:
            self._own_bus.close()
        for d in self._own_dirs:
            shutil.rmtree(d, ignore_errors=True)


DESK_PATH = "/desktop"
NO_KEYBOARD = "no keyboard"  # Shell.keyboard_focus() before any key was pressed


class ShellGroup(_Closing):
    """Shells of one user: one home, one session bus (bus=NO_BUS: none) and one desk
    server, whose DESK_PATH page is the desk URL."""

    def __init__(self, bus=None, binary=None):
        self.home = tempfile.mkdtemp(prefix="corvellan-group-")
        self.bus = SessionBus() if bus is None else bus
        self.server = RecordingServer()
        self.desk_url = self.server.url(DESK_PATH)
        self.binary = binary
        self.shells = []

    def env(self, **overrides):
        """The environment of the group's shells, with `overrides` (None removes)."""
        return shell_environment(self.home, bus=self.bus, desk_url=self.desk_url, env=overrides)

    def start(self, *args, **env):
        """A shell with these arguments; keywords change its environment (None removes)."""
        shell = Shell(desk_url=self.desk_url, args=args, env=env, home=self.home, binary=self.binary, bus=self.bus)
        self.shells.append(shell)
        return shell

    def run(self, *args, timeout=30, **env):
        """Runs a shell to its end: (exit status, standard error lines)."""
        shell = self.start(*args, **env)
        return shell.wait_exit(timeout), shell.wait_stderr_closed()

    def start_primary(self, *args, **env):
        """A shell that has requested its desk page."""
        before = len(self.server.requests)
        shell = self.start(*args, **env)
        if self.server.wait_for_request(DESK_PATH, after=before) is None:
            raise AssertionError("the shell never loaded its desk page: %s" % shell.stderr_lines())
        return shell

    def windows_named(self, title):
        if WAYLAND:
            return [w for shell in self.shells for w in shell.window_ids(title=title)]
        return find_windows([shell.proc.pid for shell in self.shells], title=title)

    def close(self):
        for shell in self.shells:
            shell.stop()
            shell.close()
        self.server.close()
        if self.bus is not NO_BUS:
            self.bus.close()
        shutil.rmtree(self.home, ignore_errors=True)


# --- X11: WM_DELETE_WINDOW without a window manager ----------------------------------

class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class StartupMessages(_Closing):
    """Listens on the X display's root window for startup-notification messages (the
    _NET_STARTUP_INFO_BEGIN / _NET_STARTUP_INFO client messages of the freedesktop.org
    startup-notification protocol) until close(): messages() -- each complete message
    text in arrival order; wait_for(text) -- True once a message equals it."""

    def __init__(self, display=None):
        x11 = self._x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x11.XPending.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
        x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._dpy = x11.XOpenDisplay((display or os.environ["DISPLAY"]).encode())
        if not self._dpy:
            raise RuntimeError("cannot open the X display")
        self._begin = x11.XInternAtom(self._dpy, b"_NET_STARTUP_INFO_BEGIN", 0)
        self._more = x11.XInternAtom(self._dpy, b"_NET_STARTUP_INFO", 0)
        # The messages are sent to the root window with PropertyChangeMask.
        x11.XSelectInput(self._dpy, x11.XDefaultRootWindow(self._dpy), 1 << 22)
        x11.XSync(self._dpy, 0)
        self._partial = {}
        self._messages = []
        self._cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        import select
        fd = self._x11.XConnectionNumber(self._dpy)
        event = _XEvent()
        while not self._stop:
            while self._x11.XPending(self._dpy):
                self._x11.XNextEvent(self._dpy, ctypes.byref(event))
                if event.xclient.type != 33 or event.xclient.message_type not in (self._begin, self._more):
                    continue
                chunk = bytes(ctypes.string_at(ctypes.addressof(event.xclient.data), 20))
                sender = event.xclient.window
                if event.xclient.message_type == self._begin:
                    self._partial[sender] = b""
                if sender not in self._partial:
                    continue
                text = self._partial[sender] + chunk
                if b"\0" in text:
                    del self._partial[sender]
                    with self._cond:
                        self._messages.append(text[:text.index(b"\0")].decode("utf-8", "replace"))
                        self._cond.notify_all()
                else:
                    self._partial[sender] = text
            select.select([fd], [], [], 0.1)

    def messages(self):
        with self._cond:
            return list(self._messages)

    def wait_for(self, text, timeout=20.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while text not in self._messages:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def close(self):
        self._stop = True
        self._thread.join(5)
        self._x11.XCloseDisplay(self._dpy)


def send_wm_delete(window, display=None):
    """Sends the WM_DELETE_WINDOW client message to an X window (ICCCM 4.2.8.1)."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay((display or os.environ["DISPLAY"]).encode())
    if not dpy:
        raise RuntimeError("cannot open the X display")
    try:
        ev = _XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


# --- D-Bus: a bus other users may join, and calls too large for a command line ----------

_OPEN_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><include>/usr/share/dbus-1/session.conf</include>
<listen>unix:abstract=corvellan-test-%s</listen>
<policy context="default"><allow user="*"/></policy></busconfig>"""


def bus_open_to_every_user(directory):
    """A SessionBus that, unlike the usual session bus, lets every user connect and own
    names (a test running as root plays another user with `setpriv --reuid=65534`). Its
    configuration file is written into `directory`."""
    suffix = "%d-%s" % (os.getpid(), os.urandom(6).hex())
    conf = os.path.join(directory, "bus-%s.conf" % suffix)
    with open(conf, "w") as f:
        f.write(_OPEN_BUS_CONFIG % suffix)
    return SessionBus(conf)


def dbus_call(address, dest, path, interface, method, args=None, timeout=60.0):
    """One method call on the bus at `address` through GIO, for arguments too large for a
    command line (gdbus takes at most 128 KiB an argument): `args` and the reply in
    GLib's text form (e.g. "(['a'], 'b')"). RuntimeError with the error's message when
    the call fails."""
    g = _Gio()
    connection = g.connect(address)
    try:
        params = None
        if args is not None:
            params = g.glib.g_variant_parse(None, args.encode(), None, None, None)
            if not params:
                raise ValueError("not a value in GLib's text form: %.80s" % args)
        error = ctypes.POINTER(_GError)()
        reply = g.gio.g_dbus_connection_call_sync(connection, dest.encode(), path.encode(), interface.encode(),
                                                  method.encode(), params, None, 0, int(timeout * 1000), None,
                                                  ctypes.byref(error))
        if not reply:
            message = error.contents.message.decode()
            g.glib.g_error_free(error)
            raise RuntimeError(message)
        text = g.glib.g_variant_print(reply, 0)
        try:
            return ctypes.string_at(text).decode()
        finally:
            g.glib.g_free(text)
            g.glib.g_variant_unref(reply)
    finally:
        g.gio.g_dbus_connection_close_sync(connection, None, None)
        g.gio.g_object_unref(connection)
