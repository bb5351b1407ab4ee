#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A local update feed for tests: an HTTPS server on 127.0.0.1 with a certificate from the
harness's TestCA (openssl at test time), plus a small CONNECT proxy on loopback.

Routes come from a JSON file, re-read on every request:
  {"/path": {"status": 200, "body": "text", "body_file": "path", "location": "/other",
             "delay": 1.5, "hang": true, "drop_after_headers": true,
             "endless": true, "no_length": true, "content_length": 123}}
"endless" sends bytes without a Content-Length until the client goes away; "no_length"
sends the body without a Content-Length and then closes the connection;
"content_length" announces that length whatever the body is (then the body and the end).
Every request is appended as one JSON line to <dir>/requests.log (path, Accept,
User-Agent); every CONNECT target to <dir>/proxy.log; the start and the end of every
connection the feed takes to <dir>/connections.log ("open <n>", "end <n>"), so a test
can tell when every request that reached the feed is in requests.log.

Run as a program: feed_server.py <dir> prints "READY <https port> <proxy port> <port
nothing listens on>" and serves until stdin closes or it is killed. CA certificate: <dir>/ca.pem.
"""
import http.server
import json
import os
import select
import socket
import ssl
import sys
import threading
import time

# Also run as a program by tests/update/http_test.cpp, without the test PYTHONPATH.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import TestCA  # noqa: E402

# The names the certificate holds besides 127.0.0.1; not localhost, which a test asks
# for to see a name mismatch.
NAMES = ["updates.corvellan.test"]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle(self):
        number = self.server.note_connection("open")
        try:
            super().handle()
        finally:
            self.server.note_connection("end", number)

    def do_GET(self):
        server = self.server
        with open(os.path.join(server.directory, "requests.log"), "a") as f:
            f.write(json.dumps({"path": self.path, "accept": self.headers.get("Accept"),
                                "user_agent": self.headers.get("User-Agent")}) + "\n")
        try:
            with open(server.routes_file) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path.split("?")[0])
        if route is None:
            route = {"status": 404, "body": "not found"}
        if "delay" in route:
            time.sleep(route["delay"])
        if route.get("hang"):
            time.sleep(3600)
            return
        body = route.get("body", "").encode()
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        status = route.get("status", 200)
        self.send_response(status)
        if "location" in route:
            self.send_header("Location", route["location"])
        if route.get("endless") or route.get("no_length") or "content_length" in route:
            # The body ends where the connection does, whatever the header says.
            if "content_length" in route:
                self.send_header("Content-Length", str(route["content_length"]))
            self.end_headers()
            self.close_connection = True
            try:
                self.wfile.write(body)
                while route.get("endless"):
                    self.wfile.write(b"x" * 65536)
            except OSError:
                pass
            return
        if status != 204:
            self.send_header("Content-Length", str(len(body) + (100 if route.get("drop_after_headers") else 0)))
        self.end_headers()
        if route.get("drop_after_headers"):
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if status != 204:
            self.wfile.write(body)


class FeedServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, directory, routes_file, cert, key):
        super().__init__(("127.0.0.1", 0), Handler)
        self.directory, self.routes_file = directory, routes_file
        self.connections = 0
        self.connections_lock = threading.Lock()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.socket = context.wrap_socket(self.socket, server_side=True)

    def note_connection(self, event, number=None):
        """Appends "<event> <number>" to connections.log; a new number for "open"."""
        with self.connections_lock:
            if number is None:
                self.connections += 1
                number = self.connections
            with open(os.path.join(self.directory, "connections.log"), "a") as f:
                f.write(f"{event} {number}\n")
        return number


def pipe(a, b):
    try:
        while True:
            readable, _, _ = select.select([a, b], [], [], 60)
            if not readable:
                return
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass
    finally:
        a.close()
        b.close()


def run_proxy(listener, directory, feed_port):
    """CONNECT proxy: every tunnel goes to the feed server, whatever host was asked for."""
    def serve(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                conn.close()
                return
            data += chunk
        line = data.split(b"\r\n", 1)[0].decode("latin-1")
        with open(os.path.join(directory, "proxy.log"), "a") as f:
            f.write(line + "\n")
        if not line.startswith("CONNECT "):
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        upstream = socket.create_connection(("127.0.0.1", feed_port))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        pipe(conn, upstream)

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def start(directory, routes_file=None):
    """Starts the feed and the proxy in this process; returns (feed port, proxy port, CA path)."""
    routes_file = routes_file or os.path.join(directory, "routes.json")
    ca = TestCA(directory)
    cert, key = ca.issue("127.0.0.1", *NAMES)
    server = FeedServer(directory, routes_file, cert, key)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=run_proxy, args=(listener, directory, server.server_address[1]), daemon=True).start()
    return server.server_address[1], listener.getsockname()[1], ca.cert_path


def refused_port():
    """A loopback port nothing listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


if __name__ == "__main__":
    feed, proxy, _ = start(sys.argv[1])
    print(f"READY {feed} {proxy} {refused_port()}", flush=True)
    sys.stdin.read()
