#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the web content sandbox costs: time from exec to the desk page's first request,
and the total PSS of every process the program started (the shell, the engine's network
and web processes, and under the sandbox the bwrap processes and the D-Bus proxy), for

    shell          corvellan-core as shipped (the web process in the engine's sandbox)
    shell-nosbx    corvellan-core with WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
    bare           bench/app/bare_webview (a bare GtkWindow + WebKitWebView, no sandbox)

    cmake --build build --target corvellan-core corvellan-ui bare_webview
    scripts/with-session python3 bench/app/sandbox_cost.py [--runs 9] [--app-script]

Each round starts the three programs one after the other, cold (a new home) then warm
(the second start on that home), so a load on the machine weighs on all alike. PSS is
summed over the program's process tree (its session and every descendant: a sandboxed
web process may lead a session of its own) --settle seconds after the first request.
Prints the medians, the ratios to the bare program and the processes each adds, by name.
"""
import argparse
import collections
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
import harness  # noqa: E402
from startup import PAGE, pss_kib  # noqa: E402


def tree(shell):
    return sorted(set(shell.session_pids()) | set(harness.descendants(shell.proc.pid)) | {shell.proc.pid})


def one_run(binary, args, env, home, settle, page):
    with harness.RecordingServer() as server, harness.SessionBus() as bus:
        server.route("/desk", page)
        url = server.url("/desk")
        start = time.monotonic()
        with harness.Shell(desk_url=url, args=args(url), env=env, home=home, binary=binary, bus=bus) as shell:
            req = server.wait_for_request("/desk", timeout=60)
            if req is None:
                raise RuntimeError(f"{binary}: no request; stderr: {shell.stderr_lines()}")
            first = req.time - start
            time.sleep(settle)
            pids = tree(shell)
            by_name = collections.Counter()
            for pid in pids:
                for name in harness.process_names([pid]):
                    by_name[name] += pss_kib([pid])
            return first, pss_kib(pids), by_name


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(harness.SOURCE_DIR, "build"))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--app-script", action="store_true")
    opts = parser.parse_args()
    page = PAGE
    if opts.app_script:
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "desk_app.js")) as f:
            page = PAGE.replace("</body>", "<script>" + f.read() + "</script></body>")
    build = os.path.abspath(opts.build)
    shell_binary = os.path.join(build, "corvellan-core")
    programs = {
        "shell": (shell_binary, lambda url: [], None),
        "shell-nosbx": (shell_binary, lambda url: [], {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}),
        "bare": (os.path.join(build, "bench", "app", "bare_webview"), lambda url: [url], None),
    }
    results = collections.defaultdict(list)
    with tempfile.TemporaryDirectory() as home:  # the libraries into the page cache
        one_run(programs["bare"][0], programs["bare"][1], None, home, 0.5, page)
        one_run(shell_binary, lambda url: [], None, home, 0.5, page)
    for i in range(opts.runs):
        homes = {name: tempfile.mkdtemp(prefix="sandbox-bench-") for name in programs}
        try:
            for kind in ("cold", "warm"):
                for name, (binary, args, env) in programs.items():
                    first, pss, by_name = one_run(binary, args, env, homes[name], opts.settle, page)
                    results[(name, kind)].append((first, pss, by_name))
                    print(f"round {i + 1} {kind} {name:12s} first request {first * 1000:7.1f} ms  "
                          f"PSS {pss / 1024:7.1f} MiB  " +
                          ", ".join(f"{n} {k / 1024:.1f}" for n, k in sorted(by_name.items())), flush=True)
        finally:
            for home in homes.values():
                shutil.rmtree(home, ignore_errors=True)
    print()
    for kind in ("cold", "warm"):
        bare = results[("bare", kind)]
        tb = statistics.median(r[0] for r in bare)
        mb = statistics.median(r[1] for r in bare) / 1024
        for name in programs:
            rows = results[(name, kind)]
            t = statistics.median(r[0] for r in rows)
            m = statistics.median(r[1] for r in rows) / 1024
            pairs = statistics.median(r[0] / b[0] for r, b in zip(rows, bare))
            names = sorted({n for r in rows for n in r[2]})
            parts = ", ".join(f"{n} {statistics.median(r[2].get(n, 0) for r in rows) / 1024:.1f}" for n in names)
            print(f"{kind} {name:12s} first request {t * 1000:7.1f} ms ({t / tb:.2f}x bare, pair by pair "
                  f"{pairs:.2f}x)  PSS {m:7.1f} MiB ({m - mb:+.1f} against bare)  by process: {parts}")
        print()


if __name__ == "__main__":
    main()
