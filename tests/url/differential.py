#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Differential test: a generated corpus of URL inputs (the web-platform-tests inputs,
typical URLs of the shell, and random mutations of both) goes through
build/corvellan-url and through Node's URL class; every disagreement is reported.

Node 20 predates parts of the current URL Standard. Disagreements that are exactly one
of those known points are counted by class and do not fail the test:
  path-caret          "^" in a path: percent-encoded now, kept by Node 20
  opaque-path-space   a space ending an opaque path before "?" or "#": "%20" now
  ascii-xn-fallback   an all-ASCII host with an "xn--" label that is not valid
                      Punycode (or decodes to something UTS #46 refuses): accepted
                      and lower-cased now, refused by Node 20
and four points where Node 20 departs from every version of the Standard (see
classify()). Any other disagreement fails the test. Usage: differential.py [--count N] [--seed S]
[--show N]."""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import unicodedata

SKIP = 77
FIELDS = ["href", "protocol", "username", "password", "host", "hostname", "port", "pathname", "search", "hash"]

NODE_RUNNER = r"""
const rl = require('readline').createInterface({input: process.stdin});
const out = [];
rl.on('line', (line) => {
  const q = JSON.parse(line);
  let a;
  try {
    const u = new URL(q.input, q.base === null || q.base === undefined ? undefined : q.base);
    a = {};
    for (const f of %s) a[f] = u[f];
  } catch (e) {
    a = {failure: true};
  }
  out.push(JSON.stringify(a));
});
rl.on('close', () => process.stdout.write(out.join('\n') + '\n'));
""" % json.dumps(FIELDS)

TYPICAL = [
    "https://app.corvellan.org/desktop",
    "https://app.corvellan.org:443/desktop?tab=inbox#top",
    "https://APP.Corvellan.org:8443/Desktop/",
    "http://app.corvellan.org/auth/signin?next=%2Fdesktop",
    "https://user:pass@app.corvellan.org/auth/callback?code=abc&state=xyz",
    "https://accounts.example.com/o/oauth2/v2/auth?client_id=1&redirect_uri=https%3A%2F%2Fapp.corvellan.org%2Fcb",
    "corvellan://open?u=https%3A%2F%2Fexample.com%2Fpath%3Fq%3D1",
    "corvellan://auth?u=https%3A%2F%2Fapp.corvellan.org%2Fauth%2Fsignin",
    "corvellan://open?u=mailto%3Asomeone%40example.com",
    "mailto:someone@example.com?subject=Hello%20there&body=Hi",
    "mailto:Someone <someone@example.com>",
    "tel:+1-555-010-0000",
    "sms:+15550100000?body=hello world",
    "https://bücher.example/straße?q=ß#ü",
    "https://例え.テスト/パス",
    "https://xn--bcher-kva.example/",
    "http://192.168.0.1:8080/admin",
    "http://0x7f.0.0.1/",
    "http://[2001:db8::1]:8080/index.html",
    "http://[::ffff:10.0.0.1]/",
    "file:///home/user/Documents/file.txt",
    "file:///C:/Users/x/../y",
    "file://server/share/file",
    "data:text/html;charset=utf-8,<p>hi</p>",
    "javascript:alert(1)",
    "blob:https://app.corvellan.org/550e8400-e29b-41d4-a716-446655440000",
    "ws://app.corvellan.org/socket",
    "wss://app.corvellan.org:443/socket",
    "ftp://ftp.example.org:21/pub/file",
    "about:blank",
    "https://app.corvellan.org/a/./b/../c/%2e%2E/d",
    "https://app.corvellan.org/search?q=a+b&lang=en&x=%zz",
    "  https://app.corvellan.org/\t\ndesktop  ",
]

BASES = [None, "https://app.corvellan.org/a/b?c#d", "file:///C:/dir/file", "corvellan://open/x/y",
         "mailto:x@example.com", "http://[::1]:81/p", "data:text/plain,x"]

ALPHABET = (list("/\\?#@:.%[]^`{}|<>\"' +-_~!$&()*,;=") + ["\t", "\n", "\x00", "\x7f", "\x1f"] +
            list("aZ09") + ["é", "ß", "ẞ", "ı", "。", "．", "Ａ", "\u200d", "\u00ad", "\ufffd", "ﬃ", "😀",
                            "ا", "\u0300", "%2e", "%2E%2e", "..", "xn--", "xn--zca", "XN--a", "0x", "::",
                            ":8080", ":0443", "[::1]", "@", "//", "\\\\", "C:", "c|", "%41", "%00", "%25",
                            "localhost", "255", "0"])


def mutate(text, rng):
    for _ in range(rng.randint(1, 3)):
        op = rng.random()
        pos = rng.randint(0, len(text))
        if op < 0.45:
            text = text[:pos] + rng.choice(ALPHABET) + text[pos:]
        elif op < 0.65 and text:
            end = min(len(text), pos + rng.randint(1, 4))
            text = text[:pos] + text[end:]
        elif op < 0.8 and text:
            end = min(len(text), pos + rng.randint(1, 4))
            text = text[:pos] + rng.choice(ALPHABET) + text[end:]
        elif op < 0.9:
            text = text.swapcase() if rng.random() < 0.3 else text[:pos] + text[pos:].upper()
        elif text:
            start = rng.randint(0, len(text) - 1)
            text = text[:pos] + text[start:start + rng.randint(1, 6)] + text[pos:]
    return text


def valid_text(text):
    return not any(0xD800 <= ord(c) <= 0xDFFF for c in text)


def build_corpus(wpt_rows, count, seed):
    rng = random.Random(seed)
    corpus = [(r["input"], r.get("base")) for r in wpt_rows]
    corpus += [(t, None) for t in TYPICAL]
    seeds = list(corpus)
    while len(corpus) < len(seeds) + count:
        text, base = rng.choice(seeds)
        text = mutate(text, rng)
        if rng.random() < 0.3:
            base = rng.choice(BASES)
        corpus.append((text, base))
    return [(t, b) for t, b in corpus if valid_text(t) and (b is None or valid_text(b))]


def run(command, corpus):
    lines = "".join(json.dumps({"input": t, "base": b}) + "\n" for t, b in corpus)
    done = subprocess.run(command, input=lines.encode("utf-8"), capture_output=True, check=True, timeout=300)
    return [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]


def same(ours, node):
    if "failure" in ours or "failure" in node:
        return "failure" in ours and "failure" in node
    return all(ours[f] == node[f] for f in FIELDS)


def split_href(answer):
    """(text before the path, text after the path) of an answer's href, or None."""
    href, proto = answer["href"], answer["protocol"]
    if answer["host"] or href.startswith(proto + "//"):
        userinfo = answer["username"] + (":" + answer["password"] if answer["password"] else "")
        prefix = proto + "//" + (userinfo + "@" if userinfo else "") + answer["host"]
    elif href.startswith(proto + "/.") and answer["pathname"].startswith("//"):
        prefix = proto + "/."
    else:
        prefix = proto
    if not href.startswith(prefix + answer["pathname"]):
        return None
    return prefix, href[len(prefix) + len(answer["pathname"]):]


def path_only_difference(ours, node):
    """True when the two answers differ in their path alone."""
    if any(ours[f] != node[f] for f in FIELDS if f not in ("href", "pathname")):
        return False
    split_ours, split_node = split_href(ours), split_href(node)
    return split_ours is not None and split_ours == split_node


def remove_dot_segments(path):
    """The URL Standard's path state for a special URL's serialised path."""
    single = {".", "%2e"}
    double = {"..", ".%2e", "%2e.", "%2e%2e"}
    out = []
    segments = path.split("/")[1:]
    for i, segment in enumerate(segments):
        last = i == len(segments) - 1
        if segment.lower() in double:
            if out:
                out.pop()
            if last:
                out.append("")
        elif segment.lower() in single:
            if last:
                out.append("")
        else:
            out.append(segment)
    return "/" + "/".join(out) if out else ""


def opaque_base(base):
    if base is None:
        return False
    scheme, colon, rest = base.partition(":")
    return bool(colon) and not rest.startswith("/") and scheme.isascii()


def classify(text, base, ours, node):
    """The known Node 20 point that explains the disagreement, or None.

    Node 20 predates the current Standard on three points (path-caret, opaque-path-space,
    ascii-xn-fallback). It also departs from the Standard, in every version of it, on
    four more: it resolves some inputs holding "#" against a base with an opaque path
    instead of failing (opaque-base-relative), it leaves some dot segments in paths or
    drops the last empty segment (dot-segments), it takes a first file path segment that
    merely starts with a drive letter ("C:x") for a drive letter that ".." cannot remove
    (file-drive-prefix), and it accepts hosts that break the Bidi rule of UTS #46's
    CheckBidi (bidi-rule)."""
    ok_ours = "failure" not in ours
    ok_node = "failure" not in node
    if ok_ours and ok_node and path_only_difference(ours, node):
        path_ours, path_node = ours["pathname"], node["pathname"]
        if path_ours.replace("%5E", "^") == path_node.replace("%5E", "^"):
            return "path-caret"
        path_ours, path_node = path_ours.replace("%5E", "^"), path_node.replace("%5E", "^")
        if not ours["hostname"] and path_ours.endswith("%20") and path_ours[:-3] + " " == path_node:
            return "opaque-path-space"
        dots = "." in text or "%2e" in text.lower()
        if dots and (remove_dot_segments(path_node) == path_ours or (path_node == "" and path_ours == "/")):
            return "dot-segments"
        first = path_node.split("/")[1] if path_node.startswith("/") else ""
        if (ours["protocol"] == "file:" and ".." in text and len(first) > 2 and first[0].isascii() and
                first[0].isalpha() and first[1] in ":|" and not path_ours.startswith("/" + first)):
            return "file-drive-prefix"
    if ok_ours and not ok_node:
        host = ours["hostname"]
        if host.isascii() and any(label.startswith("xn--") for label in host.split(".")):
            return "ascii-xn-fallback"
    if ok_node and not ok_ours:
        if opaque_base(base) and not text.strip(" \t\n\r\x00\x1f").startswith("#") and "#" in text:
            return "opaque-base-relative"
        if "xn--" in node["hostname"] and any(unicodedata.bidirectional(c) in ("R", "AL", "AN") for c in text):
            return "bidi-rule"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=6000, help="mutated inputs to generate")
    parser.add_argument("--seed", type=int, default=20260715)
    parser.add_argument("--show", type=int, default=40, help="disagreements to print per class")
    args = parser.parse_args()

    node = shutil.which("node")
    if node is None:
        print("SKIP: node is not installed")
        return SKIP
    source = os.environ.get("CORVELLAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    binary = os.environ.get("CORVELLAN_BINARY_DIR", os.path.join(source, "build"))
    tool = os.path.join(binary, "corvellan-url")
    wpt = os.path.join(source, "..", "shared", "testdata", "url", "urltestdata.json")
    wpt_rows = []
    if os.path.exists(wpt):
        with open(wpt, encoding="utf-8") as f:
            wpt_rows = [r for r in json.load(f) if isinstance(r, dict)]
    else:
        print(f"note: {wpt} not available; the corpus starts from typical URLs only")

    corpus = build_corpus(wpt_rows, args.count, args.seed)
    ours_all = run([tool], corpus)
    node_all = run([node, "-e", NODE_RUNNER], corpus)
    if len(ours_all) != len(corpus) or len(node_all) != len(corpus):
        print(f"FAIL: {len(corpus)} inputs, {len(ours_all)} answers from the tool, {len(node_all)} from node")
        return 1

    classes = {}
    unexplained = []
    origin_faults = []
    for (text, base), ours, theirs in zip(corpus, ours_all, node_all):
        if "error" in ours:
            unexplained.append((text, base, ours, theirs))
            continue
        if "failure" not in ours:
            expected = ours["protocol"] + "//" + ours["host"] if ours["hostname"] else None
            if ours.get("origin_text") != expected:
                origin_faults.append((text, base, ours))
        if same(ours, theirs):
            continue
        kind = classify(text, base, ours, theirs)
        if kind is None:
            unexplained.append((text, base, ours, theirs))
        else:
            classes.setdefault(kind, []).append((text, base, ours, theirs))

    def show(items):
        for text, base, ours, theirs in items[:args.show]:
            print(f"  input {json.dumps(text, ensure_ascii=False)} base {json.dumps(base, ensure_ascii=False)}")
            print(f"    ours: {json.dumps(ours, ensure_ascii=False)}")
            print(f"    node: {json.dumps(theirs, ensure_ascii=False)}")

    agree = len(corpus) - len(unexplained) - sum(len(v) for v in classes.values())
    print(f"{len(corpus)} inputs: {agree} agree with node {subprocess.run([node, '--version'], capture_output=True, text=True).stdout.strip()}")
    for kind, items in sorted(classes.items()):
        print(f"known Node 20 difference {kind}: {len(items)}")
        show(items[:3])
    for text, base, ours in origin_faults:
        print(f"FAIL origin_text for {json.dumps(text)} base {json.dumps(base)}: {ours}")
    if unexplained:
        print(f"FAIL: {len(unexplained)} unexplained disagreements")
        show(unexplained)
    return 1 if unexplained or origin_faults else 0


if __name__ == "__main__":
    sys.exit(main())
