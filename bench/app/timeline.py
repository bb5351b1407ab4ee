#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Start-up timeline: when the shell and the bare GtkWindow + WebKitWebView program
(bench/app/bare_webview) reach the steps of their start, from exec, read from outside
with strace (execve, openat and connect only, filtered in the kernel): the toolkit and
engine libraries opened, the session bus and the X display connected, the engine's
network and web content processes started, the desk page's first connection. strace
slows every traced call, so the times are longer than untraced ones; their order and
the gaps between them are what this shows. Medians of --runs, programs alternating.

    cmake --build build --target corvellan-core bare_webview
    scripts/with-session python3 bench/app/timeline.py [--build build] [--runs 5]
"""
import argparse
import os
import re
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
import harness  # noqa: E402

PAGE = "<!DOCTYPE html><html><head><title>desk</title></head><body><h1>Desk</h1></body></html>"

STEPS = [
    ("toolkit and engine libraries opened", r'openat\(.*libwebkit2gtk-4\.1\.so'),
    ("UI library opened", r'openat\(.*libcorvellan-ui\.so'),
    ("session bus connected", r'connect\(.*(dbus|/bus)'),
    ("X display connected (GTK initialised)", r'connect\(.*X11-unix'),
    ("GL driver opened", r'openat\(.*_dri\.so'),
    ("network process started", r'execve\(".*WebKitNetworkProcess'),
    ("web content process started", r'execve\(".*WebKitWebProcess'),
    ("libcurl opened (update cycle)", r'openat\(.*libcurl'),
]


def one_run(binary, args_for):
    with harness.RecordingServer() as server, tempfile.TemporaryDirectory() as home, harness.SessionBus() as bus:
        server.route("/desk", PAGE)
        url = server.url("/desk")
        port = int(server.origin.rsplit(":", 1)[1])
        trace = os.path.join(home, "trace")
        args = ["-f", "-ttt", "--seccomp-bpf", "-e", "trace=execve,openat,connect", "-o", trace, binary,
                *args_for(url)]
        with harness.Shell(desk_url=url, args=args, home=home, binary="/usr/bin/strace", bus=bus) as shell:
            if not server.wait_for_request("/desk", timeout=60):
                raise RuntimeError(f"{binary}: no request; {shell.stderr_lines()}")
            time.sleep(0.5)
        steps = STEPS + [("desk page connection", r'connect\(.*htons\(%d\)' % port)]
        start, seen = None, {}
        with open(trace) as f:
            for line in f:
                m = re.match(r'\d+\s+(\d+\.\d+) (.*)', line)
                if not m:
                    continue
                t, call = float(m.group(1)), m.group(2)
                if start is None and call.startswith("execve("):
                    start = t
                for name, pattern in steps:
                    if name not in seen and re.search(pattern, call):
                        seen[name] = (t - start) * 1000
        return seen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(harness.SOURCE_DIR, "build"))
    parser.add_argument("--shell")
    parser.add_argument("--bare")
    parser.add_argument("--runs", type=int, default=5)
    opts = parser.parse_args()
    build = os.path.abspath(opts.build)
    programs = {
        "corvellan-core": (opts.shell or os.path.join(build, "corvellan-core"), lambda url: []),
        "bare_webview": (opts.bare or os.path.join(build, "bench", "app", "bare_webview"), lambda url: [url]),
    }
    runs = {name: [] for name in programs}
    for _ in range(opts.runs):
        for name, (binary, args_for) in programs.items():
            runs[name].append(one_run(binary, args_for))
    medians = {name: {step: statistics.median([r[step] for r in rows if step in r])
                      for step in {s for r in rows for s in r}} for name, rows in runs.items()}
    order = sorted({s for m in medians.values() for s in m},
                   key=lambda s: min(m.get(s, float("inf")) for m in medians.values()))
    print("%-40s %15s %15s" % ("step (ms from exec, medians)", "corvellan-core", "bare_webview"))
    for step in order:
        cells = ["%15s" % ("%.1f" % medians[n][step] if step in medians[n] else "-") for n in programs]
        print("%-40s %s" % (step, " ".join(cells)))


if __name__ == "__main__":
    main()
