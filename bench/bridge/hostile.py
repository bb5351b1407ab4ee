#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a frame without the invoke key costs the shell, measured from outside:

- memory (RSS and PSS of the shell and of its web content processes) before and after
  600 requests with a wrong key and a body of 1 MiB each on the request scheme;
- CPU time of the shell process and lines on standard error for 100 000 messages that are
  not calls (`postMessage('x')`);
- CPU time of the shell process for one message of 16 MiB of '[' (no key).

    cmake --build build --target corvellan-core
    scripts/with-session python3 bench/bridge/hostile.py

The executable is taken from CORVELLAN_BINARY_DIR, else build/ (as the harness does).
Each figure waits until the shell has accounted for every drop on standard error (a line
of its own, or a count in a summary line), then a second for the memory to settle."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
import harness  # noqa: E402

SUMMARY = re.compile(r"dropped (\d+) more bridge calls and messages")
WRONG_KEY = "dropped a bridge call with a wrong invoke key"
NOT_A_CALL = "dropped a bridge message that is not a call"

WRONG_KEY_FRAME = """<!doctype html><script>
const body = new Uint8Array(1024 * 1024);
for (let i = 0; i < 600; i++) {
  fetch('ipc://localhost/plugin%3Aapp%7Cversion', {method: 'POST', body, headers: {'Corvellan-Invoke-Key':
      'f'.repeat(64), 'Corvellan-Callback': '1', 'Corvellan-Error': '2', 'Content-Type': 'application/octet-stream'}})
    .catch(() => {});
}
</script>"""
FLOOD_FRAME = """<!doctype html><script>
const handler = window.webkit.messageHandlers.ipc;
for (let i = 0; i < 100000; i++) handler.postMessage('x');
</script>"""
DEEP_FRAME = """<!doctype html><script>
window.webkit.messageHandlers.ipc.postMessage('['.repeat(16 * 1024 * 1024));
</script>"""


def accounted(lines, line):
    return lines.count(line) + sum(int(m.group(1)) for m in map(SUMMARY.fullmatch, lines) if m)


def memory_kib(pid):
    """RSS and PSS in KiB (smaps_rollup)."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        text = f.read()
    return tuple(int(re.search(rf"^{name}:\s+(\d+) kB", text, re.M).group(1)) for name in ("Rss", "Pss"))


def memory_text(shell):
    parts = []
    for name, pids in (("shell", [shell.proc.pid]), ("web", shell.web_process_pids())):
        rss = pss = 0
        for pid in pids:
            r, p = memory_kib(pid)
            rss, pss = rss + r, pss + p
        parts.append(f"{name} RSS {rss / 1024:6.0f} MiB PSS {pss / 1024:6.0f} MiB")
    return ", ".join(parts)


def run(frame, line, count, timeout=600):
    """Starts the shell on a desk page whose frame is `frame`; returns (shell, server) once
    the desk page is up, and a function that waits until `count` drops are accounted for."""
    server = harness.RecordingServer()
    server.route("/desk", "<!doctype html><iframe src='/frame-wait'></iframe>")
    server.route("/frame-wait", "<!doctype html><script>fetch('/go').then(() => location = '/frame')</script>")
    server.route("/frame", frame)
    go = []
    server.route("/go", lambda request: "go" if harness.wait_until(lambda: go, 60) else "no")
    shell = harness.Shell(desk_url=server.url("/desk"))
    if server.wait_for_request("/go", timeout=60) is None:
        sys.exit("the desk page never loaded: %s" % shell.stderr_lines())
    time.sleep(1)

    def start():
        go.append(True)

    def wait():
        done = harness.wait_until(lambda: accounted(shell.stderr_lines(), line) >= count, timeout, 0.1)
        if not done:
            sys.exit("only %d of %d drops accounted for" % (accounted(shell.stderr_lines(), line), count))
    return shell, server, start, wait


def main():
    shell, server, start, wait = run(WRONG_KEY_FRAME, WRONG_KEY, 600)
    with shell, server:
        before = memory_text(shell)
        start()
        wait()
        time.sleep(1)
        print("600 wrong-key requests of 1 MiB:  before: %s\n                                  after:  %s"
              % (before, memory_text(shell)))

    shell, server, start, wait = run(FLOOD_FRAME, NOT_A_CALL, 100000)
    with shell, server:
        cpu, lines = shell.cpu_seconds(), len(shell.stderr_lines())
        start()
        wait()
        print("100 000 non-call messages:        shell CPU %.2f s, %d lines on standard error"
              % (shell.cpu_seconds() - cpu, len(shell.stderr_lines()) - lines))

    shell, server, start, wait = run(DEEP_FRAME, NOT_A_CALL, 1)
    with shell, server:
        cpu = shell.cpu_seconds()
        start()
        wait()
        print("one 16 MiB message of '[':        shell CPU %.2f s, peak RSS of the shell %d MiB"
              % (shell.cpu_seconds() - cpu, peak_kib(shell.proc.pid) / 1024))


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))


if __name__ == "__main__":
    main()
