# SPDX-License-Identifier: MIT
"""The table of host libraries (src/host/libraries.cpp, printed by
build/tests/host/host_libraries_table) against what it describes:

- the libraries each packaged program needs, read with objdump from the ELF files the
  packages hold as built (build/packaging/debian_shlibdeps_files, which also names the
  program that links the libraries the update helper loads at run time), leaving out
  glibc's own, those the AppImage's runtime needs itself (it is running when it checks)
  and the packages' own libraries: each program's are exactly the table's rows for it;
- the README's table "What each package needs from the host": the AppImage row names,
  per family, exactly the packages of the libraries the line names first (those that
  come with no other), and every package the .rpm row names is one of the table's."""
import os
import re
import subprocess
import unittest

SOURCE_DIR = os.environ["CORVELLAN_SOURCE_DIR"]
BINARY_DIR = os.environ["CORVELLAN_BINARY_DIR"]
TABLE_TOOL = os.path.join(BINARY_DIR, "tests", "host", "host_libraries_table")
RUNTIME = os.path.join(BINARY_DIR, "packaging", "corvellan-appimage-runtime")
GLIBC_OWN = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "ld-linux-x86-64.so.2"}
# Which program each packaged file belongs to; the program that links the run-time
# loaded libraries (libcurl) stands for the update helper, which loads them.
PROGRAM_OF = {"corvellan-core": "shell", "libcorvellan-ui.so": "shell", "corvellan-update": "update-helper",
              "corvellan_runtime_loaded_needs": "update-helper", "corvellan-askpass": "password-helper"}
FAMILIES = ["Debian / Ubuntu", "Fedora", "openSUSE", "Arch"]
COLUMN = {"Debian / Ubuntu": "debian", "Fedora": "fedora", "openSUSE": "opensuse", "Arch": "arch"}


def table():
    out = subprocess.run([TABLE_TOOL], capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        soname, programs, comes_with, debian, debian_t64, fedora, opensuse, arch = line.split("\t")
        rows.append({"soname": soname, "programs": set(programs.split(",")), "comes_with": comes_with,
                     "debian": debian, "debian_t64": debian_t64, "fedora": fedora, "opensuse": opensuse,
                     "arch": arch})
    return rows


def objdump(path, field):
    out = subprocess.run(["objdump", "-p", path], capture_output=True, text=True, check=True).stdout
    return set(re.findall(rf"^\s+{field}\s+(\S+)$", out, re.M))


def readme_row(package):
    """The cells of the README's table of host needs for `package` ("AppImage", "`.rpm`"),
    by the header's column names."""
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("### What each package needs from the host"):]
    lines = [line for line in section.splitlines() if line.startswith("|")]
    header = [cell.strip() for cell in lines[0].strip("|").split("|")]
    for line in lines[2:]:
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if cells[0] == package:
            return dict(zip(header, cells))
    raise AssertionError(f"the README's table has no row {package}")


def first_code_span(cell):
    match = re.search(r"`([^`]*)`", cell)
    return match.group(1).split() if match else []


class Table(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.rows = table()

    def test_each_program_needs_exactly_its_rows(self):
        with open(os.path.join(BINARY_DIR, "packaging", "debian_shlibdeps_files")) as f:
            files = [line.strip() for line in f if line.strip()]
        self.assertEqual(sorted(PROGRAM_OF), sorted(os.path.basename(p) for p in files),
                         "a packaged file this test does not know")
        own = set().union(*(objdump(p, "SONAME") for p in files))
        left_out = GLIBC_OWN | objdump(RUNTIME, "NEEDED") | own
        needs = {}
        for path in files:
            needs.setdefault(PROGRAM_OF[os.path.basename(path)], set()).update(objdump(path, "NEEDED") - left_out)
        for program, sonames in needs.items():
            with self.subTest(program):
                self.assertEqual(sorted(sonames),
                                 sorted(r["soname"] for r in self.rows if program in r["programs"]))

    def test_readme_names_the_same_packages(self):
        leading = [r for r in self.rows if r["comes_with"] == "-"]
        appimage = readme_row("AppImage")
        for family in FAMILIES:
            with self.subTest(family):
                self.assertEqual(sorted(first_code_span(appimage[family])), sorted(r[COLUMN[family]] for r in leading))
        self.assertIn("t64", appimage["Debian / Ubuntu"])
        rpm = readme_row("`.rpm`")
        for family in ("Fedora", "openSUSE"):
            with self.subTest(f".rpm on {family}"):
                named = first_code_span(rpm[family])
                self.assertTrue(named)
                self.assertLessEqual(set(named), {r[COLUMN[family]] for r in self.rows})


if __name__ == "__main__":
    unittest.main()
