#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Start-up benchmark: time from exec to the first request of the desk page, and the
total PSS of the process tree (the program and the engine's helper processes), for
corvellan-core against bench/app/bare_webview (a bare GtkWindow + WebKitWebView).

    cmake --build build --target corvellan-core bare_webview
    scripts/with-session python3 bench/app/startup.py [--build build] [--runs 10]

Each round starts both programs twice with a home of their own: cold (the first start,
no data directory yet) and warm (the second start on the data the first left). The
programs alternate within a round (shell cold, bare cold, shell warm, bare warm), so a
load on the machine weighs on both alike. Every start gets a private session bus (made
before the clock starts) and a local HTTP server on 127.0.0.1 serving a small desk page.
PSS is summed over every process of the program's session once the page has loaded and
the tree has settled (--settle seconds after the first request). Prints the medians of
each and the shell's figures against the bare program's: the ratio of the medians and
the median of the ratios pair by pair.
"""
import argparse
import os
import shutil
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


def one_run(binary, args_for, home, settle, page=PAGE):
    """Seconds from exec to the desk page's first request; PSS of the tree and of the
    program itself (KiB) after `settle`; the number of processes."""
    with harness.RecordingServer() as server, harness.SessionBus() as bus:
        server.route("/desk", page)
        url = server.url("/desk")
        start = time.monotonic()
        with harness.Shell(desk_url=url, args=args_for(url), home=home, binary=binary, bus=bus) as shell:
            req = server.wait_for_request("/desk", timeout=60)
            if req is None:
                raise RuntimeError(f"{binary}: no request; stderr: {shell.stderr_lines()}")
            first = req.time - start
            time.sleep(settle)
            pids = shell.session_pids()
            return first, pss_kib(pids), pss_kib([shell.proc.pid]), len(pids)


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(harness.SOURCE_DIR, "build"))
    parser.add_argument("--shell", help="the shell executable (default: BUILD/corvellan-core)")
    parser.add_argument("--bare", help="the bare program (default: BUILD/bench/app/bare_webview)")
    parser.add_argument("--runs", type=int, default=10, help="rounds (each: both programs, cold and warm)")
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--app-script", action="store_true",
                        help="the desk page runs a script of its own (bench/app/desk_app.js), as a web application does")
    opts = parser.parse_args()
    page = PAGE
    if opts.app_script:
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "desk_app.js")) as f:
            page = PAGE.replace("</body>", "<script>" + f.read() + "</script></body>")
    build = os.path.abspath(opts.build)
    programs = {
        "corvellan-core": (opts.shell or os.path.join(build, "corvellan-core"), lambda url: []),
        "bare_webview": (opts.bare or os.path.join(build, "bench", "app", "bare_webview"), lambda url: [url]),
    }
    results = {(name, kind): [] for name in programs for kind in ("cold", "warm")}
    with tempfile.TemporaryDirectory() as home:  # the libraries into the page cache
        one_run(*programs["bare_webview"], home, 0.5)
    for i in range(opts.runs):
        homes = {name: tempfile.mkdtemp(prefix="startup-bench-") for name in programs}
        try:
            for kind in ("cold", "warm"):
                for name, (binary, args_for) in programs.items():
                    first, pss, own, nprocs = one_run(binary, args_for, homes[name], opts.settle, page)
                    results[(name, kind)].append((first, pss, own))
                    print(f"round {i + 1:2d} {kind} {name:15s} first request {first * 1000:7.1f} ms  "
                          f"PSS {pss / 1024:7.1f} MiB ({nprocs} processes; program itself {own / 1024:6.1f} MiB)",
                          flush=True)
        finally:
            for home in homes.values():
                shutil.rmtree(home, ignore_errors=True)
    print()
    for kind in ("cold", "warm"):
        shell, bare = results[("corvellan-core", kind)], results[("bare_webview", kind)]
        for name, rows in (("corvellan-core", shell), ("bare_webview", bare)):
            t = [r[0] * 1000 for r in rows]
            print(f"{kind} {name:15s} first request median {median(t):7.1f} ms (min {min(t):7.1f}, max {max(t):7.1f})"
                  f"   PSS median {median([r[1] / 1024 for r in rows]):6.1f} MiB"
                  f" (program itself {median([r[2] / 1024 for r in rows]):5.1f})")
        ts, tb = median([r[0] for r in shell]), median([r[0] for r in bare])
        pairs = [s[0] / b[0] for s, b in zip(shell, bare)]
        ms, mb = median([r[1] / 1024 for r in shell]), median([r[1] / 1024 for r in bare])
        os_, ob = median([r[2] / 1024 for r in shell]), median([r[2] / 1024 for r in bare])
        print(f"{kind} shell / bare: first request {ts / tb:.2f}x (pair by pair {median(pairs):.2f}x), "
              f"PSS {ms - mb:+.1f} MiB (program itself {os_ - ob:+.1f} MiB)\n")


if __name__ == "__main__":
    main()
