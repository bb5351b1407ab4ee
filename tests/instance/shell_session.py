# SPDX-License-Identifier: MIT
"""Helpers for black-box tests of the shell: a private session bus, a recording HTTP
server on 127.0.0.1 and shell processes with their standard error captured."""

import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.parse

BINARY = os.path.join(os.environ.get("CORVELLAN_BINARY_DIR", "build"), "corvellan-core")
BUS_NAME = "org.corvellan.desktop.SingleInstance"
OBJECT_PATH = "/org/corvellan/desktop/SingleInstance"


def wait_until(predicate, timeout=20.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class Bus:
    """A private session bus (dbus-daemon), stopped by close()."""

    def __init__(self, config=None):
        args = ["dbus-daemon", "--nofork", "--print-address=1"]
        args += ["--config-file=" + config] if config else ["--session"]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon printed no address")

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Server:
    """HTTP server on 127.0.0.1 that records every request path with its time. Paths in
    `delays` are answered after that many seconds."""

    def __init__(self, delays=None):
        self.requests = []  # (monotonic time, path)
        self.responded = {}  # path -> monotonic time the response started
        self.delays = delays or {}
        self.cond = threading.Condition()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with server.cond:
                    server.requests.append((time.monotonic(), self.path))
                    server.cond.notify_all()
                delay = server.delays.get(urllib.parse.urlsplit(self.path).path)
                if delay:
                    time.sleep(delay)
                body = ("<!doctype html><title>page</title><p>%s</p>" % self.path).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                with server.cond:
                    server.responded.setdefault(self.path, time.monotonic())
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def paths(self):
        with self.cond:
            return [p for _, p in self.requests]

    def count(self, path):
        return self.paths().count(path)

    def first_time(self, path):
        with self.cond:
            for t, p in self.requests:
                if p == path:
                    return t
        return None

    def wait_for(self, path, count=1, timeout=20.0):
        return wait_until(lambda: self.count(path) >= count, timeout)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def deep_link(target):
    return "corvellan://auth?u=" + urllib.parse.quote(target, safe="")


class Session:
    """A bus, a server, a temporary home and the shells started in them."""

    def __init__(self, bus=True, delays=None):
        self.home = tempfile.mkdtemp(prefix="corvellan-test-")
        self.bus = Bus() if bus else None
        self.server = Server(delays)
        self.shells = []

    def env(self, **overrides):
        env = dict(os.environ)
        for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            env.pop(key, None)
        env.update(
            HOME=self.home,
            XDG_DATA_HOME=os.path.join(self.home, "data"),
            XDG_CACHE_HOME=os.path.join(self.home, "cache"),
            XDG_CONFIG_HOME=os.path.join(self.home, "config"),
            CORVELLAN_DESK_URL=self.server.url("/desktop"),
            DBUS_SESSION_BUS_ADDRESS=self.bus.address if self.bus else "unix:path=/nonexistent/bus",
            NO_AT_BRIDGE="1",
            GTK_A11Y="none",
        )
        for key, value in overrides.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def start(self, *args, **env):
        shell = Shell([BINARY, *args], self.env(**env), self.home)
        self.shells.append(shell)
        return shell

    def run(self, *args, timeout=30, **env):
        """Runs a shell to its end: (exit status, standard error)."""
        shell = self.start(*args, **env)
        rc = shell.proc.wait(timeout)
        return rc, shell.stderr()

    def start_primary(self, *args, **env):
        shell = self.start(*args, **env)
        if not self.server.wait_for("/desktop"):
            raise AssertionError("the primary shell never loaded its desk page: " + shell.stderr())
        return shell

    def windows_named(self, title):
        return windows_named(title, [shell.proc.pid for shell in self.shells])

    def close(self):
        for shell in self.shells:
            shell.stop()
        self.server.close()
        if self.bus:
            self.bus.close()
        shutil.rmtree(self.home, ignore_errors=True)


class Shell:
    def __init__(self, argv, env, home):
        fd, self.stderr_path = tempfile.mkstemp(prefix="stderr-", dir=home)
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=fd)
        os.close(fd)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def lines(self, line):
        return self.stderr().splitlines().count(line)

    def wait_for_line(self, line, count=1, timeout=20.0):
        return wait_until(lambda: self.lines(line) >= count, timeout)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def windows_named(title, pids):
    """Windows titled `title` that belong to the processes `pids` (other tests' shells may
    share the display)."""
    found = []
    for pid in pids:
        out = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid), "--name", "^%s$" % title],
                             capture_output=True, text=True)
        found += out.stdout.split()
    return found
