#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Memory of the shell's own process once the first page has loaded and the update
check has completed with no update offered: its private memory (USS: Private_Clean +
Private_Dirty) and PSS from /proc/PID/smaps_rollup, and whether it maps libcurl.

    cmake --build build   # all: also the update build in build/update-build
    scripts/with-session python3 bench/update/shell_memory.py --runs 5 \\
        build/update-build/corvellan-core [OTHER-UPDATE-BUILD/corvellan-core …]

Each program must be an update build (its feed compiled in as
https://updates.corvellan.test/desktop/latest.json with the key of build/tests/update/
feed-key); it reaches a local HTTPS feed that answers 204 (no update) through
HTTPS_PROXY. The programs alternate within each round, so a load on the machine weighs
on all alike. A run measures --settle seconds after the feed's last connection ended,
the desk page was served and no update helper is left; prints each run and the medians.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "update"))
import feed_server  # noqa: E402
import harness  # noqa: E402


def rollup(pid):
    """USS and PSS (KiB) of process `pid`."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                fields[parts[0][:-1]] = int(parts[1])
    return fields["Private_Clean"] + fields["Private_Dirty"], fields["Pss"]


def maps_curl(pid):
    with open(f"/proc/{pid}/maps") as f:
        return any("libcurl" in line for line in f)


def helpers_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                if os.path.basename(os.readlink(f"/proc/{entry}/exe")) == "corvellan-update":
                    found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


def connections(feed_dir):
    try:
        with open(os.path.join(feed_dir, "connections.log")) as f:
            return [line.split() for line in f]
    except FileNotFoundError:
        return []


def one_run(binary, feed_dir, proxy_port, ca, settle):
    mark = len(connections(feed_dir))
    with harness.RecordingServer() as desk, harness.SessionBus() as bus:
        desk.route("/desk", body="<p>desk</p>")
        env = {"HTTPS_PROXY": f"http://127.0.0.1:{proxy_port}", "SSL_CERT_FILE": ca}
        with harness.Shell(desk_url=desk.url("/desk"), binary=binary, env=env, bus=bus) as shell:
            shell.wait_for_window(60)
            if desk.wait_for_request("/desk", timeout=60) is None:
                raise RuntimeError(f"{binary}: the desk page was not asked for")

            def checked():
                events = connections(feed_dir)[mark:]
                opened = {n for e, n in events if e == "open"}
                ended = {n for e, n in events if e == "end"}
                return opened and opened <= ended and not helpers_of(shell.proc.pid)
            if not harness.wait_until(checked, 60, 0.05):
                raise RuntimeError(f"{binary}: the update check did not complete: {shell.stderr_lines()}")
            time.sleep(settle)
            lines = [line for line in shell.stderr_lines() if "update" in line.lower()]
            if lines:
                raise RuntimeError(f"{binary}: {lines}")
            uss, pss = rollup(shell.proc.pid)
            curl = maps_curl(shell.proc.pid)
            shell.close_window()
            shell.wait_exit(20)
    return uss, pss, curl


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=3.0)
    args = parser.parse_args()
    args.binaries = [os.path.abspath(b) for b in args.binaries]
    feed_dir = tempfile.mkdtemp(prefix="corvellan-feed-")
    try:
        with open(os.path.join(feed_dir, "routes.json"), "w") as f:
            f.write('{"/desktop/latest.json": {"status": 204}}')
        _, proxy_port, ca = feed_server.start(feed_dir)
        results = {b: [] for b in args.binaries}
        for round_number in range(args.runs):
            for binary in args.binaries:
                uss, pss, curl = one_run(binary, feed_dir, proxy_port, ca, args.settle)
                results[binary].append((uss, pss))
                print(f"round {round_number + 1} {binary}: USS {uss} KiB, PSS {pss} KiB, libcurl mapped: {curl}",
                      flush=True)
        for binary, runs in results.items():
            print(f"{binary}: median USS {statistics.median(u for u, _ in runs):.0f} KiB, "
                  f"median PSS {statistics.median(p for _, p in runs):.0f} KiB over {len(runs)} runs")
    finally:
        shutil.rmtree(feed_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
