# SPDX-License-Identifier: MIT
"""The runtime registers the image with the user's desktop as it starts it: small images
packed here as the packaging packs them, holding the packaged desktop entry and icons and
a program that says where it runs. The desktop's tools are fakes first on PATH that
record their arguments and descriptors. A start writes the entry and the icons, refreshes
the MIME cache and sets the default handler; a later start writes nothing; a moved or
renamed image rewrites the entry, which the desktop then starts (`gio launch`); an opt-out
or an image on a read-only medium writes nothing; links in the data folder are never
written through; a tool that hangs is ended, and a failure is one line that never stops
the start."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import IDENTIFIER, SOURCE_DIR
from runtime_test import RUNTIME, pack, write

ENTRY = IDENTIFIER + "-appimage.desktop"
SCHEME = "x-scheme-handler/corvellan"
OPT_OUT = "CORVELLAN_NO_DESKTOP_INTEGRATION"
RUNTIME_LINE = "corvellan-appimage: "
# The image's program: where it runs, its name, its children (the runtime's tools must be
# reaped before the program takes its place; read with builtins, which start no child)
# and its arguments; into the file $RECORD when set.
PROGRAM = """#!/bin/sh
read -r name < /proc/$$/comm
read -r children < /proc/$$/task/$$/children
say() { printf '%s\\n' "$APPDIR" "$name" "children:$children" "$@"; }
if [ -n "$RECORD" ]; then say "$@" > "$RECORD.part" && /bin/mv "$RECORD.part" "$RECORD"; else say "$@"; fi
"""
# A fake tool: records its arguments (NUL-separated), its open descriptors but the one
# the shell reads it from, where its standard streams lead and its session, then runs TAIL.
TOOL = """#!/bin/sh
out='{out}'
for a in "$@"; do printf '%s\\0' "$a"; done > "$out.args"
open=''; n=0; while [ $n -lt 64 ]; do
  if [ -e /proc/$$/fd/$n ] && ! [ /proc/$$/fd/$n -ef "$0" ]; then open="$open$n "; fi; n=$((n+1)); done
echo "$open" > "$out.open"
printf '%s\\n' "$(readlink /proc/$$/fd/0)" "$(readlink /proc/$$/fd/1)" "$(readlink /proc/$$/fd/2)" > "$out.streams"
set -- $(cut -d' ' -f6 /proc/$$/stat); echo "$1 $$" > "$out.session"
{tail}
"""


def packaged_entry():
    """The entry as the image holds it: the installed template, the program named alone."""
    with open(os.path.join(SOURCE_DIR, "data", IDENTIFIER + ".desktop")) as f:
        return f.read().replace("@CORVELLAN_EXEC@", "corvellan-core")


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def key(entry_text, name):
    """The value of `name` in the [Desktop Entry] group."""
    for line in entry_text.splitlines():
        if line.startswith(name + "="):
            return line[len(name) + 1:]
    return None


class Desktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(RUNTIME) or shutil.which("mksquashfs") is None:
            raise unittest.SkipTest("needs the built runtime (target corvellan_appimage_runtime) and mksquashfs")
        cls.tmp = tempfile.mkdtemp(prefix="corvellan-desktop-")
        os.chmod(cls.tmp, 0o755)
        appdir = os.path.join(cls.tmp, "AppDir")
        write(os.path.join(appdir, "usr", "bin", "corvellan-core"), PROGRAM, 0o755)
        os.symlink("usr/bin/corvellan-core", os.path.join(appdir, "AppRun"))
        write(os.path.join(appdir, "usr", "share", "applications", IDENTIFIER + ".desktop"), packaged_entry())
        cls.icons = {"256x256": ".png", "48x48": ".png", "scalable": ".svg"}
        for size, extension in cls.icons.items():
            write(os.path.join(appdir, "usr", "share", "icons", "hicolor", size, "apps", IDENTIFIER + extension),
                  f"icon {size}\n")
        cls.built = pack(appdir, os.path.join(cls.tmp, "built.AppImage"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.tmp)
        self.home = os.path.join(self.dir, "home")
        self.data = os.path.join(self.home, ".local", "share")
        self.config = os.path.join(self.home, ".config")
        self.system = os.path.join(self.dir, "system")  # XDG_DATA_DIRS: where a package installs
        self.bin = os.path.join(self.dir, "bin")
        self.records = os.path.join(self.dir, "records")
        for folder in (self.home, self.system, self.bin, self.records):
            os.makedirs(folder)
        self.tool("update-desktop-database")
        self.tool("xdg-mime")
        self.image = os.path.join(self.dir, "Apps", "corvellan.AppImage")
        os.makedirs(os.path.dirname(self.image))
        shutil.copy2(self.built, self.image)

    def tool(self, name, tail="exit 0"):
        write(os.path.join(self.bin, name), TOOL.format(out=os.path.join(self.records, name), tail=tail), 0o755)

    def recorded(self, name, what="args"):
        path = os.path.join(self.records, f"{name}.{what}")
        if not os.path.exists(path):
            return None
        text = read(path)
        return text.split("\0")[:-1] if what == "args" else text

    def forget_tools(self):
        for name in os.listdir(self.records):
            os.remove(os.path.join(self.records, name))

    def environment(self, **extra):
        env = {"HOME": self.home, "XDG_CONFIG_HOME": self.config, "XDG_DATA_DIRS": self.system,
               "PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "APPIMAGE_EXTRACT_AND_RUN": "1"}
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def start(self, *args, image=None, command=None, **extra):
        """Runs the image to its end: (status, the program's lines, standard error lines)."""
        result = subprocess.run((command or []) + [image or self.image, *args], env=self.environment(**extra),
                                capture_output=True, text=True, timeout=60)
        return result.returncode, result.stdout.splitlines(), result.stderr.splitlines()

    def entry_path(self):
        return os.path.join(self.data, "applications", ENTRY)

    def written(self):
        """Every file below the data and config folders: path -> (inode, mtime_ns)."""
        files = {}
        for root in (self.data, self.config):
            for folder, _, names in os.walk(root):
                for name in names:
                    st = os.lstat(os.path.join(folder, name))
                    files[os.path.relpath(os.path.join(folder, name), self.home)] = (st.st_ino, st.st_mtime_ns)
        return files

    def assert_started(self, result, args=()):
        code, lines, err = result
        self.assertEqual(code, 0, err)
        self.assertEqual(lines[1:], ["corvellan-core", "children:", *args], lines)
        return lines[0]

    def test_first_start_registers_and_a_later_start_writes_nothing(self):
        result = self.start("--x")
        self.assert_started(result, ["--x"])
        self.assertEqual(result[2], [])
        entry = read(self.entry_path())
        self.assertEqual(key(entry, "Exec"), self.image + " %u")
        self.assertEqual(key(entry, "TryExec"), self.image)
        self.assertEqual(key(entry, "MimeType"), SCHEME + ";")
        self.assertEqual(key(entry, "StartupNotify"), "true")
        self.assertEqual(key(entry, "StartupWMClass"), IDENTIFIER)
        self.assertEqual(key(entry, "Icon"), IDENTIFIER)
        self.assertEqual(key(entry, "Terminal"), "false")
        self.assertEqual(os.stat(self.entry_path()).st_mode & 0o777, 0o644)
        if shutil.which("desktop-file-validate"):
            result = subprocess.run(["desktop-file-validate", self.entry_path()], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for size, extension in self.icons.items():
            icon = os.path.join(self.data, "icons", "hicolor", size, "apps", IDENTIFIER + extension)
            self.assertEqual(read(icon), f"icon {size}\n")
        # No temporary file left beside them.
        self.assertEqual(os.listdir(os.path.dirname(self.entry_path())), [ENTRY])
        # The desktop's tools: arguments, the null device as their streams and nothing
        # else open, a session of their own.
        self.assertEqual(self.recorded("update-desktop-database"), [os.path.join(self.data, "applications")])
        self.assertEqual(self.recorded("xdg-mime"), ["default", ENTRY, SCHEME])
        for name in ("update-desktop-database", "xdg-mime"):
            self.assertEqual(self.recorded(name, "open").split(), ["0", "1", "2"])
            self.assertEqual(self.recorded(name, "streams").split(), ["/dev/null"] * 3)
            sid, pid = self.recorded(name, "session").split()
            self.assertEqual(sid, pid)

        before = self.written()
        self.forget_tools()
        result = self.start("--y")
        self.assert_started(result, ["--y"])
        self.assertEqual(result[2], [])
        self.assertEqual(self.written(), before)
        self.assertEqual(os.listdir(self.records), [])

    def test_a_moved_or_renamed_image_rewrites_the_entry_which_then_starts_it(self):
        self.assert_started(self.start())
        first = self.entry_path()
        if shutil.which("gio") is None:
            self.skipTest("gio is not installed")
        # Renamed into a folder whose name holds what the Exec key quotes and escapes.
        moved = os.path.join(self.dir, "Mes applis é", "it's \"q\" $HOME `x` a\\b;#(1)", "Corvellan Core.AppImage")
        os.makedirs(os.path.dirname(moved))
        os.rename(self.image, moved)
        self.forget_tools()
        self.assert_started(self.start(image=moved))
        entry = read(first)
        self.assertEqual(key(entry, "TryExec"), moved.replace("\\", "\\\\"))
        self.assertEqual(self.recorded("xdg-mime"), ["default", ENTRY, SCHEME])
        if shutil.which("desktop-file-validate"):
            result = subprocess.run(["desktop-file-validate", first], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # A desktop starting the entry for a link starts the moved image with the link.
        link = "corvellan://auth?u=https%3A%2F%2Fdesk.example%2Fsignin"
        record = os.path.join(self.dir, "launched")
        result = subprocess.run(["gio", "launch", first, link], capture_output=True, text=True, timeout=60,
                                env=self.environment(RECORD=record))
        self.assertEqual(result.returncode, 0, result.stderr)
        deadline = time.monotonic() + 60
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.05)
        lines = read(record).splitlines()
        self.assertEqual(lines[1:], ["corvellan-core", "children:", link])

    def test_opted_out_or_on_a_read_only_medium_nothing_is_written(self):
        cases = [("opted out", {OPT_OUT: "1"}, None)]
        if os.geteuid() == 0 and shutil.which("unshare"):
            # The image's folder mounted read-only, in a mount namespace of the image's own.
            folder = os.path.dirname(self.image)
            script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'
            cases.append(("read-only medium", {}, ["unshare", "-m", "sh", "-c", script, "sh", folder]))
        else:
            print("skipped the read-only medium: a read-only mount needs root and unshare")
        for name, extra, command in cases:
            with self.subTest(name):
                shutil.rmtree(self.home)
                os.makedirs(self.home)
                result = self.start("--x", command=command, **extra)
                self.assert_started(result, ["--x"])
                self.assertEqual(result[2], [])
                self.assertEqual(self.written(), {})
                self.assertEqual(os.listdir(self.records), [])
        # An entry for another place stays as it is too.
        self.assert_started(self.start())
        moved = os.path.join(self.dir, "moved.AppImage")
        shutil.copy2(self.image, moved)
        before = self.written()
        self.assert_started(self.start(image=moved, **{OPT_OUT: "yes"}))
        self.assertEqual(self.written(), before)
        # "0" or empty: not opted out.
        self.assert_started(self.start(image=moved, **{OPT_OUT: "0"}))
        self.assertEqual(key(read(self.entry_path()), "TryExec"), moved)

    def test_an_installed_copy_keeps_the_scheme(self):
        installed = os.path.join(self.system, "applications", IDENTIFIER + ".desktop")
        cases = [
            ("installed copy handles it", packaged_entry(), False),
            ("installed copy hidden", packaged_entry() + "Hidden=true\n", True),
            ("installed copy without the scheme", packaged_entry().replace(SCHEME + ";", ""), True),
            ("no installed copy", None, True),
        ]
        for name, text, sets_default in cases:
            with self.subTest(name):
                shutil.rmtree(self.home)
                os.makedirs(self.home)
                self.forget_tools()
                if text is None:
                    os.remove(installed)
                else:
                    write(installed, text)
                self.assert_started(self.start())
                self.assertTrue(os.path.exists(self.entry_path()))
                self.assertIsNotNone(self.recorded("update-desktop-database"))
                self.assertEqual(self.recorded("xdg-mime"), ["default", ENTRY, SCHEME] if sets_default else None)

    def test_links_in_the_data_folder_are_not_written_through(self):
        """The entry's name a link to a file of the user's: replaced, the file untouched.
        The applications folder a link of another user (to a folder of the user's): refused
        with one line, nothing written there, and the program starts all the same."""
        outside = os.path.join(self.dir, "outside")
        write(os.path.join(outside, "mine.desktop"), "mine\n")
        os.makedirs(os.path.join(self.data, "applications"))
        os.symlink(os.path.join(outside, "mine.desktop"), self.entry_path())
        self.assert_started(self.start())
        self.assertFalse(os.path.islink(self.entry_path()))
        self.assertEqual(read(os.path.join(outside, "mine.desktop")), "mine\n")
        self.assertEqual(key(read(self.entry_path()), "TryExec"), self.image)

        if os.geteuid() != 0:
            self.skipTest("a link of another user needs root")
        shutil.rmtree(os.path.join(self.data, "applications"))
        os.symlink(outside, os.path.join(self.data, "applications"))
        os.lchown(os.path.join(self.data, "applications"), 65534, 65534)
        self.forget_tools()
        code, lines, err = self.start("--x")
        self.assert_started((code, lines, err), ["--x"])
        self.assertEqual(len(err), 1, err)
        self.assertTrue(err[0].startswith(RUNTIME_LINE + "cannot register the image with the desktop: "), err)
        self.assertIn("applications is a link of another user", err[0])
        self.assertIn(OPT_OUT + "=1", err[0])
        self.assertEqual(sorted(os.listdir(outside)), ["mine.desktop"])
        self.assertEqual(os.listdir(self.records), [])

    def test_without_the_tools_and_with_one_that_hangs(self):
        os.remove(os.path.join(self.bin, "update-desktop-database"))
        os.remove(os.path.join(self.bin, "xdg-mime"))
        result = self.start(PATH=self.bin)
        self.assert_started(result)
        self.assertEqual(result[2], [])
        self.assertTrue(os.path.exists(self.entry_path()))

        # xdg-mime starts a child of its own and waits: both are ended after 5 s, the
        # start goes on with one line.
        os.remove(self.entry_path())
        self.tool("xdg-mime", tail="sleep 300 & echo $! > '%s'; wait" % os.path.join(self.records, "sleep"))
        code, lines, err = self.start()
        self.assert_started((code, lines, err))
        self.assertEqual(len(err), 1, err)
        self.assertIn("xdg-mime took longer than 5 s", err[0])
        sleeper = read(os.path.join(self.records, "sleep")).strip()
        sid = self.recorded("xdg-mime", "session").split()[0]
        # Gone, or a zombie waiting for whoever reaps orphans here.
        try:
            state = read(f"/proc/{sleeper}/stat").rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            state = "Z"
        self.assertEqual(state, "Z", f"the tool's child {sleeper} (session {sid}) still runs")


if __name__ == "__main__":
    unittest.main(verbosity=2)
