#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Peak memory of the shell while it updates itself, and how long the update takes.

    cmake --build build --target corvellan_update_build
    scripts/with-session python3 bench/update/update_memory.py [--build build] [--size-mb 100]

Uses the update build (feed compiled in as https://updates.corvellan.test/…, reached
through the local feed's CONNECT proxy, key made when the build tree was configured) and
APPIMAGE pointing at a file in a temporary directory. Idle: the shell with a feed that
answers 204, its peak resident memory (VmHWM) once the desk page has loaded and the check
is over. Update: the same with a signed raw ELF package of --size-mb megabytes (served
with a Content-Length, then without one), its VmHWM when the "Update ready" prompt shows,
and the time from the package request to the prompt (download, verification,
installation). The target: peak at most the package size plus 32 MiB above idle.
"""
import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "update"))
import feed_server  # noqa: E402
import harness  # noqa: E402

MIB = 1024 * 1024


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def requests(directory, path):
    try:
        with open(os.path.join(directory, "requests.log")) as f:
            return [json.loads(line) for line in f if json.loads(line)["path"] == path]
    except FileNotFoundError:
        return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--size-mb", type=int, default=100)
    parser.add_argument("--settle", type=float, default=3.0)
    args = parser.parse_args()
    binary = os.path.abspath(os.path.join(args.build, "update-build", "corvellan-core"))
    key = os.path.join(args.build, "tests", "update", "feed-key", "feed.key")
    if not os.path.exists(binary):
        sys.exit("build the update build first: cmake --build %s --target corvellan_update_build" % args.build)

    with tempfile.TemporaryDirectory() as work, harness.PrivateDisplay(), harness.SessionBus() as bus, \
            harness.RecordingServer() as desk:
        desk.route("/desk", body="<p>desk</p>")
        feed_port, proxy_port, ca = feed_server.start(work)
        routes = os.path.join(work, "routes.json")
        package = os.path.join(work, "package.AppImage")
        size = args.size_mb * 1000 * 1000
        with open(package, "wb") as f:
            f.write(b"\x7fELF" + os.urandom(size - 4))
        subprocess.run(["minisign", "-S", "-s", key, "-m", package, "-t", "version:0.5.0"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(package + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        manifest = {"version": "0.5.0", "platforms": {"linux-x86_64": {
            "url": f"https://updates.corvellan.test:{feed_port}/package.AppImage", "signature": signature}}}

        def run(route):
            with open(routes, "w") as f:
                json.dump(route, f)
            appimage = os.path.join(work, "Corvellan_Core.AppImage")
            with open(appimage, "wb") as f:
                f.write(b"\x7fELF old")
            os.chmod(appimage, 0o755)
            env = {"HTTPS_PROXY": f"http://127.0.0.1:{proxy_port}", "SSL_CERT_FILE": ca, "APPIMAGE": appimage}
            before = len(requests(work, "/package.AppImage"))
            with harness.Shell(desk_url=desk.url("/desk"), binary=binary, env=env, bus=bus) as shell:
                shell.wait_for_window(60)
                if route["/desktop/latest.json"].get("status") == 204:
                    harness.wait_until(lambda: requests(work, "/desktop/latest.json"), 60)
                    time.sleep(args.settle)
                    return vm_hwm_kib(shell.proc.pid), None
                harness.wait_until(lambda: len(requests(work, "/package.AppImage")) > before, 120, 0.01)
                started = time.monotonic()
                prompt = harness.wait_until(
                    lambda: harness.find_windows([shell.proc.pid], title="Update ready", visible=True), 300, 0.02)
                took = time.monotonic() - started
                if not prompt:
                    sys.exit("no prompt: %s" % shell.stderr_lines())
                return vm_hwm_kib(shell.proc.pid), took

        idle, _ = run({"/desktop/latest.json": {"status": 204}})
        print(f"idle shell: VmHWM {idle / 1024:.1f} MiB")
        for name, extra in [("with Content-Length", {}), ("without Content-Length", {"no_length": True})]:
            peak, took = run({"/desktop/latest.json": {"body": json.dumps(manifest)},
                              "/package.AppImage": {"body_file": package, **extra}})
            above = (peak - idle) / 1024
            target = size / MIB + 32
            print(f"update of {size / 1e6:.0f} MB ({name}): VmHWM {peak / 1024:.1f} MiB, {above:.1f} MiB above idle "
                  f"(target at most {target:.1f}: {'met' if above <= target else 'NOT met'}); "
                  f"package request to prompt {took:.2f} s")


if __name__ == "__main__":
    main()
