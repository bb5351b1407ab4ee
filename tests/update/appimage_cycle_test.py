# SPDX-License-Identifier: MIT
"""The update as users run it: the update build (feed compiled in as
https://updates.corvellan.test/desktop/latest.json, key made at configure time) packed by
scripts/package into its AppImage and started from that image, from a folder with a
space and a non-ASCII letter. The feed (local HTTPS, reached through HTTPS_PROXY) serves
a newer release of that image, as the archive that scripts/release signs or as the raw
image. The shell must replace the image file itself (the mount keeps serving the old
one), show "Update ready", and on "Restart" end, have its mount removed, and start the
new image file with the same arguments: exactly one shell then runs, from a new mount."""
import base64
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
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

    def served_raw_image(self):
        """The image itself, signed with the feed's key, for AppImage copies."""
        signed = os.path.join(self.dir, "raw", "corvellan-core-0.5.0-x86_64.AppImage")
        os.makedirs(os.path.dirname(signed), exist_ok=True)
        shutil.copyfile(self.new_image, signed)
        subprocess.run(["minisign", "-S", "-s", FEED_KEY, "-m", signed, "-t", "timestamp:1714564800\tversion:0.5.0"],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        with open(signed + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        manifest = {"version": "0.5.0", "pub_date": "2024-05-01T12:00:00Z", "platforms": {
            "linux-x86_64-appimage": {"url": "https://updates.corvellan.test/raw/image.AppImage",
                                      "signature": signature}}}
        return {"/desktop/latest.json": {"body": json.dumps(manifest)}, "/raw/image.AppImage": {"body_file": signed}}

    def prompts(self, pid):
        return find_windows([pid], title=PROMPT, visible=True)

    def click_restart(self, window):
        """Clicks the first of the dialog's two buttons ("Restart"), on its bottom row."""
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)], capture_output=True,
                             text=True, check=True).stdout
        geometry = dict(line.split("=", 1) for line in out.split())
        x, y = int(geometry["X"]), int(geometry["Y"])
        width, height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + width // 4), str(y + height - 24), "click", "1"],
                       check=True)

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

            # The new shell finds no newer release.
            self.routes({"/desktop/latest.json": {"status": 204}})
            requests = len(self.desk.requests)
            self.click_restart(prompt[0])
            self.assertEqual(shell.wait_exit(30), 0, shell.stderr_lines())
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

    def stop_shells_of(self, image):
        """Ends a new shell that a failed case left running (it is no child of the test)."""
        for pid in shells_of(image):
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
