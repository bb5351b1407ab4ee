#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What registering the image with the desktop costs a start of the AppImage runtime.

Two images of one small AppDir (the packaged desktop entry and icons, a program that ends
at once), one headed by the runtime built here (build/packaging/corvellan-appimage-runtime),
one by `--before`, a runtime built without the registration. Each round starts one after the
other (the first two in alternating order) the image without registration, the image whose entry is
already in place (nothing to write: the check alone), and the image after its entry was
removed (a first start: entry, icons, update-desktop-database and xdg-mime, where
installed). Time from exec to exit, seen from here, and the CPU time of the process and
of what it waited for (not the FUSE server's); medians over the rounds. Mounted with
FUSE when /dev/fuse is usable (as users run it), else (or with --extract) from the
extracted copy.

    python3 bench/appimage/desktop_cost.py --before OLD-RUNTIME [--runs 200] [--extract]

OLD-RUNTIME: build/packaging/corvellan-appimage-runtime of a build of a commit before the
registration (target corvellan_appimage_runtime alone is enough).
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
ID = "org.corvellan.desktop"


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def pack(runtime, squashfs, image):
    with open(image, "wb") as out:
        for part in (runtime, squashfs):
            with open(part, "rb") as f:
                out.write(f.read())
    os.chmod(image, 0o755)
    return image


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="a runtime without the registration")
    parser.add_argument("--after", default=os.path.join(SOURCE_DIR, "build", "packaging", "corvellan-appimage-runtime"))
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--extract", action="store_true", help="run from the extracted copy, not a FUSE mount")
    args = parser.parse_args()

    tmp = tempfile.mkdtemp(prefix="corvellan-desktop-cost-")
    try:
        appdir = os.path.join(tmp, "AppDir")
        # A program that ends at once: the runtime's part of the start is what is timed.
        write(os.path.join(appdir, "usr", "bin", "corvellan-core"), "#!/bin/sh\nexit 0\n", 0o755)
        os.symlink("usr/bin/corvellan-core", os.path.join(appdir, "AppRun"))
        with open(os.path.join(SOURCE_DIR, "data", ID + ".desktop")) as f:
            write(os.path.join(appdir, "usr", "share", "applications", ID + ".desktop"),
                  f.read().replace("@CORVELLAN_EXEC@", "corvellan-core"))
        icons = os.path.join(SOURCE_DIR, "build", "src", "config", "icons")
        for size in ("32x32", "48x48", "128x128", "256x256"):
            source = os.path.join(icons, size + ".png")
            target = os.path.join(appdir, "usr", "share", "icons", "hicolor", size, "apps", ID + ".png")
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if os.path.exists(source):
                shutil.copy(source, target)
            else:
                write(target, "icon\n")
        squashfs = os.path.join(tmp, "fs")
        subprocess.run(["mksquashfs", appdir, squashfs, "-comp", "zstd", "-all-root", "-no-xattrs", "-noappend",
                        "-quiet", "-no-progress"], check=True, stdout=subprocess.DEVNULL)
        before = pack(args.before, squashfs, os.path.join(tmp, "before.AppImage"))
        after = pack(args.after, squashfs, os.path.join(tmp, "after.AppImage"))
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "XDG_DATA_DIRS": os.path.join(tmp, "system")}
        if args.extract:
            env["APPIMAGE_EXTRACT_AND_RUN"] = "1"
        entry = os.path.join(home, ".local", "share", "applications", ID + "-appimage.desktop")

        def start(image):
            cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
            began = time.perf_counter()
            result = subprocess.run([image], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            took = (time.perf_counter() - began) * 1000
            after_cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
            if result.returncode != 0 or result.stderr:
                sys.exit(f"{image}: status {result.returncode}: {result.stderr.decode()}")
            used = (after_cpu.ru_utime + after_cpu.ru_stime - cpu.ru_utime - cpu.ru_stime) * 1000
            return took, used

        for image in (before, after):  # warm the page cache and the extracted copies
            start(image)
        times = {"without registration": [], "registered: check only": [], "first start: writes": []}
        for run in range(args.runs):
            steps = [("without registration", before), ("registered: check only", after),
                     ("first start: writes", after)]
            if run % 2:
                steps = steps[1:2] + steps[:1] + steps[2:]
            for name, image in steps:
                if name.startswith("first"):
                    os.remove(entry)
                times[name].append(start(image))
                if name.startswith("registered"):
                    assert os.path.exists(entry)
        mode = "extracted copy" if args.extract else "FUSE mount (else extracted copy)"
        print(f"{args.runs} rounds, {mode}; ms")
        for what, index in (("from exec to exit", 0), ("CPU time", 1)):
            base = statistics.median(t[index] for t in times["without registration"])
            print(f"  {what}:")
            for name, values in times.items():
                values = [t[index] for t in values]
                median = statistics.median(values)
                q = statistics.quantiles(values, n=4)
                print(f"    {name:24} median {median:7.2f}  quartiles {q[0]:7.2f} {q[2]:7.2f}"
                      f"  vs without {median - base:+7.2f}")
            pairs = [a[index] - b[index]
                     for a, b in zip(times["registered: check only"], times["without registration"])]
            print(f"    check only, pair by pair: median {statistics.median(pairs):+.3f}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
