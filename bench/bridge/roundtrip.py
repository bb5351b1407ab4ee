#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Round trip of one refused bridge call on each transport: the desk page (remote, so
`invoke('plugin:app|version')` is refused) times sequential calls with performance.now(),
once with the `ipc` request scheme and once with the scheme blocked by the page's
content security policy, so that every call goes through the script message handler.
Each sample is the mean of a batch of 50 calls; prints the median, mean and the 10th and
90th percentiles of the samples per transport.

    cmake --build build --target corvellan-core
    scripts/with-session python3 bench/bridge/roundtrip.py    # BATCHES=40 batches of 50 calls

The executable is taken from CORVELLAN_BINARY_DIR, else build/ (as the harness does)."""

import json
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
import harness  # noqa: E402

PAGE = """<!doctype html><html><head><title>desk</title></head><body><script>
(async function () {
  const B = window.__corvellanBridge;
  const call = async () => { try { await B.invoke('plugin:app|version'); } catch (e) {} };
  for (let i = 0; i < 20; i++) await call();  // warm up (and, with the policy, fall back)
  // The engine's clock is coarse (1 ms), so each sample is the mean over a batch.
  const batches = %d, size = 50, times = [];
  for (let b = 0; b < batches; b++) {
    const start = performance.now();
    for (let i = 0; i < size; i++) await call();
    times.push((performance.now() - start) / size);
  }
  await fetch('/times', {method: 'POST', body: JSON.stringify(times)});
})();
</script></body></html>"""


def report(transport, times_ms):
    deciles = statistics.quantiles(times_ms, n=10)
    print(f"refused invoke, {transport:28s} median {statistics.median(times_ms):6.3f} ms   "
          f"mean {statistics.mean(times_ms):6.3f} ms   p10 {deciles[0]:6.3f} ms   p90 {deciles[-1]:6.3f} ms   "
          f"({len(times_ms)} batches of 50)")


def main():
    batches = int(os.environ.get("BATCHES", "40"))
    for name, headers in (("request scheme (fetch)", {}),
                          ("message handler (fallback)", {"Content-Security-Policy": "connect-src 'self'"})):
        with harness.RecordingServer() as server:
            server.route("/desk", PAGE % batches, headers=headers)
            server.route("/times", "ok")
            with harness.Shell(desk_url=server.url("/desk")) as shell:
                req = server.wait_for_request("/times", timeout=300)
                if req is None:
                    sys.exit("no timings: %s" % shell.stderr_lines())
                report(name, json.loads(req.body))


if __name__ == "__main__":
    main()
