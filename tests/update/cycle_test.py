# SPDX-License-Identifier: MIT
"""Black-box update cycle with the update build (feed compiled in as
https://updates.corvellan.test/desktop/latest.json, key made at configure time): the
shell reaches a local HTTPS feed through HTTPS_PROXY and trusts its test CA through
SSL_CERT_FILE. APPIMAGE always names a test file of the case's own, the installed file
that an update replaces and a restart starts (with APPDIR naming the update build's
folder, as an AppImage's runtime names the folder the shell runs from). Each case checks what the cycle writes on
standard error, whether the "Update ready" prompt shows (found and clicked with xdotool
on a display of the test's own), and the installed file afterwards."""
import base64
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

import harness  # noqa: E402
from harness import (BUS_NAME, PrivateDisplay, RecordingServer, SessionBus, Shell, find_windows, send_wm_delete,
                     wait_until)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import feed_server  # noqa: E402

BINARY_DIR = os.environ["CORVELLAN_BINARY_DIR"]
SOURCE_DIR = os.environ["CORVELLAN_SOURCE_DIR"]
UPDATE_BINARY = os.path.join(BINARY_DIR, "update-build", "corvellan-core")
FEED_KEY = os.path.join(BINARY_DIR, "tests", "update", "feed-key", "feed.key")
FAILED = "update check failed: "
ENDPOINT = "https://updates.corvellan.test/desktop/latest.json"
OLD_APP = b"\x7fELF the installed app " + b"o" * 100
PROMPT = "Update ready"
ARGS = ["--from-test", "two words"]


class UpdateCycle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(UPDATE_BINARY):
            raise unittest.SkipTest("the update build was not built: " + UPDATE_BINARY)
        cls.dir = tempfile.mkdtemp(prefix="corvellan-feed-")
        # A display of our own: tests running at the same time look for the shell's
        # window by its title on the shared one.
        cls.display = None if harness.WAYLAND else PrivateDisplay()
        # A session bus of our own: shells of other tests running at the same time hold
        # the single-instance name on the shared one.
        cls.bus = SessionBus()
        cls.feed_port, cls.proxy_port, cls.ca = feed_server.start(cls.dir)
        cls.desk = RecordingServer()
        cls.desk.route("/desk", body="<p>desk</p>")

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()
        cls.bus.close()
        if cls.display:
            cls.display.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def feed_url(self, path):
        return f"https://updates.corvellan.test:{self.feed_port}{path}"

    def routes(self, table):
        with open(os.path.join(self.dir, "routes.json"), "w") as f:
            json.dump(table, f)

    def requests(self, path):
        try:
            with open(os.path.join(self.dir, "requests.log")) as f:
                return [json.loads(line) for line in f if json.loads(line)["path"] == path]
        except FileNotFoundError:
            return []

    def wait_requests(self, path, count, timeout=30):
        return wait_until(lambda: len(self.requests(path)) >= count, timeout, 0.05)

    def connection_events(self):
        """The feed's connection log so far: ("open" or "end", connection number) pairs."""
        try:
            with open(os.path.join(self.dir, "connections.log")) as f:
                return [(event, int(number)) for event, number in (line.split() for line in f)]
        except FileNotFoundError:
            return []

    def assert_feed_quiet(self, mark, timeout=30):
        """Waits until every connection the feed took after the first `mark` events of its
        connection log has ended: the client has read its answers and let the connections
        go, and every request that reached the feed on them is in its log."""
        def quiet():
            events = self.connection_events()[mark:]
            return {n for e, n in events if e == "open"} <= {n for e, n in events if e == "end"}
        self.assertTrue(wait_until(quiet, timeout, 0.05),
                        ["a connection to the feed stayed open"] + self.connection_events()[mark:])

    def sign(self, name, data, comment="timestamp:1714564800\tfile:corvellan.AppImage\tversion:0.5.0", key=FEED_KEY):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-t", comment], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as f:
            return path, base64.b64encode(f.read()).decode()

    def manifest(self, package_path, signature, version="0.5.0"):
        return {"version": version, "pub_date": "2024-05-01T12:00:00Z",
                "platforms": {"linux-x86_64": {"url": self.feed_url(package_path), "signature": signature}}}

    def setUp(self):
        # The installed file of this case.
        self.app_dir = tempfile.mkdtemp(prefix="corvellan-app-", dir=self.dir)
        self.appimage = os.path.join(self.app_dir, "Corvellan_Core.AppImage")
        with open(self.appimage, "wb") as f:
            f.write(OLD_APP)
        os.chmod(self.appimage, 0o755)
        self.relaunched = os.path.join(self.app_dir, "relaunched.txt")

    def shell(self, **kw):
        env = {"HTTPS_PROXY": f"http://127.0.0.1:{self.proxy_port}", "SSL_CERT_FILE": self.ca,
               "APPIMAGE": self.appimage, "APPDIR": os.path.dirname(UPDATE_BINARY)}
        env.update(kw.pop("env", {}))
        self.current = Shell(desk_url=self.desk.url("/desk"), binary=kw.pop("binary", UPDATE_BINARY), env=env,
                             bus=self.bus, **kw)
        return self.current

    def installed(self):
        with open(self.appimage, "rb") as f:
            return f.read()

    def staging_dirs(self):
        return [n for n in os.listdir(self.app_dir) if n.startswith("corvellan_")]

    def prompts(self, shell):
        if harness.WAYLAND:
            return shell.window_ids(title=PROMPT)
        return find_windows([shell.proc.pid], title=PROMPT, visible=True)

    def release(self, version="0.5.0"):
        """A signed release of `version`: a gzip tar archive whose AppImage member is a
        script recording the arguments it was started with, whether the single-instance
        name was still held on the bus, and its working directory."""
        script = ("#!/bin/sh\n"
                  "held=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus"
                  " org.freedesktop.DBus.NameHasOwner string:" + BUS_NAME + " | awk 'END { print $2 }')\n"
                  "{ printf '%s\\n' \"$@\"; echo held=$held; printf 'cwd=%s\\n' \"$PWD\"; } > '"
                  + self.relaunched + "'\n").encode()
        self.release_of(script, version, mode=0o750)
        return script

    def click_button(self, window, index, count=2):
        """Clicks the index-th of the dialog's `count` buttons, which share its bottom row.
        On the Wayland lane, where no pointer reaches the headless seat, the keyboard does:
        the dialog opens with its first button focused, Tab moves to the next."""
        if harness.WAYLAND:
            self.wait_for_keyboard(window)
            compositor = harness.wayland_compositor()
            for _ in range(index):
                compositor.press(harness.KEY_TAB)
            compositor.press(harness.KEY_RETURN)
            return
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)], capture_output=True,
                             text=True, check=True).stdout
        geometry = dict(line.split("=", 1) for line in out.split())
        x, y = int(geometry["X"]), int(geometry["Y"])
        width, height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + width * (2 * index + 1) // (2 * count)),
                        str(y + height - 24), "click", "1"], check=True)

    def close_prompt(self, prompt):
        """Closes the prompt with the window's close control (Alt+F4 on the Wayland lane,
        where the prompt has the focus)."""
        if harness.WAYLAND:
            self.wait_for_keyboard(prompt)
            harness.wayland_compositor().press(harness.KEY_ALT, harness.KEY_F4)
        else:
            send_wm_delete(prompt)

    def wait_for_keyboard(self, surface):
        """Waits until the compositor has given the keyboard to `surface` (the shell's
        trace shows wl_keyboard.enter for it): keys pressed before would reach the window
        that had it."""
        self.assertTrue(wait_until(lambda: self.current.keyboard_focus() == surface, 20),
                        "the prompt never got the keyboard")

    def update_lines(self, shell):
        return [line for line in shell.stderr_lines() if "update" in line.lower()]

    def run_cycle(self, expect_line, wait_path="/desktop/latest.json"):
        """Starts the shell, waits until the cycle has read its last answer, closes the
        window; returns the update lines of the shell's whole standard error."""
        before = len(self.requests(wait_path))
        mark = len(self.connection_events())
        with self.shell() as shell:
            shell.wait_for_window()
            self.assertTrue(self.wait_requests(wait_path, before + 1), ["the feed was not asked"] + shell.stderr_lines())
            if expect_line:
                self.assertIsNotNone(shell.wait_for_stderr(FAILED, timeout=30), shell.stderr_lines())
            # The cycle decides on answers read in full: once it has let go of every
            # connection to the feed, it has its last answer (a failure line comes later).
            self.assert_feed_quiet(mark)
            self.assertEqual(self.prompts(shell), [], "a prompt showed")
            shell.close_window()
            self.assertIsNotNone(shell.wait_exit(20))
            # With the shell gone, the end of its standard error shows every line it wrote,
            # and a quiet feed every request it made.
            lines = shell.read_to_end()
            self.assertIsNotNone(lines, "standard error stayed open")
            self.assert_feed_quiet(mark)
        return [line for line in lines if "update" in line.lower()]

    def test_no_content_is_silent(self):
        self.routes({"/desktop/latest.json": {"status": 204}})
        self.assertEqual(self.run_cycle(expect_line=False), [])

    def test_same_version_is_silent(self):
        path, sig = self.sign("same.AppImage", b"\x7fELF same", comment="version:0.4.0")
        self.routes({"/desktop/latest.json": {"body": json.dumps(self.manifest("/same.AppImage", sig, "0.4.0"))}})
        self.assertEqual(self.run_cycle(expect_line=False), [])
        self.assertEqual(self.requests("/same.AppImage"), [])

    def test_download_404(self):
        _, sig = self.sign("gone.AppImage", b"\x7fELF gone")
        self.routes({"/desktop/latest.json": {"body": json.dumps(self.manifest("/missing.AppImage", sig))}})
        self.assertEqual(self.run_cycle(expect_line=True),
                         [FAILED + "`Download request failed with status: 404 Not Found`"])
        self.assertEqual(self.requests("/missing.AppImage")[0]["accept"], "application/octet-stream")

    def test_bad_signatures(self):
        path, sig = self.sign("good.AppImage", b"\x7fELF good package")
        tampered = os.path.join(self.dir, "tampered.AppImage")
        with open(tampered, "wb") as f:
            f.write(b"\x7fELF evil package")
        other_key = os.path.join(self.dir, "other.key")
        subprocess.run(["minisign", "-G", "-W", "-f", "-s", other_key, "-p", other_key + ".pub"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, other_sig = self.sign("other.AppImage", b"\x7fELF other", key=other_key)
        cases = [
            ("tampered", {"/tampered.AppImage": {"body_file": tampered}}, self.manifest("/tampered.AppImage", sig),
             "The signature verification failed"),
            ("another key", {"/other.AppImage": {"body_file": os.path.join(self.dir, "other.AppImage")}},
             self.manifest("/other.AppImage", other_sig),
             "The signature was created with a different key than the one provided"),
            ("signed for another version", {"/good.AppImage": {"body_file": path}},
             self.manifest("/good.AppImage", sig, "0.5.1"),
             "The update was signed for version 0.5.0 but the update endpoint announced version 0.5.1. The endpoint "
             "response may have been tampered with to force installing a different release."),
        ]
        for name, files, manifest, error in cases:
            with self.subTest(name):
                self.routes({"/desktop/latest.json": {"body": json.dumps(manifest)}, **files})
                self.assertEqual(self.run_cycle(expect_line=True), [FAILED + error])
                self.assertEqual(self.installed(), OLD_APP)

    def test_verified_package_of_no_known_format(self):
        # Signed and verified, but neither a gzip tar archive nor an ELF file long enough.
        path, sig = self.sign("short.AppImage", b"\x7fELF too short a package")
        self.routes({"/desktop/latest.json": {"body": json.dumps(self.manifest("/short.AppImage", sig))},
                     "/short.AppImage": {"body_file": path}})
        self.assertEqual(self.run_cycle(expect_line=True), [FAILED + "invalid updater binary format"])
        self.assertEqual(self.installed(), OLD_APP)
        self.assertEqual(self.staging_dirs(), [])

    def test_restart_starts_the_new_file_with_the_same_arguments(self):
        script = self.release()
        with self.shell(args=ARGS) as shell:
            shell.wait_for_window()
            prompt = wait_until(lambda: self.prompts(shell), 60, 0.1)
            self.assertTrue(prompt, ["no prompt"] + shell.stderr_lines())
            # Installed before the question: the archive member with its own mode, and the
            # file it replaced kept beside it.
            self.assertEqual(self.installed(), script)
            self.assertEqual(stat.S_IMODE(os.stat(self.appimage).st_mode), 0o750)
            self.assertEqual(self.staging_dirs(), [])
            with open(self.appimage + ".previous", "rb") as f:
                self.assertEqual(f.read(), OLD_APP)
            self.click_button(prompt[0], 0)  # "Restart"
            self.assertEqual(shell.wait_exit(20), 0, shell.stderr_lines())
            self.assertEqual(self.update_lines(shell), [])
            recorded = wait_until(self.recorded_start, 20, 0.05)
        # The old process gave up the single-instance name before it started the new one.
        self.assertEqual(recorded, ARGS + ["held=false", "cwd=" + shell.home])
        # The new file ended with status 0 before showing a window: nothing was proven
        # either way, and the previous file stays for the next start to settle.
        self.assertTrue(os.path.exists(self.appimage + ".previous"))

    def test_an_inherited_appimage_is_not_replaced(self):
        """APPIMAGE passed down by another program's image (a browser that starts the shell
        for a link) names a file that is not this shell's: an unpackaged copy replaces its
        own executable, never that file."""
        copy_dir = tempfile.mkdtemp(prefix="corvellan-copy-", dir=self.dir)
        executable = os.path.join(copy_dir, "corvellan-core")
        for name in ("corvellan-core", "libcorvellan-ui.so", "corvellan-update"):
            shutil.copy2(os.path.join(os.path.dirname(UPDATE_BINARY), name), copy_dir)
        other_dir = tempfile.mkdtemp(prefix="corvellan-other-", dir=self.dir)
        script = self.release()
        for appdir in (None, other_dir):
            with self.subTest(appdir=appdir):
                shutil.copy2(os.path.join(os.path.dirname(UPDATE_BINARY), "corvellan-core"), executable)
                env = {"APPDIR": appdir} if appdir else {"APPDIR": ""}
                with self.shell(binary=executable, env=env) as shell:
                    shell.wait_for_window()
                    prompt = wait_until(lambda: self.prompts(shell), 60, 0.1)
                    self.assertTrue(prompt, ["no prompt"] + shell.stderr_lines())
                    ignored = [line for line in shell.stderr_lines() if line.startswith("ignored APPIMAGE=")]
                    self.assertEqual(ignored, ["ignored APPIMAGE=" + self.appimage +
                                               ": this program does not run from that image's APPDIR"])
                    self.assertEqual(self.installed(), OLD_APP)
                    with open(executable, "rb") as f:
                        self.assertEqual(f.read(), script)
                    self.click_button(prompt[0], 1)  # "Later"
                    self.assertTrue(wait_until(lambda: not self.prompts(shell), 20), "the prompt stayed")
                    shell.close_window()
                    self.assertEqual(shell.wait_exit(20), 0, shell.stderr_lines())

    def copy_of_the_shell(self):
        """An unpackaged copy of the update build in a folder of its own: its executable is
        the installed file (APPDIR empty, so APPIMAGE counts for nothing)."""
        copy_dir = tempfile.mkdtemp(prefix="corvellan-copy-", dir=self.dir)
        for name in ("corvellan-core", "libcorvellan-ui.so", "corvellan-update"):
            shutil.copy2(os.path.join(os.path.dirname(UPDATE_BINARY), name), copy_dir)
        return os.path.join(copy_dir, "corvellan-core")

    def release_of(self, member, version="0.5.0", mode=0o755):
        """A signed release of `version` whose AppImage member is `member` (with permission
        bits `mode`), served."""
        data = io.BytesIO()
        with tarfile.open(fileobj=data, mode="w:gz") as tar:
            info = tarfile.TarInfo(f"Corvellan_Core_{version}.AppImage")
            info.size, info.mode = len(member), mode
            tar.addfile(info, io.BytesIO(member))
        name = f"release-{version}-{len(os.listdir(self.dir))}.tar.gz"
        path, sig = self.sign(name, data.getvalue(), comment=f"timestamp:1714564800\tversion:{version}")
        self.routes({"/desktop/latest.json": {"body": json.dumps(self.manifest("/" + name, sig, version))},
                     "/" + name: {"body_file": path}})
        return "/" + name

    def shells_running(self, executable, but=()):
        """Pids of processes running `executable`, other than `but`."""
        pids = []
        for entry in os.listdir("/proc"):
            try:
                if entry.isdigit() and int(entry) not in but and os.readlink(f"/proc/{entry}/exe") == executable:
                    pids.append(int(entry))
            except OSError:
                continue
        return pids

    def end_shells(self, executable):
        for pid in self.shells_running(executable):
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass

    def test_an_update_that_does_not_start_is_rolled_back(self):
        """An unpackaged copy installs an update that cannot start (a program that ends with
        status 127, as one whose library is missing does). After "Restart" the old shell
        waits for it, puts its own executable back, starts it with the same arguments and
        names the rollback in one line; the shell so restored shows the desk page and does
        not download that version again, at once or at its next start."""
        if harness.WAYLAND:
            self.skipTest("the restored shell's window is looked up with xdotool")
        executable = self.copy_of_the_shell()
        with open(executable, "rb") as f:
            old_bytes = f.read()
        package = self.release_of(b"#!/bin/sh\nexit 127\n")
        line = "update to 0.5.0 did not start (it ended with status 127): went back to 0.4.0"
        skipped = "update to 0.5.0 skipped: it did not start here before"
        self.addCleanup(self.end_shells, executable)
        home = tempfile.mkdtemp(prefix="corvellan-home-", dir=self.dir)  # for both starts
        with self.shell(binary=executable, args=ARGS, env={"APPDIR": ""}, home=home) as shell:
            shell.wait_for_window()
            prompt = wait_until(lambda: self.prompts(shell), 60, 0.1)
            self.assertTrue(prompt, ["no prompt"] + shell.stderr_lines())
            downloads = len(self.requests(package))
            desk_requests = len(self.desk.requests)
            self.click_button(prompt[0], 0)  # "Restart"
            self.assertEqual(shell.wait_exit(90), 0, shell.stderr_lines())
            self.assertEqual(shell.line_count(line), 1, shell.stderr_lines())
            with open(executable, "rb") as f:
                self.assertTrue(f.read() == old_bytes, "the executable is not the old one")
            self.assertFalse(os.path.exists(executable + ".previous"))
            restored = self.shells_running(executable, but=(shell.proc.pid,))
            self.assertEqual(len(restored), 1, restored)
            with open(f"/proc/{restored[0]}/cmdline", "rb") as f:
                self.assertEqual(f.read().split(b"\0")[1:-1], [a.encode() for a in ARGS])
            self.assertTrue(wait_until(lambda: find_windows(restored, visible=True), 30), "no window came back")
            self.assertIsNotNone(self.desk.wait_for_request("/desk", timeout=30, after=desk_requests))
            # Its own update check finds 0.5.0 announced still, and leaves it.
            self.assertIsNotNone(shell.wait_for_stderr(skipped, timeout=60), shell.stderr_lines())
            send_wm_delete(find_windows(restored, visible=True)[0])
            self.assertTrue(wait_until(lambda: not os.path.exists(f"/proc/{restored[0]}"), 20), "it stayed")
            self.assertEqual(len(self.requests(package)), downloads)
        with self.shell(binary=executable, env={"APPDIR": ""}, home=home) as again:
            again.wait_for_window()
            self.assertIsNotNone(again.wait_for_stderr(skipped, timeout=60), again.stderr_lines())
            self.assertEqual(self.prompts(again), [])
            again.close_window()
            self.assertEqual(again.wait_exit(20), 0)
        self.assertEqual(len(self.requests(package)), downloads)

    def test_an_update_that_starts_leaves_no_previous_file(self):
        """The same copy updated to a version that starts (the update build itself): once its
        window has shown its first page, the old shell removes the previous file and ends."""
        if harness.WAYLAND:
            self.skipTest("the new shell's window is looked up with xdotool")
        executable = self.copy_of_the_shell()
        with open(executable, "rb") as f:
            new_bytes = f.read()
        with open(executable, "ab") as f:
            f.write(b"the installed copy")  # ignored by the loader; tells the two files apart
        self.release_of(new_bytes)
        self.addCleanup(self.end_shells, executable)
        with self.shell(binary=executable, args=ARGS, env={"APPDIR": ""}) as shell:
            shell.wait_for_window()
            prompt = wait_until(lambda: self.prompts(shell), 60, 0.1)
            self.assertTrue(prompt, ["no prompt"] + shell.stderr_lines())
            self.assertTrue(os.path.exists(executable + ".previous"))
            self.routes({"/desktop/latest.json": {"status": 204}})
            self.click_button(prompt[0], 0)  # "Restart"
            self.assertEqual(shell.wait_exit(90), 0, shell.stderr_lines())
            # Ended once the new shell had proven it started, the previous file gone.
            self.assertFalse(os.path.exists(executable + ".previous"))
            self.assertEqual(self.update_lines(shell), [])
            started = self.shells_running(executable, but=(shell.proc.pid,))
            self.assertEqual(len(started), 1, started)
            window = wait_until(lambda: find_windows(started, visible=True), 30)
            self.assertTrue(window)
            send_wm_delete(window[0])
            self.assertTrue(wait_until(lambda: not os.path.exists(f"/proc/{started[0]}"), 20), "it stayed")
        with open(executable, "rb") as f:
            self.assertTrue(f.read() == new_bytes, "the executable is not the new one")

    def shell_children(self, shell):
        """The programs the shell's own process has running: (pid, file name) pairs."""
        children = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat_text = f.read()
                if int(stat_text[stat_text.rindex(")") + 2:].split()[1]) == shell.proc.pid:
                    children.append((int(entry), os.path.basename(os.readlink(f"/proc/{entry}/exe"))))
            except (OSError, ValueError):
                continue  # not a process, or gone meanwhile
        return children

    def test_the_network_client_stays_out_of_the_shell(self):
        """The check, download, verification and installation run in the update helper: the
        shell's own process never maps the HTTP client or the archive reader, and once it
        asks "Update ready" the helper has ended."""
        script = self.release()
        with self.shell() as shell:
            shell.wait_for_window()
            prompt = wait_until(lambda: self.prompts(shell), 60, 0.1)
            self.assertTrue(prompt, ["no prompt"] + shell.stderr_lines())
            self.assertEqual(self.installed(), script)
            with open(f"/proc/{shell.proc.pid}/maps") as f:
                mapped = {os.path.basename(line.split()[5]) for line in f if len(line.split()) > 5}
            self.assertEqual([name for name in mapped if name.startswith(("libcurl", "libarchive"))], [])
            self.assertEqual([child for child in self.shell_children(shell) if child[1] == "corvellan-update"], [])
            self.click_button(prompt[0], 1)  # "Later"
            self.assertTrue(wait_until(lambda: not self.prompts(shell), 20), "the prompt stayed")
            shell.close_window()
            self.assertEqual(shell.wait_exit(20), 0)
            self.assertEqual(self.update_lines(shell), [])

    def test_a_failing_helper_is_one_line(self):
        """A copy of the shell whose update helper is missing, not a program, ends without a
        report, prints something else or dies: one "update check failed: …" line naming
        that. A helper's error is printed as it reported it; it gets the installed file and
        the bundle type (an unpackaged build's is unknown)."""
        copy_dir = tempfile.mkdtemp(prefix="corvellan-copy-", dir=self.dir)
        for name in ("corvellan-core", "libcorvellan-ui.so"):
            shutil.copy2(os.path.join(os.path.dirname(UPDATE_BINARY), name), copy_dir)
        helper = os.path.join(copy_dir, "corvellan-update")
        self.routes({"/desktop/latest.json": {"status": 204}})
        cases = [
            ("missing", None, 0o755, "corvellan-update not found: No such file or directory"),
            ("not executable", "printf '{\"none\":true}\\n'", 0o644,
             "corvellan-update not found: Permission denied"),
            ("no report", "exit 0", 0o755, "corvellan-update gave no outcome"),
            ("something else", "echo installed 0.5.0", 0o755, "corvellan-update gave a malformed outcome"),
            ("exit status", "printf '{\"none\":true}\\n'; exit 3", 0o755, "corvellan-update ended with status 3"),
            ("killed", "kill -9 $$", 0o755, "corvellan-update was ended by signal 9"),
            ("reported error", "printf '{\"error\":\"%s|%s\"}\\n' \"$1\" \"$2\"", 0o755,
             self.appimage + "|unknown"),
        ]
        for name, body, mode, error in cases:
            with self.subTest(name):
                if os.path.exists(helper):
                    os.unlink(helper)
                if body is not None:
                    with open(helper, "w") as f:
                        f.write("#!/bin/sh\n" + body + "\n")
                    os.chmod(helper, mode)
                with self.shell(binary=os.path.join(copy_dir, "corvellan-core"), env={"APPDIR": copy_dir}) as shell:
                    shell.wait_for_window()
                    self.assertEqual(shell.wait_for_stderr(FAILED, timeout=30), FAILED + error, shell.stderr_lines())
                    self.assertEqual(self.prompts(shell), [])
                    shell.close_window()
                    self.assertEqual(shell.wait_exit(20), 0)
                    lines = shell.read_to_end()
                    self.assertIsNotNone(lines, "standard error stayed open")
                    self.assertEqual([line for line in lines if "update" in line.lower()], [FAILED + error])
                self.assertEqual(self.installed(), OLD_APP)

    def recorded_start(self):
        """The lines the new file recorded when it was started, once complete."""
        try:
            with open(self.relaunched) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return None
        return lines if lines and lines[-1].startswith("cwd=") else None

    def test_later_and_closing_the_prompt_keep_running(self):
        for name, answer in [("Later", lambda shell, prompt: self.click_button(prompt, 1)),
                             ("closed", lambda shell, prompt: self.close_prompt(prompt))]:
            with self.subTest(name):
                self.setUp()
                script = self.release()
                with self.shell(args=ARGS) as shell:
                    shell.wait_for_window()
                    prompt = wait_until(lambda: self.prompts(shell), 60, 0.1)
                    self.assertTrue(prompt, ["no prompt"] + shell.stderr_lines())
                    answer(shell, prompt[0])
                    self.assertTrue(wait_until(lambda: not self.prompts(shell), 20), "the prompt stayed")
                    self.assertTrue(shell.alive())
                    self.assertTrue(shell.window_ids(), "the main window went")
                    shell.close_window()
                    self.assertEqual(shell.wait_exit(20), 0)
                    self.assertEqual(self.update_lines(shell), [])
                # Installed all the same; it takes effect at the next start.
                self.assertEqual(self.installed(), script)
                self.assertFalse(os.path.exists(self.relaunched))

    def test_a_release_made_by_the_release_tool_installs(self):
        """The round trip a real release takes: scripts/release signs the package with the
        feed's key and writes latest.json; served as the tool laid it out, the shell finds,
        verifies and installs it."""
        member = b"#!/bin/sh\necho the 0.6.0 release\n"
        package = os.path.join(self.dir, "corvellan-core-0.6.0-x86_64.AppImage.tar.gz")
        with tarfile.open(package, mode="w:gz") as tar:
            info = tarfile.TarInfo("corvellan-core-0.6.0-x86_64.AppImage")
            info.size, info.mode = len(member), 0o755
            tar.addfile(info, io.BytesIO(member))
        out = tempfile.mkdtemp(prefix="corvellan-release-", dir=self.dir)
        subprocess.run([os.path.join(SOURCE_DIR, "scripts", "release"), "--version", "0.6.0", "--notes", "Round trip.",
                        "--key", FEED_KEY, "--out", out, "--base-url", "https://updates.corvellan.test/desktop",
                        package], check=True, capture_output=True, stdin=subprocess.DEVNULL)
        self.routes({"/desktop/" + name: {"body_file": os.path.join(out, name)} for name in os.listdir(out)})
        with self.shell() as shell:
            shell.wait_for_window()
            prompt = wait_until(lambda: self.prompts(shell), 60, 0.1)
            self.assertTrue(prompt, ["no prompt"] + shell.stderr_lines())
            self.assertEqual(self.installed(), member)
            self.assertEqual(stat.S_IMODE(os.stat(self.appimage).st_mode), 0o755)
            self.click_button(prompt[0], 1)  # "Later"
            self.assertTrue(wait_until(lambda: not self.prompts(shell), 20), "the prompt stayed")
            shell.close_window()
            self.assertEqual(shell.wait_exit(20), 0)
            self.assertEqual(self.update_lines(shell), [])

    def test_insecure_transport_is_refused(self):
        plain = RecordingServer()
        self.addCleanup(plain.close)
        path, sig = self.sign("good.AppImage", b"\x7fELF" + b"g" * 100)
        manifest = self.manifest("/good.AppImage", sig)
        manifest["platforms"]["linux-x86_64"]["url"] = plain.url("/good.AppImage")
        cases = [
            ("redirect to http", {"/desktop/latest.json": {"status": 302, "location": plain.url("/latest.json")}},
             "error sending request (redirected to a URL that is not https) for url (" + ENDPOINT + ")"),
            ("http download URL", {"/desktop/latest.json": {"body": json.dumps(manifest)}},
             "error sending request (the URL is not https) for url (" + plain.url("/good.AppImage") + ")"),
        ]
        for name, routes, error in cases:
            with self.subTest(name):
                self.routes(routes)
                self.assertEqual(self.run_cycle(expect_line=True), [FAILED + error])
        self.assertEqual(plain.requests, [])
        self.assertEqual(self.installed(), OLD_APP)

    def test_endless_manifest_body(self):
        self.routes({"/desktop/latest.json": {"endless": True}})
        with self.shell() as shell:
            shell.wait_for_window()
            line = shell.wait_for_stderr(FAILED, timeout=60)
            self.assertEqual(line, FAILED + "request or response body error (response body larger than 4194304 "
                             "bytes) for url (" + ENDPOINT + ")")
            self.assertTrue(shell.alive())
            self.assertTrue(shell.window_ids())
            self.assertEqual(self.prompts(shell), [])
            self.assertEqual(len(self.update_lines(shell)), 1)
            shell.close_window()
            self.assertEqual(shell.wait_exit(20), 0)

    def test_closing_the_window_while_the_feed_hangs(self):
        self.routes({"/desktop/latest.json": {"hang": True}})
        before = len(self.requests("/desktop/latest.json"))
        with self.shell() as shell:
            shell.wait_for_window()
            self.assertTrue(self.wait_requests("/desktop/latest.json", before + 1))
            start = time.monotonic()
            shell.close_window()
            self.assertIsNotNone(shell.wait_exit(10), "the process kept running")
            self.assertLess(time.monotonic() - start, 10)
            self.assertTrue(shell.wait_tree_gone(10))
            self.assertEqual(self.update_lines(shell), [])

    def test_second_launch_starts_no_second_check(self):
        self.routes({"/desktop/latest.json": {"status": 204}})
        before = len(self.requests("/desktop/latest.json"))
        mark = len(self.connection_events())
        with self.shell() as first:
            first.wait_for_window()
            self.assertTrue(self.wait_requests("/desktop/latest.json", before + 1))
            # The second launch ends once the first shell has answered its forwarded command
            # line, which it does after handling it; a check the second launch made itself
            # would have had its answer before that.
            with self.shell(home=first.home) as second:
                self.assertEqual(second.wait_exit(20), 0, second.stderr_lines())
            # Then the first shell ends: once it is gone and the feed has seen every
            # connection it took end, every request either launch made is in its log.
            first.close_window()
            self.assertEqual(first.wait_exit(20), 0, first.stderr_lines())
            self.assertTrue(first.wait_tree_gone())
            self.assert_feed_quiet(mark)
            self.assertEqual(len(self.requests("/desktop/latest.json")), before + 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
