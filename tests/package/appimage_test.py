# SPDX-License-Identifier: MIT
"""The AppImage made by cpack, run as a user runs it: from a path with spaces and
non-ASCII letters, under Xvfb, mounted with FUSE and, in a mount namespace where
/dev/fuse is the null device, from the extracted copy the runtime falls back to. The
shell inside sees APPIMAGE (the image) and APPDIR (its mount or copy) and runs from
there, named after its own file (corvellan-core, not AppRun); one launch per login (a
second launch forwards its deep link); a first start registers the image with the
desktop, so that `xdg-open` hands a corvellan:// link to the image; damaged images are
refused with one line and status 127, never mounted, and still answer --appimage-help
and --appimage-version. A start that ends before the desk page is requested fails at
once with its status and lines, not after the wait for the page."""
import os
import re
import select
import shutil
import subprocess
import tempfile
import threading
import unittest

from harness import (BINARY_DIR, IDENTIFIER, RecordingServer, Shell, ShellGroup, deep_link, descendants, find_windows,
                     process_names, send_wm_delete, wait_until)

DESK = "/desk"
RUNTIME_LINE = "corvellan-appimage: "


def environ_of(pid):
    """The environment a process started with, as a dict."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        pairs = [item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item]
    return {k.decode(): v.decode("utf-8", "surrogateescape") for k, v in pairs}


def mount_points():
    """Mount points of the mount namespace this test runs in (octal escapes decoded)."""
    with open("/proc/self/mounts") as f:
        return [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[1]) for line in f]


def comm(pid):
    """The process's name, as ps and pgrep show it."""
    with open(f"/proc/{pid}/comm") as f:
        return f.read().rstrip("\n")


def fuse_mounted(path):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path and line.split()[2].startswith("fuse") for line in f)


def make_image(out):
    """cpack's AppImage of the build tree under test, in `out`."""
    result = subprocess.run(["cpack", "-G", "External", "-B", out], cwd=BINARY_DIR, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError("cpack failed:\n" + result.stdout + result.stderr)
    images = [n for n in os.listdir(out) if n.endswith(".AppImage")]
    assert len(images) == 1, images
    return os.path.join(out, images[0])


class AppImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("cpack") is None or shutil.which("mksquashfs") is None:
            raise unittest.SkipTest("cpack and mksquashfs are needed (scripts/deps installs them)")
        cls.tmp = tempfile.mkdtemp(prefix="corvellan-appimage-")
        built = make_image(os.path.join(cls.tmp, "packages"))
        # Where a user keeps it: a folder with a space and a non-ASCII letter.
        folder = os.path.join(cls.tmp, "Mes applis é")
        os.makedirs(folder)
        cls.image = os.path.join(folder, "Corvellan Core.AppImage")
        shutil.copy2(built, cls.image)
        cls.desk = RecordingServer()
        cls.desk.route(DESK, body="<!DOCTYPE html><title>desk</title><p>desk</p>")

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    desk_wait = 60  # seconds a start may take to request the desk page

    def start(self, binary=None, args=(), **kw):
        """The image (or `binary`) started as a Shell, once it has requested the desk page.
        A start that ends first fails then, with its exit status and standard error."""
        before = len(self.desk.requests)
        shell = Shell(desk_url=self.desk.url(DESK), binary=binary or self.image, args=args, **kw)
        self.addCleanup(shell.close)
        if self.wait_for_desk_or_end(shell, before) is None:
            code = shell.wait_exit(0)
            if code is None:
                self.fail([f"the desk page was not requested within {self.desk_wait} s"] + shell.stderr_lines())
            self.fail([f"the image ended with status {code} before requesting the desk page"]
                      + (shell.read_to_end() or shell.stderr_lines()))
        return shell

    def wait_for_desk_or_end(self, shell, after):
        """The desk page's request (from index `after` on), waiting at most desk_wait
        seconds and no longer than the shell's process lives: None once it has ended."""
        settled = threading.Event()
        wake_r, wake_w = os.pipe()

        def requested():
            if self.desk.wait_for_request(DESK, timeout=self.desk_wait, after=after) is not None:
                settled.set()

        def ended(pidfd):
            try:
                # Readable once the process has ended (or once the wait is over).
                select.select([pidfd, wake_r], [], [], self.desk_wait)
            finally:
                os.close(pidfd)
                os.close(wake_r)
            settled.set()

        threading.Thread(target=requested, daemon=True).start()
        try:
            threading.Thread(target=ended, args=(os.pidfd_open(shell.proc.pid),), daemon=True).start()
        except ProcessLookupError:  # already ended and reaped
            os.close(wake_r)
            settled.set()
        settled.wait(self.desk_wait)
        os.close(wake_w)
        return self.desk.wait_for_request(DESK, timeout=0, after=after)

    def close_and_check_gone(self, shell, appdir, mounted):
        shell.close_window()
        self.assertEqual(shell.wait_exit(30), 0, shell.stderr_lines())
        if mounted:
            # The server, out of the shell's session, unmounts and removes the folder.
            self.assertTrue(wait_until(lambda: not fuse_mounted(appdir) and not os.path.exists(appdir), 20),
                            appdir + " stayed")

    def test_runs_from_its_fuse_mount(self):
        if not os.path.exists("/dev/fuse") or not os.access("/dev/fuse", os.R_OK | os.W_OK):
            self.skipTest("no usable /dev/fuse here")
        cwd = os.path.join(self.tmp, "working folder ü")
        os.makedirs(cwd, exist_ok=True)
        shell = self.start(args=["--from-test", "two words"], cwd=cwd)
        env = environ_of(shell.proc.pid)
        appdir = env["APPDIR"]
        self.assertEqual(env["APPIMAGE"], self.image)
        self.assertEqual(env["OWD"], cwd)
        self.assertEqual(env["ARGV0"], self.image)
        self.assertTrue(fuse_mounted(appdir), (appdir, mount_points()))
        # The shell runs from inside the mount, under its own name, with every argument unchanged.
        self.assertEqual(os.readlink(f"/proc/{shell.proc.pid}/exe"), appdir + "/usr/bin/corvellan-core")
        self.assertEqual(comm(shell.proc.pid), "corvellan-core")
        with open(f"/proc/{shell.proc.pid}/cmdline", "rb") as f:
            self.assertEqual(f.read().split(b"\0")[1:-1], [b"--from-test", b"two words"])
        self.assertEqual([line for line in shell.stderr_lines() if line.startswith(RUNTIME_LINE)], [])
        # The window as the installed shell's: the desktop id as its class.
        window = shell.wait_for_window()
        wm_class = subprocess.run(["xprop", "-id", str(window), "WM_CLASS"], capture_output=True, text=True).stdout
        self.assertEqual(re.findall(r'"([^"]*)"', wm_class), [IDENTIFIER, IDENTIFIER])
        self.close_and_check_gone(shell, appdir, mounted=True)

    def test_without_fuse_runs_from_an_extracted_copy(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("a mount namespace without FUSE needs root and unshare")
        # The null device in place of /dev/fuse, in a mount namespace of the shell's own.
        script = 'mount --bind /dev/null /dev/fuse && exec "$0" "$@"'
        home = tempfile.mkdtemp(prefix="corvellan-home-", dir=self.tmp)
        cache = os.path.join(home, ".cache", "corvellan-appimage")
        for start in ("first", "later"):
            with self.subTest(start):
                shell = self.start(binary="unshare", args=["-m", "sh", "-c", script, self.image, "--x"], home=home)
                env = environ_of(shell.proc.pid)
                self.assertEqual(env["APPIMAGE"], self.image)
                self.assertEqual(os.path.dirname(env["APPDIR"]), os.path.realpath(cache))
                self.assertTrue(os.path.isfile(os.path.join(env["APPDIR"], "usr", "bin", "corvellan-core")))
                self.assertEqual(os.readlink(f"/proc/{shell.proc.pid}/exe"),
                                 env["APPDIR"] + "/usr/bin/corvellan-core")
                self.assertEqual(comm(shell.proc.pid), "corvellan-core")
                said = [line for line in shell.stderr_lines() if line.startswith(RUNTIME_LINE)]
                self.assertEqual(len(said), 1, shell.stderr_lines())
                self.assertIn("cannot mount the image", said[0])
                self.assertIn("running it from the extracted copy in " + env["APPDIR"], said[0])
                self.close_and_check_gone(shell, env["APPDIR"], mounted=False)
                self.assertEqual(os.listdir(cache), [os.path.basename(env["APPDIR"])])

    def test_forced_extraction(self):
        home = tempfile.mkdtemp(prefix="corvellan-home-", dir=self.tmp)
        for name, args, env in [("option", ["--appimage-extract-and-run", "--x"], {}),
                                ("environment", ["--x"], {"APPIMAGE_EXTRACT_AND_RUN": "1"})]:
            with self.subTest(name):
                shell = self.start(args=args, env=env, home=home)
                appdir = environ_of(shell.proc.pid)["APPDIR"]
                self.assertTrue(appdir.startswith(os.path.realpath(home) + "/.cache/corvellan-appimage/"), appdir)
                with open(f"/proc/{shell.proc.pid}/cmdline", "rb") as f:
                    self.assertEqual(f.read().split(b"\0")[1:-1], [b"--x"])
                self.assertEqual(comm(shell.proc.pid), "corvellan-core")
                self.assertEqual([line for line in shell.stderr_lines() if line.startswith(RUNTIME_LINE)], [])
                self.close_and_check_gone(shell, appdir, mounted=False)

    def test_second_launch_forwards_a_deep_link(self):
        with ShellGroup(binary=self.image) as group:
            primary = group.start_primary()
            target = group.server.url("/signin?from=image")
            # Without a display, as a second launch never needs one.
            code, lines = group.run(deep_link(target), DISPLAY=None)
            self.assertEqual((code, lines), (0, []))
            self.assertIsNotNone(group.server.wait_for_request("/signin?from=image", timeout=30),
                                 primary.stderr_lines())
            self.assertTrue(primary.alive())
            appdir = environ_of(primary.proc.pid)["APPDIR"]
            primary.close_window()
            self.assertEqual(primary.wait_exit(30), 0)
            self.assertTrue(wait_until(lambda: not os.path.exists(appdir), 20))

    def test_a_link_reaches_the_image_through_xdg_open(self):
        """Started once and quit, the image is the corvellan scheme's handler: xdg-open (its
        generic mode reads the handler with xdg-mime) starts the image with a sign-in link,
        and its window asks for the sign-in page. The entry is written once."""
        for program in ("xdg-open", "xdg-mime", "update-desktop-database"):
            if shutil.which(program) is None:
                self.skipTest(program + " is not installed (xdg-utils, desktop-file-utils)")
        if any(os.path.exists(os.path.join(folder, "applications", IDENTIFIER + ".desktop"))
               for folder in ("/usr/local/share", "/usr/share")):
            self.skipTest("an installed copy handles the scheme on this machine")
        # xdg-utils' generic mode splits Exec at spaces: a folder without any.
        folder = os.path.join(self.tmp, "plain")
        os.makedirs(folder, exist_ok=True)
        image = shutil.copy2(self.image, os.path.join(folder, "corvellan-core.AppImage"))
        home = tempfile.mkdtemp(prefix="corvellan-home-", dir=self.tmp)
        data = os.path.join(home, "data")
        env = {"XDG_CONFIG_HOME": os.path.join(home, "config")}
        entry = os.path.join(data, "applications", IDENTIFIER + "-appimage.desktop")

        shell = self.start(binary=image, home=home, env=env)
        self.assertEqual([line for line in shell.stderr_lines() if line.startswith(RUNTIME_LINE)], [])
        appdir = environ_of(shell.proc.pid)["APPDIR"]
        self.close_and_check_gone(shell, appdir, mounted=fuse_mounted(appdir))
        written = os.stat(entry)
        with open(os.path.join(home, "config", "mimeapps.list")) as f:
            self.assertIn(f"x-scheme-handler/corvellan={IDENTIFIER}-appimage.desktop", f.read().splitlines())

        target = self.desk.url("/signin?from=xdg-open")
        before = len(self.desk.requests)
        opener = Shell(desk_url=self.desk.url(DESK), binary="xdg-open", args=[deep_link(target)], home=home, env=env)
        self.addCleanup(opener.close)
        self.assertIsNotNone(self.desk.wait_for_request("/signin?from=xdg-open", timeout=self.desk_wait, after=before),
                             opener.stderr_lines())
        shells = [pid for pid in descendants(opener.proc.pid) if process_names([pid]) == ["corvellan-core"]]
        self.assertEqual(len(shells), 1, process_names(descendants(opener.proc.pid)))
        self.assertEqual(environ_of(shells[0])["APPIMAGE"], image)
        windows = wait_until(lambda: find_windows(shells, visible=True), 20)
        self.assertTrue(windows)
        send_wm_delete(windows[0])
        self.assertEqual(opener.wait_exit(30), 0, opener.stderr_lines())
        # The second start found the entry as it should be and left it alone.
        self.assertEqual((os.stat(entry).st_ino, os.stat(entry).st_mtime_ns), (written.st_ino, written.st_mtime_ns))

    def damaged_images(self):
        """(name, path, the runtime's line) of images damaged in several ways."""
        with open(self.image, "rb") as f:
            data = f.read()
        offset = int(subprocess.run([self.image, "--appimage-offset"], capture_output=True, text=True,
                                    check=True).stdout)
        bytes_used = int.from_bytes(data[offset + 40:offset + 48], "little")
        cases = [
            ("no magic", data[:8] + b"\0\0\0" + data[11:], "not an AppImage: no AppImage type 2 magic"),
            ("truncated file system", data[:offset + bytes_used // 2], "damaged image: the file system is truncated"),
            ("nothing after the runtime", data[:offset], "damaged image: no file system after the runtime"),
            ("not squashfs", data[:offset] + b"\0" * 4096, "damaged image: no squashfs file system after the runtime"),
        ]
        folder = os.path.join(self.tmp, "damaged images")
        os.makedirs(folder, exist_ok=True)
        for name, content, line in cases:
            path = os.path.join(folder, name + ".AppImage")
            with open(path, "wb") as f:
                f.write(content)
            os.chmod(path, 0o755)
            yield name, path, line

    def test_damaged_images_are_refused(self):
        # The runtime's own help and version need nothing of the file system: a damaged
        # image answers them as the sound one does (the help names the image it ran from).
        answers = {option: subprocess.run([self.image, option], capture_output=True, text=True, check=True).stdout
                   for option in ("--appimage-help", "--appimage-version")}
        self.assertTrue(answers["--appimage-help"].startswith(f"Usage: {self.image} "))
        self.assertRegex(answers["--appimage-version"], r"^corvellan-appimage \d+\.\d+\.\d+\n$")
        for name, path, line in self.damaged_images():
            with self.subTest(name):
                before = mount_points()
                result = subprocess.run([path], capture_output=True, text=True, timeout=30,
                                        env=dict(os.environ, CORVELLAN_DESK_URL=self.desk.url(DESK)))
                self.assertEqual(result.returncode, 127)
                self.assertEqual(result.stderr, RUNTIME_LINE + line + "\n")
                self.assertEqual(mount_points(), before)
                for option, answer in answers.items():
                    result = subprocess.run([path, option], capture_output=True, text=True, timeout=30)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (0, answer.replace(self.image, path), ""), option)

    def test_a_start_that_ends_fails_at_once(self):
        """A start that ends without requesting the desk page fails with its status and its
        line as soon as it has ended, however long the wait for the page would be (longer
        here than the whole test may run)."""
        self.desk_wait = 3600
        name, path, line = next(self.damaged_images())
        with self.assertRaises(AssertionError) as raised:
            self.start(binary=path)
        self.assertIn("the image ended with status 127", str(raised.exception))
        self.assertIn(RUNTIME_LINE + line, str(raised.exception))


if __name__ == "__main__":
    unittest.main(verbosity=2)
