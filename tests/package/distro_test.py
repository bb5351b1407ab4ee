# SPDX-License-Identifier: MIT
"""The packages on other distributions than the build's: Debian roots made once per
machine by tests/harness/roots.py (distro_roots.py makes them first), each test in a
writable overlay of its own over the kept root, under bwrap with the X display's
sockets and the session bus bound in and the host's loopback network (the desk server).

- Debian 13 ("trixie": WebKitGTK 4.1 and the libraries the README names for the
  AppImage, nothing else): `apt-get install ./corvellan-core_….deb` installs the .deb
  and nothing besides, its shell requests the desk page; the AppImage, extracted and run
  (there is no FUSE in the root), requests the desk page; with libarchive removed, the
  image names it with Debian 13's package, libarchive13t64.
- Debian 12 bare ("bookworm" minbase, no WebKitGTK, no GLib): the image ends with the
  one line naming what to install, Debian 12's names, status 127, nothing extracted.
- The table's Debian names are Debian's: in Debian 13 dpkg names each library's package
  as the table does, and Debian 12's and 13's archives know every name the table gives.

Skipped without root, debootstrap, unshare and bwrap, or when the roots are not made and
Debian's mirror cannot be reached."""
import os
import shutil
import subprocess
import tempfile
import unittest

import roots
from harness import BINARY_DIR, RecordingServer, Shell, find_windows, send_wm_delete, wait_until

TABLE_TOOL = os.path.join(BINARY_DIR, "tests", "host", "host_libraries_table")
LEAD = "Corvellan Core cannot start: "
LIBRARY_FOLDER = "/usr/lib/x86_64-linux-gnu"
DESK = "/desk"
DESK_WAIT = 120  # seconds: a first start in a root builds the font cache


def table():
    out = subprocess.run([TABLE_TOOL], capture_output=True, text=True, check=True).stdout
    keys = ["soname", "programs", "comes_with", "debian", "debian_t64", "fedora", "opensuse", "arch"]
    return [dict(zip(keys, line.split("\t"))) for line in out.splitlines()]


class Distributions(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        why = roots.unavailable()
        if why:
            raise unittest.SkipTest(why)
        if any(roots.existing_root(name) is None for name in roots.ROOTS):
            why = roots.reachable()
            if why:
                raise unittest.SkipTest(f"the Debian roots are not made and {why}")
        cls.trixie = roots.ensure_root("trixie")
        cls.bookworm = roots.ensure_root("bookworm")
        cls.dir = tempfile.mkdtemp(prefix="corvellan-distro-")
        os.chmod(cls.dir, 0o755)
        packages = os.path.join(cls.dir, "packages")
        result = subprocess.run(["cpack", "-G", "DEB;External", "-B", packages], cwd=BINARY_DIR,
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError("cpack failed:\n" + result.stdout + result.stderr)
        names = os.listdir(packages)
        cls.deb = os.path.join(packages, next(n for n in names if n.endswith(".deb")))
        cls.image = os.path.join(packages, next(n for n in names if n.endswith(".AppImage")))
        cls.desk = RecordingServer()
        cls.desk.route(DESK, body="<!DOCTYPE html><title>desk</title><p>desk</p>")

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def home(self):
        home = tempfile.mkdtemp(prefix="home-", dir=self.dir)
        self.addCleanup(shutil.rmtree, home, True)
        return home

    def run_in(self, session, argv, home=None, **env):
        """argv run in the root to its end, without a terminal: status, stdout, stderr lines."""
        e = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8", "HOME": home or "/root"}
        e.update(env)
        command = session.command(argv, binds=[home] if home else [], ro_binds=[os.path.dirname(self.image)])
        result = subprocess.run(command, env=e, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=600)
        return result.returncode, result.stdout, result.stderr.splitlines()

    def start_shell(self, session, argv, **env):
        """argv started in the root as the harness starts the shell, once it has requested
        the desk page; it fails at once when it ends first."""
        home = self.home()
        command = session.command(argv, binds=[home], ro_binds=[os.path.dirname(self.image)], chdir=home)
        before = len(self.desk.requests)
        shell = Shell(desk_url=self.desk.url(DESK), binary=shutil.which(command[0]), args=command[1:], home=home,
                      env=env)
        self.addCleanup(shell.close)
        for _ in range(DESK_WAIT):
            if self.desk.wait_for_request(DESK, timeout=1, after=before) is not None:
                return shell
            if not shell.alive():
                break
        self.fail([f"no request for the desk page (status {shell.wait_exit(0)})"] + shell.stderr_lines())

    def close(self, shell):
        """Closes its window as a window manager would; the shell is bwrap's child, so its
        window is found among the processes of the session."""
        windows = wait_until(lambda: find_windows(shell.session_pids(), visible=True), 30)
        self.assertTrue(windows, ["no window"] + shell.stderr_lines())
        send_wm_delete(windows[0])
        self.assertEqual(shell.wait_exit(30), 0, shell.stderr_lines())

    # --- Debian 13 -----------------------------------------------------------------------

    def test_deb_installs_with_apt_on_debian_13(self):
        with roots.RootSession(self.trixie) as session:
            status, out, err = self.run_in(session, ["apt-get", "install", "-y", "--no-install-recommends", self.deb],
                                           DEBIAN_FRONTEND="noninteractive")
            self.assertEqual(status, 0, out + "\n".join(err))
            # Its dependencies are met by what the root holds: nothing else is installed.
            self.assertIn("0 upgraded, 1 newly installed, 0 to remove", out)
            status, out, _ = self.run_in(session, ["dpkg-query", "-W", "-f", "${db:Status-Status}", "corvellan-core"])
            self.assertEqual((status, out), (0, "installed"))
            shell = self.start_shell(session, ["/usr/bin/corvellan-core"])
            self.close(shell)

    def test_appimage_requests_the_desk_page_on_debian_13(self):
        with roots.RootSession(self.trixie) as session:
            shell = self.start_shell(session, [self.image], APPIMAGE_EXTRACT_AND_RUN="1")
            self.assertTrue(os.path.isdir(os.path.join(shell.home, ".cache", "corvellan-appimage")))
            self.close(shell)

    def test_appimage_names_debian_13_package(self):
        with roots.RootSession(self.trixie) as session:
            status, _, err = self.run_in(session, ["sh", "-c", f"rm {LIBRARY_FOLDER}/libarchive.so.13*"])
            self.assertEqual(status, 0, err)
            home = self.home()
            status, out, err = self.run_in(session, [self.image], home=home)
            self.assertEqual((status, err, out),
                             (127, [LEAD + "this system lacks the library libarchive.so.13 (package libarchive13t64)"],
                              ""))
            self.assertEqual(os.listdir(home), [])

    # --- Debian 12, bare ------------------------------------------------------------------

    def test_appimage_names_what_to_install_on_bare_debian_12(self):
        with roots.RootSession(self.bookworm) as session:
            for env in ({}, {"APPIMAGE_EXTRACT_AND_RUN": "1"}):
                home = self.home()
                status, out, err = self.run_in(session, [self.image], home=home, **env)
                self.assertEqual((status, err, out), (127, [
                    LEAD + "this system lacks the libraries libwebkit2gtk-4.1.so.0 (package libwebkit2gtk-4.1-0), "
                    "libbrotlidec.so.1 (package libbrotli1), libarchive.so.13 (package libarchive13) and "
                    "libcurl.so.4 (package libcurl4)"], ""), env)
                self.assertEqual(os.listdir(home), [], "something was extracted")

    # --- the table's Debian names ---------------------------------------------------------

    def test_table_names_debians_packages(self):
        rows = table()
        with roots.RootSession(self.trixie) as session:
            paths = [f"{LIBRARY_FOLDER}/{row['soname']}" for row in rows]
            status, out, err = self.run_in(session, ["dpkg-query", "-S", *paths])
            self.assertEqual(status, 0, err)
            owners = {}
            for line in out.splitlines():
                package, _, path = line.partition(": ")
                owners[path] = package.split(":")[0]
            self.assertEqual({row["soname"]: owners.get(f"{LIBRARY_FOLDER}/{row['soname']}") for row in rows},
                             {row["soname"]: row["debian_t64"] for row in rows})
        for root, column in ((self.bookworm, "debian"), (self.trixie, "debian_t64")):
            names = sorted({row[column] for row in rows})
            with self.subTest(os.path.basename(root)), roots.RootSession(root) as session:
                script = 'for p; do apt-cache show --no-all-versions "$p" >/dev/null 2>&1 || echo "$p"; done'
                status, out, _ = self.run_in(session, ["sh", "-c", script, "sh", *names])
                self.assertEqual((status, out.split()), (0, []), "names the archive does not know")


if __name__ == "__main__":
    unittest.main()
