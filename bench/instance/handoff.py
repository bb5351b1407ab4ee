#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Hand-off latency of a sign-in deep link: a second launch with a deep link against a
running shell (private session bus, local HTTP server, Xvfb). Measures, from the moment
the second process is started, (a) its exit and (b) the running shell's request for the
target page; prints median, minimum and 90th percentile over repeated runs. Also the
bare start-up cost of the executable (an invalid desk URL ends it before anything else).
Then, side by side, the shell and a GtkApplication doing the same (bench/instance/
bare_handoff, GApplication's own forwarding), alternating, each run with a fresh private
session bus and a fresh first instance.

Run inside scripts/with-session, with CORVELLAN_BINARY_DIR and CORVELLAN_SOURCE_DIR set
(the CMake target bench_instance_handoff does both). RUNS sets the number of runs, SIDE_RUNS those of the side-by-side part."""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
from harness import BINARY, BINARY_DIR, ShellGroup, deep_link  # noqa: E402

BARE = os.path.join(BINARY_DIR, "bench", "instance", "bare_handoff")


def summary(name, values_ms):
    values_ms = sorted(values_ms)
    p90 = values_ms[min(len(values_ms) - 1, int(round(0.9 * (len(values_ms) - 1))))]
    print("%-44s median %6.1f ms   min %6.1f ms   p90 %6.1f ms   (n=%d)"
          % (name, statistics.median(values_ms), values_ms[0], p90, len(values_ms)))


def quiet_actions():
    devnull = os.open(os.devnull, os.O_RDWR)
    return [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]


def one_handoff(binary):
    """A fresh bus and first instance of `binary`; a second launch with a deep link: ms to
    its exit and to the first instance's request for the target."""
    s = ShellGroup(binary=binary)
    try:
        s.start_primary()
        time.sleep(1.0)  # let the desk page settle
        path = "/signin?side=1"
        t0 = time.monotonic()
        pid = os.posix_spawn(binary, [binary, deep_link(s.server.url(path))], s.env(), file_actions=quiet_actions())
        _, status, _ = os.wait4(pid, 0)
        t_exit = time.monotonic()
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit("%s: second launch ended with status %d" % (binary, os.waitstatus_to_exitcode(status)))
        request = s.server.wait_for_request(path, timeout=10)
        if request is None:
            raise SystemExit("%s: the first instance never requested %s" % (binary, path))
        return (t_exit - t0) * 1000, (request.time - t0) * 1000
    finally:
        s.close()


def side_by_side(runs):
    results = {BINARY: ([], []), BARE: ([], [])}
    for _ in range(runs):
        for binary, (exits, requests) in results.items():
            e, r = one_handoff(binary)
            exits.append(e)
            requests.append(r)
    print("\nside by side, a fresh bus and first instance each run:")
    for binary, (exits, requests) in results.items():
        name = os.path.basename(binary)
        summary(name + ": start to exit", exits)
        summary(name + ": start to target request", requests)


def main():
    runs = int(os.environ.get("RUNS", "30"))
    s = ShellGroup()
    try:
        primary = s.start_primary()
        time.sleep(1.5)  # let the desk page settle
        exits, requests, bare, cpu, rss = [], [], [], [], []
        devnull = os.open(os.devnull, os.O_RDWR)
        quiet = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
                 (os.POSIX_SPAWN_DUP2, devnull, 2)]
        for i in range(runs):
            path = "/signin?run=%d" % i
            argv = [BINARY, deep_link(s.server.url(path))]
            env = s.env()
            t0 = time.monotonic()
            pid = os.posix_spawn(BINARY, argv, env, file_actions=quiet)
            _, status, usage = os.wait4(pid, 0)
            t_exit = time.monotonic()
            if os.waitstatus_to_exitcode(status) != 0:
                raise SystemExit("second launch ended with status %d" % os.waitstatus_to_exitcode(status))
            cpu.append((usage.ru_utime + usage.ru_stime) * 1000)
            request = s.server.wait_for_request(path, timeout=10)
            if request is None:
                raise SystemExit("the running shell never requested " + path)
            exits.append((t_exit - t0) * 1000)
            requests.append((request.time - t0) * 1000)
            time.sleep(0.4)

            env_bad = dict(env, CORVELLAN_DESK_URL="")
            t0 = time.monotonic()
            os.waitpid(os.posix_spawn(BINARY, [BINARY], env_bad, file_actions=quiet), 0)
            bare.append((time.monotonic() - t0) * 1000)
        # Peak resident memory of a second launch, measured by /usr/bin/time: the rusage of a
        # child spawned from here would count this interpreter's memory, which the child
        # shares until it runs the program.
        for i in range(min(runs, 5) if os.path.exists("/usr/bin/time") else 0):
            out = os.path.join(s.home, "rss")
            argv = ["/usr/bin/time", "-f", "%M", "-o", out, BINARY, deep_link(s.server.url("/signin?rss=%d" % i))]
            os.waitpid(os.posix_spawn(argv[0], argv, s.env(), file_actions=quiet), 0)
            with open(out) as f:
                rss.append(int(f.read().split()[-1]) / 1024)
        if not primary.alive():
            raise SystemExit("the running shell ended during the benchmark")
        summary("second launch: start to exit", exits)
        summary("second launch: start to target request", requests)
        summary("second launch: CPU time (user + system)", cpu)
        if rss:
            rss.sort()
            print("%-44s median %6.1f MiB   max %6.1f MiB   (n=%d)"
                  % ("second launch: peak resident memory", statistics.median(rss), rss[-1], len(rss)))
        summary("bare start and exit (invalid desk URL)", bare)
    finally:
        s.close()
    if os.path.exists(BARE):
        side_by_side(int(os.environ.get("SIDE_RUNS", "10")))
    print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
