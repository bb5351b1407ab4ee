#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Start-up benchmark: time from exec to the first request of the desk page, and the
total PSS of the process tree (the program and the engine's helper processes), for
corvellan-core against bench/app/bare_webview (a bare GtkWindow + WebKitWebView).

    cmake --build build --target corvellan-core bare_webview
    scripts/with-session python3 bench/app/startup.py [--build build] [--runs 10]

Runs alternate between the two programs; each run gets a fresh HOME and data dir and a
local HTTP server on 127.0.0.1 serving a small desk page. PSS is summed over every
process of the program's session once the page has loaded and the tree has settled
(--settle seconds after the first request). Prints medians, means and the shell's
overhead against the bare program.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
import harness  # noqa: E402

PAGE = """<!DOCTYPE html><html><head><title>desk</title></head><body>
<h1>Desk</h1><p>benchmark page</p><script>document.title = 'desk loaded';</script></body></html>"""


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def one_run(binary, args_for, settle):
    with harness.RecordingServer() as server, tempfile.TemporaryDirectory() as home:
        server.route("/desk", PAGE)
        url = server.url("/desk")
        start = time.monotonic()
        shell = harness.Shell(desk_url=url, args=args_for(url), home=home, binary=binary)
        with shell:
            req = server.wait_for_request("/desk", timeout=30)
            if req is None:
                raise RuntimeError(f"{binary}: no request; stderr: {shell.stderr_lines()}")
            first = req.time - start
            time.sleep(settle)
            pids = shell.session_pids()
            return first, pss_kib(pids), len(pids), pss_kib([shell.proc.pid])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(harness.SOURCE_DIR, "build"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--settle", type=float, default=3.0)
    opts = parser.parse_args()
    opts.build = os.path.abspath(opts.build)
    programs = {
        "corvellan-core": (os.path.join(opts.build, "corvellan-core"), lambda url: []),
        "bare_webview": (os.path.join(opts.build, "bench", "app", "bare_webview"), lambda url: [url]),
    }
    results = {name: [] for name in programs}
    one_run(*programs["bare_webview"], 0.5)  # warm the page cache of the libraries
    for i in range(opts.runs):
        for name, (binary, args_for) in programs.items():
            first, pss, nprocs, own = one_run(binary, args_for, opts.settle)
            results[name].append((first, pss, own))
            print(f"run {i + 1:2d} {name:15s} first request {first * 1000:7.1f} ms  "
                  f"PSS {pss / 1024:7.1f} MiB ({nprocs} processes; program itself {own / 1024:6.1f} MiB)",
                  flush=True)
    print()
    summary = {}
    for name, rows in results.items():
        t = [r[0] * 1000 for r in rows]
        m = [r[1] / 1024 for r in rows]
        own = [r[2] / 1024 for r in rows]
        summary[name] = (statistics.median(t), statistics.median(m), statistics.median(own))
        print(f"{name:15s} first request median {statistics.median(t):7.1f} ms (mean {statistics.mean(t):7.1f}, "
              f"min {min(t):7.1f})   PSS median {statistics.median(m):7.1f} MiB (mean {statistics.mean(m):7.1f}; "
              f"program itself {statistics.median(own):6.1f})")
    (ts, ms, os_), (tb, mb, ob) = summary["corvellan-core"], summary["bare_webview"]
    print(f"\nshell vs bare: first request {100 * (ts - tb) / tb:+.1f} %, PSS {ms - mb:+.1f} MiB "
          f"(program itself {os_ - ob:+.1f} MiB)")


if __name__ == "__main__":
    main()
