#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws the window icon: a dark grey (60, 59, 60) eight-armed star with a hollow ring
at its centre on a transparent ground, and writes it as an RGBA PNG.

    python3 draw_icon.py [size] > 32x32.png

Coverage is found by 8x8 supersampling of the shape, so edges are anti-aliased.
"""
import math
import struct
import sys
import zlib

COLOUR = (60, 59, 60)


def inside(x, y, size):
    """True when point (x, y), in pixels from the top-left corner, is on the artwork."""
    c = size / 2.0
    dx, dy = x - c, y - c
    r = math.hypot(dx, dy) / (size / 2.0)  # 0 at the centre, 1 at the edge midpoints
    if r > 0.97:
        return False
    # Hollow ring at the centre: a band between radii 0.20 and 0.34, empty inside.
    if r < 0.20:
        return False
    if r <= 0.34:
        return True
    # Eight arms: each a tapering spike whose half-width shrinks with the radius.
    a = math.atan2(dy, dx)
    sector = math.pi / 4
    off = abs(((a + sector / 2) % sector) - sector / 2)  # angle from the nearest arm axis
    half_width = 0.30 * (0.97 - r) / (0.97 - 0.34)       # in radians, 0 at the tip
    # Long arms on the axes, shorter ones on the diagonals.
    arm = round(a / sector) % 8
    if arm % 2 == 1 and r > 0.78:
        return False
    return off < half_width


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


if __name__ == "__main__":
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 32
    sys.stdout.buffer.write(png(size, draw(size)))
