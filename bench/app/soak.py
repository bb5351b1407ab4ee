#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Soak benchmark: what a day of use leaves behind. The shell, and then the bare
GtkWindow + WebKitWebView program (bench/app/bare_webview), go through:

  1. the first load of the desk page (a local HTTP server on 127.0.0.1);
  2. --navigations same-origin navigations (each page sends the next with a script);
  3. --kills ends of the web content process (SIGKILL), each followed by the shell's
     own reload (the bare program does not recover, so it skips this phase); the ends
     come in groups of --group, with a pause of 61 s between groups, since the shell
     waits longer before each reload while its web process keeps ending;
  4. --idle seconds with nothing to do.

After each phase (and --settle seconds of quiet) it records the total PSS and USS of
the process tree, and the program's own open descriptors and threads. Prints the
figures side by side, and the end against the first load.

    cmake --build build --target corvellan-core bare_webview
    scripts/with-session python3 bench/app/soak.py [--build build] [--idle 600]
"""
import argparse
import os
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
import harness  # noqa: E402

# Each page holds some text, a list and a canvas, allocates in script, and sends the
# next page once loaded, up to the last.
PAGE = """<!DOCTYPE html><html style="background: #f4f1ea"><head><title>desk %(n)d</title></head>
<body><h1>Desk page %(n)d</h1><ul>%(items)s</ul><canvas id="c" width="400" height="300"></canvas>
<script>
const c = document.getElementById('c').getContext('2d');
for (let i = 0; i < 200; i++) { c.fillStyle = 'hsl(' + (i * 7 + %(n)d) + ', 60%%, 50%%)'; c.fillRect(i %% 20 * 20, (i / 20 | 0) * 30, 18, 28); }
window.keep = Array.from({length: 20000}, (_, i) => ({i, s: 'item ' + i + ' of page %(n)d'}));
if (%(n)d < %(last)d) addEventListener('load', () => setTimeout(() => location.href = '/desk?n=%(next)d', 0));
</script></body></html>"""


def page(req, last, gate):
    n = 0
    for part in req.query.split("&"):
        if part.startswith("n="):
            n = int(part[2:])
    if n == 1:
        gate.wait(600)  # the navigations start once the first load has been measured
    items = "".join("<li>entry %d of page %d</li>" % (i, n) for i in range(200))
    return PAGE % {"n": n, "next": n + 1, "last": last, "items": items}


def memory_kib(pids):
    pss = uss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    if key == "Pss":
                        pss += int(rest.split()[0])
                    elif key in ("Private_Clean", "Private_Dirty"):
                        uss += int(rest.split()[0])
        except OSError:
            pass
    return pss, uss


def sample(shell, phase):
    pids = shell.session_pids()
    pss, uss = memory_kib(pids)
    pid = shell.proc.pid
    return {"phase": phase, "pss": pss / 1024, "uss": uss / 1024, "procs": len(pids),
            "fds": len(os.listdir(f"/proc/{pid}/fd")), "threads": len(os.listdir(f"/proc/{pid}/task"))}


def soak(binary, args_for, opts, recovers):
    rows = []
    gate = threading.Event()
    with harness.RecordingServer() as server, tempfile.TemporaryDirectory() as home:
        last = opts.navigations + 1
        server.route("/desk", lambda req: page(req, last, gate))
        url = server.url("/desk?n=0")
        with harness.Shell(desk_url=url, args=args_for(url), home=home, binary=binary) as shell:
            def quiet():
                time.sleep(opts.settle)

            if not server.wait_for_request("/desk?n=0", timeout=60):
                raise SystemExit(f"{binary}: no first request; {shell.stderr_lines()}")
            # The first page asks for the next at once; that answer waits for the gate.
            quiet()
            rows.append(sample(shell, "first load"))

            gate.set()
            t = time.monotonic()
            if not server.wait_for_request("/desk?n=%d" % last, timeout=3600):
                raise SystemExit(f"{binary}: navigations stopped at {server.targets()[-1]}")
            print(f"  {opts.navigations} navigations in {time.monotonic() - t:.1f} s", flush=True)
            quiet()
            rows.append(sample(shell, f"{opts.navigations} navigations"))

            if recovers:
                t = time.monotonic()
                for i in range(opts.kills):
                    if i and i % opts.group == 0:
                        time.sleep(61)  # the shell's back-off starts over
                    pids = harness.wait_until(shell.web_process_pids, timeout=60)
                    if not pids:
                        raise SystemExit(f"{binary}: no web content process to end")
                    before = server.count(lambda r: r.path == "/desk")
                    for pid in pids:
                        os.kill(pid, signal.SIGKILL)
                    if not harness.wait_until(lambda: server.count(lambda r: r.path == "/desk") > before, 120):
                        raise SystemExit(f"{binary}: no reload after end {i + 1}; {shell.stderr_lines()[-3:]}")
                print(f"  {opts.kills} ends of the web process, each reloaded, in {time.monotonic() - t:.1f} s",
                      flush=True)
                quiet()
                rows.append(sample(shell, f"{opts.kills} web process ends"))
            else:
                rows.append(None)

            time.sleep(opts.idle)
            rows.append(sample(shell, f"{opts.idle:.0f} s idle"))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(harness.SOURCE_DIR, "build"))
    parser.add_argument("--shell", help="the shell executable (default: BUILD/corvellan-core)")
    parser.add_argument("--bare", help="the bare program (default: BUILD/bench/app/bare_webview)")
    parser.add_argument("--navigations", type=int, default=500)
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--group", type=int, default=5)
    parser.add_argument("--idle", type=float, default=600.0, help="seconds of the idle phase")
    parser.add_argument("--settle", type=float, default=5.0, help="seconds of quiet before each sample")
    parser.add_argument("--only-shell", action="store_true")
    opts = parser.parse_args()
    build = os.path.abspath(opts.build)
    shell_binary = opts.shell or os.path.join(build, "corvellan-core")
    bare_binary = opts.bare or os.path.join(build, "bench", "app", "bare_webview")

    print("corvellan-core", flush=True)
    shell = soak(shell_binary, lambda url: [], opts, recovers=True)
    bare = [None] * len(shell)
    if not opts.only_shell:
        print("bare_webview", flush=True)
        bare = soak(bare_binary, lambda url: [url], opts, recovers=False)

    def cells(row):
        if row is None:
            return "%34s" % "-"
        return "%7.1f %7.1f %4d %4d %4d" % (row["pss"], row["uss"], row["procs"], row["fds"], row["threads"])

    print()
    print("%-22s %-34s   %s" % ("", "corvellan-core", "bare_webview"))
    print("%-22s %34s   %34s" % ("phase", "PSS MiB USS MiB proc  fds thr", "PSS MiB USS MiB proc  fds thr"))
    for s, b in zip(shell, bare):
        print("%-22s %s   %s" % (s["phase"], cells(s), cells(b)))
    first, end = shell[0], shell[-1]
    print(f"\ncorvellan-core: PSS at the end {end['pss'] / first['pss']:.2f}x the first load's, descriptors "
          f"{first['fds']} -> {end['fds']}, threads {first['threads']} -> {end['threads']}")
    if bare[0] is not None:
        print(f"bare_webview:   PSS at the end {bare[-1]['pss'] / bare[0]['pss']:.2f}x the first load's, descriptors "
              f"{bare[0]['fds']} -> {bare[-1]['fds']}, threads {bare[0]['threads']} -> {bare[-1]['threads']}")


if __name__ == "__main__":
    main()
