#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Serves the demo desk site (this folder) on 127.0.0.1.

    python3 demo/serve.py [--port N] [--port-file PATH]

Port 0 (the default) picks a free port. The chosen port is printed on standard output
and, with --port-file, written to that file once the server listens. The desk page is
/desktop (the same path as the production desk URL); / redirects to it.
"""
import argparse
import http.server
import os
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=ROOT, **kwargs)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/":
            self.send_response(302)
            self.send_header("Location", "/desktop")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path in ("/desktop", "/desktop/"):
            self.path = "/index.html"
        elif path in ("/signin", "/browser-signin"):
            self.path = path + ".html"
        elif path.endswith(".py"):
            self.send_error(404)
            return
        super().do_GET()

    def log_message(self, fmt, *args):
        sys.stderr.write("demo: " + (fmt % args) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    opts = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", opts.port), Handler)
    port = server.server_address[1]
    print(port, flush=True)
    if opts.port_file:
        with open(opts.port_file + ".tmp", "w") as f:
            f.write(f"{port}\n")
        os.replace(opts.port_file + ".tmp", opts.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
