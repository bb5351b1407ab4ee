# SPDX-License-Identifier: MIT
"""The packaging step writes the bundle type into a finished (optimised, linked)
executable, and the executable reads it back; an unpatched build reads as unknown."""
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE_DIR = os.environ["CORVELLAN_SOURCE_DIR"]
PROBE = os.path.join(os.environ["CORVELLAN_BINARY_DIR"], "tests", "config", "config_bundle_type_probe")
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "package-bundle-type")


def read_type(path):
    return subprocess.run([path], capture_output=True, text=True, check=True).stdout.strip()


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "probe")
        shutil.copy2(PROBE, copy)
        if read_type(copy) != "unknown":
            failures.append("unpatched build: " + read_type(copy))
        for code, name in [("DEB", "deb"), ("RPM", "rpm"), ("APP", "appimage"), ("MSI", "msi"), ("NSS", "nsis")]:
            subprocess.run([sys.executable, SCRIPT, copy, code], check=True)
            if read_type(copy) != name:
                failures.append(f"{code}: read back as {read_type(copy)}")
        # Codes outside the list are refused and leave the file as it was.
        before = open(copy, "rb").read()
        bad = subprocess.run([sys.executable, SCRIPT, copy, "ZIP"], capture_output=True)
        if bad.returncode == 0 or open(copy, "rb").read() != before:
            failures.append("ZIP was accepted")
        # A file without the marker, or with it twice, is refused.
        plain = os.path.join(tmp, "plain")
        with open(plain, "wb") as f:
            f.write(b"\x7fELF no marker here")
        if subprocess.run([sys.executable, SCRIPT, plain, "APP"], capture_output=True).returncode == 0:
            failures.append("a file without the marker was accepted")
        twice = os.path.join(tmp, "twice")
        with open(twice, "wb") as f:
            f.write(before + before)
        if subprocess.run([sys.executable, SCRIPT, twice, "APP"], capture_output=True).returncode == 0:
            failures.append("a file with two markers was accepted")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
