#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the web-platform-tests URL table (read in place) and the project's extra rows
through build/corvellan-url and checks every answer, origin_text included."""

import json
import os
import subprocess
import sys

SKIP = 77  # CTest's skip status for this test
FIELDS = ["href", "protocol", "username", "password", "host", "hostname", "port", "pathname", "search", "hash"]


def has_lone_surrogate(text):
    return any(0xD800 <= ord(c) <= 0xDFFF for c in text)


def load_rows(path):
    with open(path, encoding="utf-8") as f:
        return [r for r in json.load(f) if isinstance(r, dict)]


def main():
    source = os.environ["CORVELLAN_SOURCE_DIR"]
    tool = os.path.join(os.environ["CORVELLAN_BINARY_DIR"], "corvellan-url")
    wpt = os.path.join(source, "..", "shared", "testdata", "url", "urltestdata.json")
    if not os.path.exists(wpt):
        print(f"SKIP: URL test data not available at {wpt}")
        return SKIP
    rows = [("urltestdata", i, r) for i, r in enumerate(load_rows(wpt))]
    extra = os.path.join(source, "tests", "url", "extra_urltestdata.json")
    rows += [("extra", i, r) for i, r in enumerate(load_rows(extra))]
    skipped = [(t, i, r) for t, i, r in rows if has_lone_surrogate(r["input"] + (r.get("base") or ""))]
    rows = [row for row in rows if row not in skipped]

    lines = "".join(json.dumps({"input": r["input"], "base": r.get("base")}) + "\n" for _, _, r in rows)
    done = subprocess.run([tool], input=lines.encode("utf-8"), capture_output=True, check=True, timeout=120)
    answers = [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]
    if len(answers) != len(rows):
        print(f"FAIL: {len(rows)} requests, {len(answers)} answers")
        return 1

    failures = []
    for (table, index, row), answer in zip(rows, answers):
        where = f"{table}[{index}] {json.dumps(row['input'])} base {json.dumps(row.get('base'))}"
        if row.get("failure"):
            if answer != {"failure": True}:
                failures.append(f"{where}: expected failure, got {answer}")
            continue
        if "failure" in answer or "error" in answer:
            failures.append(f"{where}: expected success, got {answer}")
            continue
        for field in FIELDS:
            if field in row and answer.get(field) != row[field]:
                failures.append(f"{where}: {field} {json.dumps(answer.get(field))}, expected {json.dumps(row[field])}")
        # The shell's origin rule: scheme "://" host (with a non-default port), or null
        # when the host is empty or null.
        expected_origin = answer["protocol"] + "//" + answer["host"] if answer["hostname"] else None
        if answer.get("origin_text", "missing") != expected_origin:
            failures.append(f"{where}: origin_text {answer.get('origin_text')!r}, expected {expected_origin!r}")

    for line in failures:
        print("FAIL", line)
    print(f"{len(rows) - len(failures)}/{len(rows)} rows answered as the tables say; "
          f"{len(skipped)} skipped (lone UTF-16 surrogates cannot be sent as UTF-8)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
