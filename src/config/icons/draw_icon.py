#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The one source of the application's artwork: a dark grey (60, 59, 60) eight-armed
star with a hollow ring at its centre on a transparent ground. Every icon the build
makes comes from the geometry below: the 32 x 32 window icon compiled into the shell,
and the icons installed in the desktop's icon theme.

    python3 draw_icon.py OUTDIR SIZE...   writes OUTDIR/<SIZE>x<SIZE>.png for each size
    python3 draw_icon.py OUTDIR svg       writes OUTDIR/icon.svg (the scalable icon)

PNGs are RGBA (colour not premultiplied, so every visible pixel is exactly the dark
grey); coverage is found by 8 x 8 supersampling of the shape, so edges are anti-aliased.
The SVG draws the same shape: the ring as a stroked circle, each arm as a polygon along
the same tapering edges, finely sampled.
"""
import math
import os
import struct
import sys
import zlib

COLOUR = (60, 59, 60)

# Radii as fractions of half the icon's side; the centre of the icon is radius 0.
RING_INNER = 0.20   # the hollow inside the ring
RING_OUTER = 0.34   # where the arms begin
TIP = 0.97          # the tips of the long arms, on the axes
SHORT_END = 0.78    # the long arms' length cut for the diagonal arms, along a circle
BASE_HALF_WIDTH = 0.30  # an arm's half-width in radians where it meets the ring
SECTOR = math.pi / 4


def half_width(r):
    """Half-width of an arm, in radians, at radius r: 0 at the tip."""
    return BASE_HALF_WIDTH * (TIP - r) / (TIP - RING_OUTER)


def inside(x, y, size):
    """True when point (x, y), in pixels from the top-left corner, is on the artwork."""
    c = size / 2.0
    dx, dy = x - c, y - c
    r = math.hypot(dx, dy) / c
    if r > TIP:
        return False
    # The hollow ring at the centre: a band between the two ring radii, empty inside.
    if r < RING_INNER:
        return False
    if r <= RING_OUTER:
        return True
    # Eight arms, each a tapering spike: long ones on the axes, shorter ones on the
    # diagonals.
    a = math.atan2(dy, dx)
    off = abs(((a + SECTOR / 2) % SECTOR) - SECTOR / 2)  # angle from the nearest arm axis
    arm = round(a / SECTOR) % 8
    if arm % 2 == 1 and r > SHORT_END:
        return False
    return off < half_width(r)


def draw(size):
    rows = []
    n = 8
    for py in range(size):
        row = bytearray()
        for px in range(size):
            hits = sum(inside(px + (i + 0.5) / n, py + (j + 0.5) / n, size)
                       for i in range(n) for j in range(n))
            alpha = round(255 * hits / (n * n))
            row += bytes(COLOUR + (alpha,)) if alpha else b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + r for r in rows)  # filter type 0 on every row
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def svg():
    """The same shape in a 2 x 2 view box centred on the origin (y pointing down, as in
    the PNG). An arm's polygon starts inside the ring band, so arm and ring overlap
    instead of meeting edge to edge, and the union is the shape `inside` describes."""
    steps = 32

    def point(r, angle):
        return f"{r * math.cos(angle):.4f},{r * math.sin(angle):.4f}"

    start = (RING_INNER + RING_OUTER) / 2
    paths = []
    for arm in range(8):
        axis = arm * SECTOR
        end = TIP if arm % 2 == 0 else SHORT_END
        radii = [start + (end - start) * i / steps for i in range(steps + 1)]
        left = [point(r, axis - half_width(r)) for r in radii]
        right = [point(r, axis + half_width(r)) for r in reversed(radii)]
        if arm % 2 == 0:
            # The long arms end in a point: both edges meet at the tip.
            d = "M" + " L".join(left + right[1:]) + " Z"
        else:
            # The diagonal arms end on the circle of radius SHORT_END.
            d = (f"M{' L'.join(left)} A{SHORT_END},{SHORT_END} 0 0 1 {right[0]}"
                 f" L{' L'.join(right[1:])} Z")
        paths.append(f'  <path d="{d}"/>')
    colour = "#%02x%02x%02x" % COLOUR
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="-1 -1 2 2">\n'
        f'<g fill="{colour}" stroke="none">\n'
        f'  <circle cx="0" cy="0" r="{start:.5f}" fill="none" stroke="{colour}"'
        f' stroke-width="{RING_OUTER - RING_INNER:.5f}"/>\n'
        + "\n".join(paths) + "\n</g>\n</svg>\n")


def write(path, data):
    # Written aside and renamed, so a build stopped half-way leaves no partial icon.
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def main(argv):
    if len(argv) < 3 or not all(a == "svg" or a.isdigit() for a in argv[2:]):
        sys.stderr.write(f"usage: {argv[0]} OUTDIR (SIZE|svg)...\n")
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    for what in argv[2:]:
        if what == "svg":
            write(os.path.join(out, "icon.svg"), svg().encode())
        else:
            size = int(what)
            write(os.path.join(out, f"{size}x{size}.png"), png(size, draw(size)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
