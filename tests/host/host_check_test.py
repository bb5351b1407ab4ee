# SPDX-License-Identifier: MIT
"""What the programs say when the host lacks a library they need, on this host with
libraries hidden and another distribution's os-release (tests/harness/host_view.py; as
root, skipped otherwise): one line naming each missing library and the package that
provides it on that distribution, status 127.

- The AppImage's runtime (build/packaging/corvellan-appimage-runtime at the head of a
  small image packed here) says it before it mounts or extracts anything: its program
  never runs, nothing is mounted, no copy is made. A library on LD_LIBRARY_PATH counts
  as present. Its own options that need nothing of the host still work.
- The shell (build/corvellan-core) says it when its UI library cannot load, naming also
  a library the loader names that the table does not hold.
- Started without a terminal, the same text reaches the desktop: a Notify call on the
  session bus, answered here by a fake notification service (fake_notifications.py),
  found by $DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus. From a terminal there is
  none; without a bus or a service, the line alone.
- The shell with the update helper's libarchive hidden keeps its window and writes one
  "update check failed: …" line naming it, never the loader's message (needs the X
  display)."""
import json
import os
import pty
import shutil
import subprocess
import tempfile
import unittest

from harness import BINARY, BINARY_DIR, NO_BUS_ADDRESS, RecordingServer, SessionBus, Shell
import host_view

RUNTIME = os.path.join(BINARY_DIR, "packaging", "corvellan-appimage-runtime")
SYSTEM_PYTHON = "/usr/bin/python3"  # python3-gi is the system's
FAKE_SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_notifications.py")
LEAD = "Corvellan Core cannot start: "
WEBKIT = "libwebkit2gtk-4.1.so.0"
ARCHIVE = "libarchive.so.13"
DEBIAN_12 = 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\nID=debian\n'
DEBIAN_13 = 'ID=debian\nVERSION_ID="13"\nVERSION_CODENAME=trixie\n'
# The image's program: leaves a mark, so a start that reached it shows.
PROGRAM = '#!/bin/sh\ntouch "$MARK"\n'

# os-release text, then the packages of the engine and of libarchive there.
DISTRIBUTIONS = [
    ("debian_12", DEBIAN_12, "libwebkit2gtk-4.1-0", "libarchive13"),
    ("ubuntu_24_04", 'ID=ubuntu\nID_LIKE=debian\nVERSION_ID="24.04"\nUBUNTU_CODENAME=noble\n',
     "libwebkit2gtk-4.1-0", "libarchive13t64"),
    ("fedora", 'NAME="Fedora Linux"\nVERSION_ID=41\nID=fedora\n', "webkit2gtk4.1", "libarchive"),
    ("rocky", 'ID="rocky"\nID_LIKE="rhel centos fedora"\nVERSION_ID="9.4"\n', "webkit2gtk4.1", "libarchive"),
    ("opensuse", 'ID="opensuse-tumbleweed"\nID_LIKE="opensuse suse"\n', "libwebkit2gtk-4_1-0", "libarchive13"),
    ("arch", "NAME=\"Arch Linux\"\nID=arch\n", "webkit2gtk-4.1", "libarchive"),
    ("unknown", "ID=gentoo\n", None, None),
    ("no_os_release", "", None, None),
]


def named(soname, package):
    return soname + (f" (package {package})" if package else "")


def pack(appdir, image):
    squashfs = image + ".squashfs"
    subprocess.run(["mksquashfs", appdir, squashfs, "-comp", "zstd", "-all-root", "-no-xattrs", "-noappend",
                    "-quiet", "-no-progress"], check=True, stdout=subprocess.DEVNULL)
    with open(RUNTIME, "rb") as f, open(squashfs, "rb") as g, open(image, "wb") as out:
        out.write(f.read() + g.read())
    os.unlink(squashfs)
    os.chmod(image, 0o755)


class NotificationService:
    """fake_notifications.py on a bus; calls() once the callers have ended."""

    def __init__(self, address):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        self.proc = subprocess.Popen([SYSTEM_PYTHON, FAKE_SERVICE], env=env, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            raise RuntimeError("the fake notification service did not start")

    def calls(self):
        self.proc.terminate()
        out, _ = self.proc.communicate(10)
        return [json.loads(line) for line in out.splitlines() if line.strip()]


class HostCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = host_view.unavailable()
        if why:
            raise unittest.SkipTest(why)
        if shutil.which("mksquashfs") is None:
            raise unittest.SkipTest("mksquashfs is needed (scripts/deps installs it)")
        cls.dir = tempfile.mkdtemp(prefix="corvellan-host-check-")
        appdir = os.path.join(cls.dir, "AppDir")
        os.makedirs(appdir)
        with open(os.path.join(appdir, "AppRun"), "w") as f:
            f.write(PROGRAM)
        os.chmod(os.path.join(appdir, "AppRun"), 0o755)
        cls.image = os.path.join(cls.dir, "Test.AppImage")
        pack(appdir, cls.image)
        cls.has_gi = subprocess.run([SYSTEM_PYTHON, "-c", "import gi"], capture_output=True).returncode == 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="home-", dir=self.dir)
        self.tmp = tempfile.mkdtemp(prefix="tmp-", dir=self.dir)
        self.mark = os.path.join(self.dir, "ran")
        if os.path.exists(self.mark):
            os.unlink(self.mark)

    def env(self, **extra):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TMPDIR": self.tmp,
             "MARK": self.mark, "DBUS_SESSION_BUS_ADDRESS": NO_BUS_ADDRESS, "CORVELLAN_DESK_URL": "http://127.0.0.1:9/"}
        e.update(extra)
        return {k: v for k, v in e.items() if v is not None}

    def run_in(self, view, argv, terminal=False, **env):
        """argv run in the view to its end without a terminal (or with one for standard
        input and error): status, standard error's lines, standard output."""
        if terminal:
            leader, follower = pty.openpty()
            try:
                proc = subprocess.run(view.command(argv), env=self.env(**env), stdin=follower, stderr=follower,
                                      stdout=subprocess.PIPE, timeout=60)
            finally:
                os.close(follower)
            text = b""
            try:
                while chunk := os.read(leader, 65536):
                    text += chunk
            except OSError:  # the terminal's other end is closed: all is read
                pass
            os.close(leader)
            return proc.returncode, text.decode().replace("\r\n", "\n").splitlines(), proc.stdout.decode()
        proc = subprocess.run(view.command(argv), env=self.env(**env), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        return proc.returncode, proc.stderr.decode().splitlines(), proc.stdout.decode()

    def assert_nothing_of_the_image_used(self):
        self.assertFalse(os.path.exists(self.mark), "the image's program ran")
        self.assertEqual(os.listdir(self.tmp), [], "something was mounted or made under TMPDIR")
        self.assertEqual(os.listdir(self.home), [], "a copy was extracted")

    # --- the runtime ---------------------------------------------------------------------

    def test_runtime_names_each_library_and_its_package(self):
        for name, os_release, engine, archive in DISTRIBUTIONS:
            with self.subTest(name), host_view.HostView(hide=[WEBKIT, ARCHIVE], os_release=os_release) as view:
                line = f"{LEAD}this system lacks the libraries {named(WEBKIT, engine)} and {named(ARCHIVE, archive)}"
                for how, argv, env in [("mounted", [self.image], {}),
                                       ("extract and run", [self.image], {"APPIMAGE_EXTRACT_AND_RUN": "1"}),
                                       ("option", [self.image, "--appimage-extract-and-run"], {})]:
                    status, err, out = self.run_in(view, argv, **env)
                    self.assertEqual((status, err, out), (127, [line], ""), how)
                    self.assert_nothing_of_the_image_used()

    def test_runtime_options_that_need_nothing_of_the_host(self):
        with host_view.HostView(hide=[WEBKIT], os_release=DEBIAN_12) as view:
            status, err, out = self.run_in(view, [self.image, "--appimage-version"])
            self.assertEqual((status, err), (0, []))
            self.assertTrue(out.startswith("corvellan-appimage "), out)
            status, err, _ = self.run_in(view, ["sh", "-c", f'cd "{self.home}" && exec "{self.image}" '
                                                           "--appimage-extract"])
            self.assertEqual((status, err), (0, []))
            self.assertTrue(os.path.isfile(os.path.join(self.home, "squashfs-root", "AppRun")))

    def test_runtime_starts_the_program_when_nothing_is_missing(self):
        with host_view.HostView(os_release=DEBIAN_12) as view:
            status, err, _ = self.run_in(view, [self.image], APPIMAGE_EXTRACT_AND_RUN="1")
            self.assertEqual(status, 0, err)
            self.assertTrue(os.path.exists(self.mark))

    def test_runtime_takes_libraries_on_the_library_path(self):
        found = host_view.library_folders(ARCHIVE)[0]
        own = os.path.join(self.dir, "own libraries")
        os.makedirs(own, exist_ok=True)
        shutil.copyfile(os.path.realpath(os.path.join(found, ARCHIVE)), os.path.join(own, ARCHIVE))
        with host_view.HostView(hide=[ARCHIVE], os_release=DEBIAN_12) as view:
            status, err, _ = self.run_in(view, [self.image], APPIMAGE_EXTRACT_AND_RUN="1", LD_LIBRARY_PATH=own)
            self.assertEqual(status, 0, err)
            self.assertTrue(os.path.exists(self.mark))
        os.unlink(self.mark)
        with host_view.HostView(hide=[ARCHIVE, WEBKIT], os_release=DEBIAN_12) as view:
            status, err, _ = self.run_in(view, [self.image], LD_LIBRARY_PATH=f"/nonexistent:{own}")
            self.assertEqual((status, err), (127, [f"{LEAD}this system lacks the library "
                                                   f"{named(WEBKIT, 'libwebkit2gtk-4.1-0')}"]))

    # --- the shell ------------------------------------------------------------------------

    def test_shell_names_the_missing_libraries(self):
        rows = [
            ("engine", [WEBKIT], f"the library {named(WEBKIT, 'libwebkit2gtk-4.1-0')}"),
            ("toolkit", ["libgtk-3.so.0"], "the library libgtk-3.so.0 (package libgtk-3-0t64)"),
            ("engine_and_toolkit", [WEBKIT, "libgtk-3.so.0"], f"the library {named(WEBKIT, 'libwebkit2gtk-4.1-0')}"),
            ("a_library_of_the_engine_outside_the_table", ["libjpeg.so.62"], "the library libjpeg.so.62"),
        ]
        with SessionBus() as bus:
            for name, hide, text in rows:
                with self.subTest(name), host_view.HostView(hide=hide, os_release=DEBIAN_13) as view:
                    status, err, out = self.run_in(view, [BINARY], DBUS_SESSION_BUS_ADDRESS=bus.address)
                    self.assertEqual((status, err, out), (127, [LEAD + "this system lacks " + text], ""))

    # --- the notification ---------------------------------------------------------------

    def test_without_a_terminal_the_line_reaches_the_desktop(self):
        if not self.has_gi:
            self.skipTest("the fake notification service needs python3-gi (scripts/deps installs it)")
        line = f"{LEAD}this system lacks the library {named(WEBKIT, 'libwebkit2gtk-4.1-0')}"
        for name, argv in [("runtime", [self.image]), ("shell", [BINARY])]:
            with self.subTest(name), SessionBus() as bus:
                service = NotificationService(bus.address)
                with host_view.HostView(hide=[WEBKIT], os_release=DEBIAN_13) as view:
                    status, err, _ = self.run_in(view, argv, DBUS_SESSION_BUS_ADDRESS=bus.address)
                self.assertEqual((status, err), (127, [line]))
                calls = service.calls()
                self.assertEqual(len(calls), 1, calls)
                call = calls[0]
                self.assertEqual((call["app_name"], call["summary"], call["body"]),
                                 ("Corvellan Core", "Corvellan Core cannot start", line))
                self.assertEqual(call["hints"].get("urgency"), 2)
                self.assertEqual(call["hints"].get("desktop-entry"), "org.corvellan.desktop")

    def test_the_bus_of_the_runtime_folder(self):
        """Without DBUS_SESSION_BUS_ADDRESS, $XDG_RUNTIME_DIR/bus, as systemd's user
        sessions have it."""
        if not self.has_gi:
            self.skipTest("the fake notification service needs python3-gi (scripts/deps installs it)")
        runtime_dir = tempfile.mkdtemp(prefix="run-", dir=self.dir)
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><include>/usr/share/dbus-1/session.conf</include>"
                    f"<listen>unix:path={runtime_dir}/bus</listen></busconfig>\n")
        with SessionBus(config) as bus:
            service = NotificationService(bus.address)
            with host_view.HostView(hide=[WEBKIT], os_release=DEBIAN_13) as view:
                status, err, _ = self.run_in(view, [self.image], DBUS_SESSION_BUS_ADDRESS=None,
                                             XDG_RUNTIME_DIR=runtime_dir)
            self.assertEqual(status, 127, err)
            self.assertEqual([c["body"] for c in service.calls()], err)

    def test_from_a_terminal_the_line_alone(self):
        if not self.has_gi:
            self.skipTest("the fake notification service needs python3-gi (scripts/deps installs it)")
        with SessionBus() as bus:
            service = NotificationService(bus.address)
            with host_view.HostView(hide=[WEBKIT], os_release=DEBIAN_13) as view:
                status, err, _ = self.run_in(view, [self.image], terminal=True, DBUS_SESSION_BUS_ADDRESS=bus.address)
            self.assertEqual((status, err), (127, [f"{LEAD}this system lacks the library "
                                                   f"{named(WEBKIT, 'libwebkit2gtk-4.1-0')}"]))
            self.assertEqual(service.calls(), [])

    def test_without_a_service_or_a_bus_the_line_alone(self):
        line = f"{LEAD}this system lacks the library {named(WEBKIT, 'libwebkit2gtk-4.1-0')}"
        with SessionBus() as bus, host_view.HostView(hide=[WEBKIT], os_release=DEBIAN_13) as view:
            for name, env in [("no service", {"DBUS_SESSION_BUS_ADDRESS": bus.address}),
                              ("no bus", {"DBUS_SESSION_BUS_ADDRESS": NO_BUS_ADDRESS}),
                              ("no address", {"DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": self.tmp})]:
                with self.subTest(name):
                    self.assertEqual(self.run_in(view, [self.image], **env)[:2], (127, [line]))

    # --- the update helper ---------------------------------------------------------------

    def test_update_helper_lacking_its_library_is_one_line(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("needs the X display (scripts/with-session)")
        failed = "update check failed: this system lacks the library libarchive.so.13 (package libarchive13)"
        with RecordingServer() as desk, host_view.HostView(hide=[ARCHIVE], os_release=DEBIAN_12) as view:
            desk.route("/desk", body="<!DOCTYPE html><title>desk</title><p>desk</p>")
            command = view.command([BINARY])
            with Shell(desk_url=desk.url("/desk"), binary=shutil.which(command[0]), args=command[1:]) as shell:
                self.assertIsNotNone(desk.wait_for_request("/desk", timeout=60), shell.stderr_lines())
                self.assertEqual(shell.wait_for_stderr("update check failed", timeout=60), failed, shell.stderr_lines())
                shell.close_window()
                self.assertEqual(shell.wait_exit(30), 0)
                lines = shell.read_to_end()
                self.assertEqual([line for line in lines if "update" in line.lower() or "shared librar" in line],
                                 [failed])


if __name__ == "__main__":
    unittest.main()
