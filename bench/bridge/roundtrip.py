#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Round trip of one refused bridge call on each transport: the desk page (remote, so
`invoke('plugin:app|version')` is refused) times sequential calls with performance.now(),
once with the `ipc` request scheme and once with the scheme blocked by the page's
content security policy, so that every call goes through the script message handler.
Prints median, minimum and 90th percentile per transport.

Run inside scripts/with-session, with CORVELLAN_BINARY_DIR and CORVELLAN_SOURCE_DIR set
(the CMake target bench_bridge_roundtrip does both). CALLS sets the calls per transport."""

import json
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
import harness  # noqa: E402

PAGE = """<!doctype html><html><head><title>desk</title></head><body><script>
(async function () {
  const B = window.__corvellanBridge;
  const calls = %d, times = [];
  for (let i = 0; i < calls + 20; i++) {
    const start = performance.now();
    try { await B.invoke('plugin:app|version'); } catch (e) {}
    if (i >= 20) times.push(performance.now() - start);  // the first calls warm up (and fall back)
  }
  await fetch('/times', {method: 'POST', body: JSON.stringify(times)});
})();
</script></body></html>"""


def summary(name, values_ms):
    values_ms = sorted(values_ms)
    p90 = values_ms[min(len(values_ms) - 1, int(round(0.9 * (len(values_ms) - 1))))]
    print("%-36s median %6.3f ms   min %6.3f ms   p90 %6.3f ms   (n=%d)"
          % (name, statistics.median(values_ms), values_ms[0], p90, len(values_ms)))


def main():
    calls = int(os.environ.get("CALLS", "500"))
    for name, headers in (("request scheme (fetch)", {}),
                          ("message handler (fallback)", {"Content-Security-Policy": "connect-src 'self'"})):
        with harness.RecordingServer() as server:
            server.route("/desk", PAGE % calls, headers=headers)
            server.route("/times", "ok")
            with harness.Shell(desk_url=server.url("/desk")) as shell:
                req = server.wait_for_request("/times", timeout=300)
                if req is None:
                    sys.exit("no timings: %s" % shell.stderr_lines())
                summary("refused invoke, " + name, json.loads(req.body))


if __name__ == "__main__":
    main()
