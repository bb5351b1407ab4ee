# SPDX-License-Identifier: MIT
"""The update as users run it: the update build (feed compiled in as
https://updates.corvellan.test/desktop/latest.json, key made at configure time) packed by
scripts/package into its AppImage and started from that image, from a folder with a
space and a non-ASCII letter. The feed (local HTTPS, reached through HTTPS_PROXY) serves
a newer release of that image, as the archive that scripts/release signs or as the raw
image. The shell must replace the image file itself (the mount keeps serving the old
one), show "Update ready", and on "Restart" end, have its mount removed, and start the
new image file with the same arguments: exactly one shell then runs, from a new mount,
and the previous image kept beside the new one is gone once that has shown its page. A
served image that cannot start (its file system cut short, or no program at all) is
rolled back: the old shell puts its own image back, starts it, names the rollback in one
line, and that version is not downloaded again."""
import base64
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from harness import PrivateDisplay, RecordingServer, SessionBus, Shell, find_windows, send_wm_delete, wait_until

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import feed_server  # noqa: E402

BINARY_DIR = os.environ["CORVELLAN_BINARY_DIR"]
SOURCE_DIR = os.environ["CORVELLAN_SOURCE_DIR"]
UPDATE_BUILD = os.path.join(BINARY_DIR, "update-build")
FEED_KEY = os.path.join(BINARY_DIR, "tests", "update", "feed-key", "feed.key")
PROMPT = "Update ready"
ARGS = ["--from-test", "two words"]
DESK = "/desk"


def environ_of(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            pairs = [item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item]
    except OSError:
        return {}
    return {k.decode(): v.decode("utf-8", "surrogateescape") for k, v in pairs}


def fuse_mounted(path):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path and line.split()[2].startswith("fuse") for line in f)


def shells_of(image):
    """Pids of running shells started from `image`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if os.path.basename(exe) == "corvellan-core" and environ_of(entry).get("APPIMAGE") == image:
            pids.append(int(entry))
    return pids


class AppImageUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(UPDATE_BUILD, "corvellan-core")):
            raise unittest.SkipTest("the update build was not built: " + UPDATE_BUILD)
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            raise unittest.SkipTest("no usable /dev/fuse here")
        cls.dir = tempfile.mkdtemp(prefix="corvellan-appimage-feed-")
        # The release as it is made: scripts/package on the update build, scripts/release
        # with the feed's key.
        packages = os.path.join(cls.dir, "packages")
        made = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "package"), packages],
                              env=dict(os.environ, CORVELLAN_BUILD_DIR=UPDATE_BUILD), capture_output=True, text=True)
        if made.returncode != 0:
            raise AssertionError("scripts/package failed:\n" + made.stdout + made.stderr)
        names = os.listdir(packages)
        cls.archive = os.path.join(packages, next(n for n in names if n.endswith(".AppImage.tar.gz")))
        cls.new_image = os.path.join(packages, next(n for n in names if n.endswith(".AppImage")))
        with open(cls.new_image, "rb") as f:
            cls.new_bytes = f.read()
        cls.release = os.path.join(cls.dir, "release")
        subprocess.run([os.path.join(SOURCE_DIR, "scripts", "release"), "--version", "0.5.0", "--notes", "AppImage.",
                        "--key", FEED_KEY, "--out", cls.release, "--base-url", "https://updates.corvellan.test/desktop",
                        cls.archive], check=True, capture_output=True, stdin=subprocess.DEVNULL)
        cls.display = PrivateDisplay()
        cls.bus = SessionBus()
        cls.feed_port, cls.proxy_port, cls.ca = feed_server.start(cls.dir)
        cls.desk = RecordingServer()
        cls.desk.route(DESK, body="<!DOCTYPE html><title>desk</title><p>desk</p>")

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()
        cls.bus.close()
        cls.display.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def routes(self, table):
        with open(os.path.join(self.dir, "routes.json"), "w") as f:
            json.dump(table, f)

    def served_archive(self):
        """latest.json and the archive as scripts/release laid them out."""
        return {"/desktop/" + name: {"body_file": os.path.join(self.release, name)}
                for name in os.listdir(self.release)}

    def served_raw_image(self, data=None):
        """The image itself (or `data` in its place), signed with the feed's key, for
        AppImage copies."""
        signed = os.path.join(self.dir, "raw", "corvellan-core-0.5.0-x86_64.AppImage")
        os.makedirs(os.path.dirname(signed), exist_ok=True)
        with open(signed, "wb") as f:
            f.write(self.new_bytes if data is None else data)
        subprocess.run(["minisign", "-S", "-s", FEED_KEY, "-m", signed, "-t", "timestamp:1714564800\tversion:0.5.0"],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        with open(signed + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        manifest = {"version": "0.5.0", "pub_date": "2024-05-01T12:00:00Z", "platforms": {
            "linux-x86_64-appimage": {"url": "https://updates.corvellan.test/raw/image.AppImage",
                                      "signature": signature}}}
        return {"/desktop/latest.json": {"body": json.dumps(manifest)}, "/raw/image.AppImage": {"body_file": signed}}

    def requests(self, path):
        try:
            with open(os.path.join(self.dir, "requests.log")) as f:
                return [line for line in f if json.loads(line)["path"] == path]
        except FileNotFoundError:
            return []

    def prompts(self, pid):
        return find_windows([pid], title=PROMPT, visible=True)

    def click_restart(self, window):
        """Clicks the first of the dialog's two buttons ("Restart"), on its bottom row."""
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)], capture_output=True,
                             text=True, check=True).stdout
        geometry = dict(line.split("=", 1) for line in out.split())
        x, y = int(geometry["X"]), int(geometry["Y"])
        width, height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
        # A synced move waits for the pointer to move: it is first put one pixel aside, since
        # an earlier case's prompt may have left it on that very point.
        button_x, button_y = str(x + width // 4), str(y + height - 24)
        subprocess.run(["xdotool", "mousemove", str(x + width // 4 + 1), button_y, "mousemove", "--sync", button_x,
                        button_y, "click", "1"], check=True)

    def test_update_replaces_the_image_and_restart_starts_it(self):
        for name, served in [("archive made by scripts/release", self.served_archive),
                             ("raw image", self.served_raw_image)]:
            with self.subTest(name):
                self.update_and_restart(served())

    def update_and_restart(self, routes):
        folder = tempfile.mkdtemp(prefix="Corvellan apps é ", dir=self.dir)
        image = os.path.join(folder, "Corvellan Core.AppImage")
        # The installed image: the same build with bytes after its file system, which
        # the runtime ignores, so the replacement shows.
        with open(image, "wb") as f:
            f.write(self.new_bytes + b"the installed copy")
        os.chmod(image, 0o755)
        before = os.stat(image)
        self.routes(routes)
        env = {"HTTPS_PROXY": f"http://127.0.0.1:{self.proxy_port}", "SSL_CERT_FILE": self.ca}
        with Shell(desk_url=self.desk.url(DESK), binary=image, args=ARGS, env=env, bus=self.bus) as shell:
            self.addCleanup(self.stop_shells_of, image)
            # Read once the runtime has exec'd the shell.
            old_appdir = wait_until(lambda: environ_of(shell.proc.pid).get("APPDIR"), 30, 0.02)
            self.assertTrue(fuse_mounted(old_appdir), old_appdir)
            prompt = wait_until(lambda: self.prompts(shell.proc.pid), 90, 0.1)
            self.assertTrue(prompt, ["no prompt"] + shell.stderr_lines())

            # The image file was replaced (a new file at the same path, the archive's
            # mode or the old one's), never a file inside the mount, which still serves
            # the old image.
            after = os.stat(image)
            self.assertNotEqual(after.st_ino, before.st_ino)
            self.assertEqual(stat.S_IMODE(after.st_mode), 0o755)
            with open(image, "rb") as f:
                self.assertEqual(f.read(), self.new_bytes)
            self.assertTrue(os.path.isfile(os.path.join(old_appdir, "usr", "bin", "corvellan-core")))
            self.assertEqual([n for n in os.listdir(folder) if n.startswith("corvellan_")], [])
            # The image it replaced stays beside it until the new one has started.
            previous = image + ".previous"
            with open(previous, "rb") as f:
                self.assertTrue(f.read() == self.new_bytes + b"the installed copy", "the previous image changed")
            print(f"held during the watch: {os.stat(previous).st_blocks * 512} bytes of the previous image")

            # The new shell finds no newer release.
            self.routes({"/desktop/latest.json": {"status": 204}})
            requests = len(self.desk.requests)
            self.click_restart(prompt[0])
            self.assertEqual(shell.wait_exit(90), 0, shell.stderr_lines())
            # The old shell ended once the new one had proven it started, and took the
            # previous image with it.
            self.assertFalse(os.path.exists(previous))
            self.assertTrue(wait_until(lambda: not fuse_mounted(old_appdir) and not os.path.exists(old_appdir), 20),
                            "the old mount stayed: " + old_appdir)
            started = wait_until(lambda: shells_of(image), 30, 0.05)
            self.assertTrue(started, ["no new shell"] + shell.stderr_lines())
            self.assertEqual(len(started), 1, started)
            new_pid = started[0]
            self.assertNotEqual(new_pid, shell.proc.pid)
            with open(f"/proc/{new_pid}/cmdline", "rb") as f:
                self.assertEqual(f.read().split(b"\0")[1:-1], [a.encode() for a in ARGS])
            new_appdir = environ_of(new_pid)["APPDIR"]
            self.assertNotEqual(new_appdir, old_appdir)
            self.assertTrue(fuse_mounted(new_appdir))
            self.assertIsNotNone(self.desk.wait_for_request(DESK, timeout=60, after=requests),
                                 "the new shell never loaded its desk page")
            window = wait_until(lambda: find_windows([new_pid], visible=True), 30, 0.05)
            self.assertTrue(window)
            send_wm_delete(window[0])
            self.assertTrue(wait_until(lambda: not os.path.exists(f"/proc/{new_pid}"), 30), "the new shell stayed")
            self.assertTrue(wait_until(lambda: not os.path.exists(new_appdir), 20), "the new mount stayed")

    def test_an_image_that_cannot_start_is_rolled_back(self):
        offset = int(subprocess.run([self.new_image, "--appimage-offset"], capture_output=True, text=True,
                                    check=True).stdout)
        cases = [
            # The runtime finds its file system cut short: one line and status 127.
            ("file system cut short", self.new_bytes[:offset + 4096], "it ended with status 127"),
            # Nothing of the new version runs at all.
            ("no program", b"\x7fELF" + b"\0" * 200, "it could not be started: Exec format error"),
        ]
        for name, data, cause in cases:
            with self.subTest(name):
                self.roll_back(data, cause)

    def roll_back(self, data, cause):
        folder = tempfile.mkdtemp(prefix="Corvellan apps é ", dir=self.dir)
        image = os.path.join(folder, "Corvellan Core.AppImage")
        old_bytes = self.new_bytes + b"the installed copy"
        with open(image, "wb") as f:
            f.write(old_bytes)
        os.chmod(image, 0o755)
        self.routes(self.served_raw_image(data))
        line = f"update to 0.5.0 did not start ({cause}): went back to 0.4.0"
        skipped = "update to 0.5.0 skipped: it did not start here before"
        env = {"HTTPS_PROXY": f"http://127.0.0.1:{self.proxy_port}", "SSL_CERT_FILE": self.ca}
        self.addCleanup(self.stop_shells_of, image)
        home = tempfile.mkdtemp(prefix="corvellan-home-", dir=self.dir)  # for both starts
        with Shell(desk_url=self.desk.url(DESK), binary=image, args=ARGS, env=env, bus=self.bus, home=home) as shell:
            prompt = wait_until(lambda: self.prompts(shell.proc.pid), 90, 0.1)
            self.assertTrue(prompt, ["no prompt"] + shell.stderr_lines())
            with open(image, "rb") as f:
                self.assertTrue(f.read() == data, "the served image was not installed")
            downloads = len(self.requests("/raw/image.AppImage"))
            desk_requests = len(self.desk.requests)
            clicked = time.monotonic()
            self.click_restart(prompt[0])

            def back():
                return [pid for pid in shells_of(image) if pid != shell.proc.pid and find_windows([pid], visible=True)]
            restored = wait_until(back, 90, 0.02)
            took = time.monotonic() - clicked
            self.assertTrue(restored, ["no window came back"] + shell.stderr_lines())
            print(f"{cause}: {took:.2f} s from the click on Restart to the previous version's window")
            self.assertEqual(shell.wait_exit(30), 0, shell.stderr_lines())
            self.assertEqual(shell.line_count(line), 1, shell.stderr_lines())
            # The user's image is the old one again, byte for byte, and nothing is left beside it.
            with open(image, "rb") as f:
                self.assertTrue(f.read() == old_bytes, "the image is not the old one")
            self.assertEqual(os.listdir(folder), [os.path.basename(image)])
            self.assertEqual(len(restored), 1, restored)
            with open(f"/proc/{restored[0]}/cmdline", "rb") as f:
                self.assertEqual(f.read().split(b"\0")[1:-1], [a.encode() for a in ARGS])
            self.assertIsNotNone(self.desk.wait_for_request(DESK, timeout=60, after=desk_requests),
                                 "the previous version never loaded its desk page")
            # The previous version checks the feed, which still announces 0.5.0, and leaves it.
            self.assertIsNotNone(shell.wait_for_stderr(skipped, timeout=60), shell.stderr_lines())
            send_wm_delete(find_windows(restored, visible=True)[0])
            self.assertTrue(wait_until(lambda: not os.path.exists(f"/proc/{restored[0]}"), 30), "it stayed")
        # Nor at the next start.
        with Shell(desk_url=self.desk.url(DESK), binary=image, env=env, bus=self.bus, home=home) as again:
            self.assertIsNotNone(again.wait_for_stderr(skipped, timeout=90), again.stderr_lines())
            window = wait_until(lambda: find_windows([again.proc.pid], visible=True), 30, 0.05)
            self.assertTrue(window)
            self.assertEqual(self.prompts(again.proc.pid), [])
            send_wm_delete(window[0])
            self.assertEqual(again.wait_exit(30), 0)
        self.assertEqual(len(self.requests("/raw/image.AppImage")), downloads)

    def stop_shells_of(self, image):
        """Ends a new shell that a failed case left running (it is no child of the test)."""
        for pid in shells_of(image):
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
