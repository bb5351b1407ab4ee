#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Build step: writes the type-2 AppImage magic ("AI" and 2) into bytes 8 to 10 of the
runtime's ELF identification (EI_ABIVERSION and the padding after it, which the kernel
ignores), once the linker has written the file.

    stamp_magic.py RUNTIME
"""
import sys


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(f"usage: {argv[0]} RUNTIME\n")
        return 2
    with open(argv[1], "r+b") as f:
        head = f.read(16)
        if head[:4] != b"\x7fELF" or head[4] != 2:
            sys.stderr.write(f"{argv[1]}: not a 64-bit ELF file\n")
            return 1
        if head[8:16] not in (bytes(8), b"AI\x02" + bytes(5)):
            sys.stderr.write(f"{argv[1]}: bytes 8 to 15 of the ELF identification are in use\n")
            return 1
        f.seek(8)
        f.write(b"AI\x02")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
