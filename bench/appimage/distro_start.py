#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The AppImage on Debian 13 against the build host: time from exec to the desk page's
first request, and what the runtime's check of the host's libraries costs.

    cmake --build build --target corvellan_packaged host_check_bench
    scripts/with-session python3 bench/appimage/distro_start.py [--runs 5]

Needs root, debootstrap, unshare and bwrap (tests/harness/roots.py; the Debian 13 root is
made first when missing, a few minutes). The image is made by cpack from the build tree.
Both starts run it extracted (APPIMAGE_EXTRACT_AND_RUN=1: the root has no FUSE), each from
a home of its own that a first, untimed start has filled (the extracted copy, the
engine's caches, the root's font cache), and a private session bus started before the
clock; the root's start goes through unshare, an
overlay mount and bwrap, which the host's does not. Starts alternate, host then root, so
a load on the machine weighs on both alike; medians of --runs starts each. Then
host_check_bench (Google Benchmark) times the check itself in this process: the lookup
of every library of the table, as the runtime does it at every start.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "harness"))
import harness  # noqa: E402
import roots  # noqa: E402

PAGE = "<!DOCTYPE html><title>desk</title><p>desk</p>"


def make_image(build, out):
    subprocess.run(["cpack", "-G", "External", "-B", out], cwd=build, check=True, capture_output=True)
    return os.path.join(out, next(n for n in os.listdir(out) if n.endswith(".AppImage")))


def one_start(server, command, home):
    """Seconds from exec to the desk page's first request; the shell is closed after."""
    before = len(server.requests)
    with harness.SessionBus() as bus:  # started before the clock
        start = time.monotonic()
        shell = harness.Shell(desk_url=server.url("/desk"), binary=shutil.which(command[0]), args=command[1:],
                              home=home, bus=bus, env={"APPIMAGE_EXTRACT_AND_RUN": "1"})
        try:
            request = server.wait_for_request("/desk", timeout=120, after=before)
            if request is None:
                raise RuntimeError(f"no request; standard error: {shell.stderr_lines()}")
            return request.time - start
        finally:
            shell.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("CORVELLAN_BINARY_DIR", "build"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    why = roots.unavailable()
    if why:
        sys.exit(why)
    made = roots.existing_root("trixie") is None
    trixie = roots.ensure_root("trixie", progress=print)
    print(f"Debian 13 root: {trixie} ({'made now, ' if made else ''}made in {roots.made_in_seconds(trixie)} s)")

    work = tempfile.mkdtemp(prefix="corvellan-distro-bench-")
    os.chmod(work, 0o755)
    try:
        image = make_image(os.path.abspath(args.build), os.path.join(work, "packages"))
        host_home = tempfile.mkdtemp(prefix="host-", dir=work)
        root_home = tempfile.mkdtemp(prefix="root-", dir=work)
        with harness.RecordingServer() as server, roots.RootSession(trixie) as session:
            server.route("/desk", PAGE)
            host = [image]
            root = session.command([image], binds=[root_home], ro_binds=[os.path.dirname(image)], chdir=root_home)
            first = {"host": one_start(server, host, host_home), "Debian 13": one_start(server, root, root_home)}
            print("first start (extraction, caches): " + ", ".join(f"{k} {v * 1000:.1f} ms" for k, v in first.items()))
            times = {"host": [], "Debian 13": []}
            for _ in range(args.runs):
                times["host"].append(one_start(server, host, host_home))
                times["Debian 13"].append(one_start(server, root, root_home))
        for name, values in times.items():
            print(f"{name:10} median {statistics.median(values) * 1000:7.1f} ms   "
                  + " ".join(f"{v * 1000:.1f}" for v in values))
        ratio = statistics.median(times["Debian 13"]) / statistics.median(times["host"])
        pairs = statistics.median(r / h for h, r in zip(times["host"], times["Debian 13"]))
        print(f"Debian 13 / host: {ratio:.2f}x (pair by pair {pairs:.2f}x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    bench = os.path.join(args.build, "bench", "host", "host_check_bench")
    if os.path.exists(bench):
        print("the runtime's check, in this process on the build host:")
        subprocess.run([bench, "--benchmark_filter=CheckEveryProgram|ReadLoaderSearch|FindOneLibrary",
                        "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"], check=True)
    else:
        print(f"{bench} is not built: cmake --build {args.build} --target host_check_bench")


if __name__ == "__main__":
    main()
