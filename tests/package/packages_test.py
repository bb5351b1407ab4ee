# SPDX-License-Identifier: MIT
"""cpack makes the three packages from the install rules, each with its bundle type
written into the packaged executable: the .deb (DEB; depends on WebKitGTK 4.1 and, for
the update client that loads it at run time, libcurl; installs with dpkg into a scratch
root), the .rpm (RPM; the same libraries required by soname), and the AppDir with the
AppImage archive the updater installs (APP; made with appimagetool, here a stand-in)."""
import configparser
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

SOURCE_DIR = os.environ["CORVELLAN_SOURCE_DIR"]
BINARY_DIR = os.environ["CORVELLAN_BINARY_DIR"]
APP_ID = "org.corvellan.desktop"
MARKER_PREFIX = b"CORVELLAN_BUNDLE_TYPE_1:"  # in step with src/update/bundle_type.cpp


def bundle_code(path):
    """The code in the executable's bundle type marker, which occurs exactly once."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(MARKER_PREFIX)
    if at < 0 or data.find(MARKER_PREFIX, at + 1) >= 0:
        return None
    return data[at + len(MARKER_PREFIX):at + len(MARKER_PREFIX) + 3].decode()


def one(directory, suffix):
    found = [name for name in os.listdir(directory) if name.endswith(suffix)]
    assert len(found) == 1, f"{suffix}: {found}"
    return os.path.join(directory, found[0])


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "rpmbuild", "rpm2cpio", "cpio")
                   if shutil.which(t) is None]
        if missing:
            raise unittest.SkipTest(f"not installed: {', '.join(missing)} (scripts/deps installs them)")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.tmp.name, "packages")
        # appimagetool is not packaged here: a stand-in records the AppDir it is given and
        # writes a file that starts like a type-2 AppImage.
        cls.tool_log = os.path.join(cls.tmp.name, "appimagetool.log")
        tool = os.path.join(cls.tmp.name, "appimagetool")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s'\n"
                    "head -c 8 /bin/true > \"$2\"; printf 'AI\\002' >> \"$2\"; tail -c +12 /bin/true >> \"$2\"\n"
                    % cls.tool_log)
        os.chmod(tool, 0o755)
        result = subprocess.run(["cpack", "-G", "DEB;RPM;External", "-B", cls.out],
                                cwd=BINARY_DIR, capture_output=True, text=True, env=dict(os.environ, APPIMAGETOOL=tool))
        if result.returncode != 0:
            raise AssertionError("cpack failed:\n" + result.stdout + result.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def extract(self, name):
        directory = os.path.join(self.tmp.name, name)
        os.makedirs(directory, exist_ok=True)
        return directory

    def test_deb(self):
        deb = one(self.out, ".deb")
        info = subprocess.run(["dpkg-deb", "--info", deb], capture_output=True, text=True)
        self.assertEqual(info.returncode, 0, info.stderr)
        field = lambda name: subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                                            check=True).stdout.strip()
        self.assertEqual(field("Package"), "corvellan-core")
        depends = [d.strip().split(" ")[0] for d in field("Depends").split(",")]
        for package in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4"):
            self.assertIn(package, depends)

        tree = self.extract("deb")
        subprocess.run(["dpkg-deb", "-x", deb, tree], check=True)
        self.assertEqual(bundle_code(os.path.join(tree, "usr", "bin", "corvellan-core")), "DEB")
        self.assertTrue(os.path.isfile(os.path.join(tree, "usr", "share", "applications", APP_ID + ".desktop")))
        # Caches belong to the system that installs the package, which rebuilds them.
        self.assertFalse(os.path.exists(os.path.join(tree, "usr", "share", "applications", "mimeinfo.cache")))

        if os.geteuid() != 0:
            self.skipTest("installing into a scratch root with dpkg --root needs root")
        root = self.extract("root")
        admin = os.path.join(root, "var", "lib", "dpkg")
        for folder in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, folder))
        for file in ("status", "available"):
            open(os.path.join(admin, file), "w").close()
        # The scratch root has none of the libraries, so their dependencies cannot be met
        # there: that is all --force-depends lets through.
        result = subprocess.run(["dpkg", "--root", root, "--log", os.devnull, "--force-depends", "-i", deb],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        status = subprocess.run(["dpkg", "--root", root, "-s", "corvellan-core"], capture_output=True, text=True)
        self.assertIn("Status: install ok installed", status.stdout)
        self.assertEqual(bundle_code(os.path.join(root, "usr", "bin", "corvellan-core")), "DEB")

    def test_rpm(self):
        rpm = one(self.out, ".rpm")
        requires = subprocess.run(["rpm", "-qp", "--requires", rpm], capture_output=True, text=True, check=True)
        required = requires.stdout.split("\n")
        for soname in ("libwebkit2gtk-4.1.so.0()(64bit)", "libgtk-3.so.0()(64bit)", "libcurl.so.4()(64bit)"):
            self.assertIn(soname, required)
        tree = self.extract("rpm")
        payload = subprocess.run(["rpm2cpio", rpm], capture_output=True, check=True).stdout
        subprocess.run(["cpio", "-idm", "--quiet"], input=payload, cwd=tree, check=True)
        self.assertEqual(bundle_code(os.path.join(tree, "usr", "bin", "corvellan-core")), "RPM")
        listing = subprocess.run(["rpm", "-qpl", rpm], capture_output=True, text=True, check=True).stdout.split("\n")
        self.assertIn(f"/usr/share/applications/{APP_ID}.desktop", listing)
        # Shared folders of the desktop belong to other packages.
        for shared in ("/usr/share/applications", "/usr/share/icons/hicolor", "/usr/share/metainfo"):
            self.assertNotIn(shared, listing)

    def test_appdir_and_appimage_archive(self):
        appdir = one(self.out, ".AppDir")
        program = os.path.join(appdir, "usr", "bin", "corvellan-core")
        self.assertEqual(bundle_code(program), "APP")
        self.assertTrue(os.access(os.path.join(appdir, "AppRun"), os.X_OK))
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(appdir, APP_ID + ".desktop"))
        icon = entry["Desktop Entry"]["Icon"]
        self.assertTrue(os.path.isfile(os.path.join(appdir, icon + ".png")))
        self.assertEqual(os.readlink(os.path.join(appdir, ".DirIcon")), icon + ".png")
        # AppRun starts the packaged program with its arguments and environment: an
        # invalid desk URL ends it before it needs a display.
        env = dict(os.environ, CORVELLAN_DESK_URL="not a url")
        env.pop("DISPLAY", None)
        result = subprocess.run([os.path.join(appdir, "AppRun")], env=env, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("CORVELLAN_DESK_URL must be a valid URL", result.stderr)

        # The archive the updater installs: its first member named *.AppImage is a regular,
        # executable file, the AppImage appimagetool made from the AppDir.
        with open(self.tool_log) as f:
            self.assertEqual(f.read().split("\n")[0], appdir)
        archive = one(self.out, ".AppImage.tar.gz")
        with open(archive, "rb") as f:
            self.assertEqual(f.read(3), b"\x1f\x8b\x08")
        with tarfile.open(archive, "r:gz") as tar:
            member = next(m for m in tar if os.path.splitext(m.name)[1] == ".AppImage")
            self.assertTrue(member.isfile())
            self.assertEqual(member.mode & 0o777, 0o755)
            content = tar.extractfile(member).read()
        self.assertEqual(content[:4], b"\x7fELF")
        self.assertEqual(content[8:11], b"AI\x02", "an AppImage (type 2)")

    def test_without_appimagetool_the_appdir_only(self):
        out = os.path.join(self.tmp.name, "no-tool")
        env = dict(os.environ, PATH="/usr/bin:/bin")
        env.pop("APPIMAGETOOL", None)
        result = subprocess.run(["cpack", "-G", "External", "-B", out], cwd=BINARY_DIR, capture_output=True,
                                text=True, env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("appimagetool not found", result.stdout + result.stderr)
        one(out, ".AppDir")
        self.assertEqual([n for n in os.listdir(out) if n.endswith(".tar.gz")], [])

if __name__ == "__main__":
    unittest.main(verbosity=2)
