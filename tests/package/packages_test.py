# SPDX-License-Identifier: MIT
"""cpack makes the three packages from the install rules, each with its bundle type
written into the packaged executable: the .deb (DEB; depends on WebKitGTK 4.1 and, for
the update client that loads it at run time, libcurl; installs with dpkg into a scratch
root), the .rpm (RPM; the same libraries required by soname), and the AppDir, the
AppImage made from it with the project's own runtime, and the archive of that image
that the updater installs (APP).

Every ELF file in every package runs on any current distribution: it needs only
libraries whose soname stays the same from release to release, glibc's symbols up to
GLIBC_2.34 and libstdc++'s up to GLIBCXX_3.4.30, and no symbol version that only some
builds of a library define. Each package follows its family's conventions: lintian
and rpmlint find no error."""
import configparser
import os
import re
import shutil
import stat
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


# Libraries an ELF file of the packages may need: sonames that every current
# distribution ships under that name. (Not ICU's libicuuc.so.NN or libsodium.so.23, whose
# numbers change between releases.)
PORTABLE_SONAMES = {
    "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1",
    "libglib-2.0.so.0", "libgobject-2.0.so.0", "libgio-2.0.so.0", "libgdk_pixbuf-2.0.so.0",
    "libgtk-3.so.0", "libgdk-3.so.0", "libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0",
    "libsoup-3.0.so.0", "libbrotlidec.so.1", "libarchive.so.13",
}
# The newest symbol version of each versioned library a file may ask for; any other
# version name (a distribution's own, as CURL_OPENSSL_4) fails.
NEWEST_VERSIONS = {"GLIBC": (2, 34), "GLIBCXX": (3, 4, 30), "CXXABI": (1, 3, 13), "GCC": (7, 0, 0)}


def elf_faults(path):
    """What ties the ELF file to some releases: needed libraries outside PORTABLE_SONAMES
    and symbol versions newer than NEWEST_VERSIONS or of another name, as objdump reads them."""
    out = subprocess.run(["objdump", "-p", path], capture_output=True, text=True, check=True).stdout
    faults = [f"needs {soname}" for soname in re.findall(r"^\s+NEEDED\s+(\S+)$", out, re.M)
              if soname not in PORTABLE_SONAMES]
    for version in sorted(set(re.findall(r"^\s+0x[0-9a-f]+ 0x[0-9a-f]+ \d+ (\S+)$", out, re.M))):
        name, _, number = version.partition("_")
        newest = NEWEST_VERSIONS.get(name)
        try:
            numbers = tuple(int(n) for n in number.split("."))
        except ValueError:
            numbers = None
        if newest is None or numbers is None or numbers > newest:
            faults.append(f"needs {version}")
    return faults


def elf_files(root):
    found = []
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        found.append(path)
    return found


def one(directory, suffix):
    found = [name for name in os.listdir(directory) if name.endswith(suffix)]
    assert len(found) == 1, f"{suffix}: {found}"
    return os.path.join(directory, found[0])


class Packages(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        missing = [t for t in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "rpmbuild", "rpm2cpio", "cpio", "mksquashfs",
                               "unsquashfs", "readelf")
                   if shutil.which(t) is None]
        if missing:
            raise unittest.SkipTest(f"not installed: {', '.join(missing)} (scripts/deps installs them)")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.tmp.name, "packages")
        result = subprocess.run(["cpack", "-G", "DEB;RPM;External", "-B", cls.out],
                                cwd=BINARY_DIR, capture_output=True, text=True)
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
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(tree, "usr", "share", "applications", APP_ID + ".desktop"))
        self.assertEqual(entry["Desktop Entry"]["Exec"], "/usr/bin/corvellan-core %u")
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

    def test_elf_files_run_on_any_current_release(self):
        image = one(self.out, ".AppImage")
        trees = {"deb": self.extract("elf-deb"), "rpm": self.extract("elf-rpm"), "appimage": self.extract("elf-image")}
        subprocess.run(["dpkg-deb", "-x", one(self.out, ".deb"), trees["deb"]], check=True)
        payload = subprocess.run(["rpm2cpio", one(self.out, ".rpm")], capture_output=True, check=True).stdout
        subprocess.run(["cpio", "-idm", "--quiet"], input=payload, cwd=trees["rpm"], check=True)
        subprocess.run([image, "--appimage-extract"], cwd=trees["appimage"], check=True, capture_output=True)
        checked = {image: elf_faults(image)}
        for package, tree in trees.items():
            files = elf_files(tree)
            # The shell, its library and, with the self-update, the helper programs.
            self.assertGreaterEqual(len(files), 2, package)
            for path in files:
                checked[path] = elf_faults(path)
        self.assertEqual({path: faults for path, faults in checked.items() if faults}, {})

    def test_lintian_finds_no_error_in_the_deb(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed (scripts/deps installs it)")
        deb = one(self.out, ".deb")
        maintainer = subprocess.run(["dpkg-deb", "-f", deb, "Maintainer"], capture_output=True, text=True,
                                    check=True).stdout.strip()
        self.assertRegex(maintainer, r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        result = subprocess.run(["lintian", "--tag-display-limit", "0", deb], capture_output=True, text=True)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], result.stdout + result.stderr)
        self.assertIn(result.returncode, (0, 2), result.stdout + result.stderr)
        tree = self.extract("deb-docs")
        subprocess.run(["dpkg-deb", "-x", deb, tree], check=True)
        with open(os.path.join(tree, "usr", "share", "doc", "corvellan-core", "copyright")) as f:
            copyright_text = f.read()
        self.assertIn("License: MIT", copyright_text)
        self.assertIn("Permission is hereby granted", copyright_text)

    def test_rpm_follows_rpm_conventions(self):
        rpm = one(self.out, ".rpm")
        query = lambda *args: subprocess.run(["rpm", "-qp", *args, rpm], capture_output=True, text=True,
                                             check=True).stdout.split("\n")
        self.assertEqual(query("--qf", "%{LICENSE}|%{URL}")[0].split("|")[0], "MIT")
        self.assertRegex(query("--qf", "%{URL}")[0], r"^https://")
        listing = [path for path in query("-l") if path]
        self.assertEqual([path for path in listing if "-linux-gnu" in path], [], "no Debian multiarch folder")
        self.assertIn("/usr/lib/corvellan-core/libcorvellan-ui.so", listing)
        self.assertIn("/usr/share/licenses/corvellan-core/LICENSE", query("--licensefiles"))
        # Libraries by soname only, and none of the private folder's.
        for requirement in filter(None, query("--requires")):
            with self.subTest(requirement=requirement):
                self.assertRegex(requirement,
                                 r"^(rpmlib\(|rtld\(GNU_HASH\)$|(ld-linux-x86-64|lib[^ ]+)\.so\.\d+(\(.*\))?(\(64bit\))?$)")
                self.assertNotRegex(requirement, r"^lib(icu|sodium)")
        self.assertEqual([p for p in query("--provides") if p.startswith("libcorvellan")], [])
        if shutil.which("rpmlint") is None:
            self.skipTest("rpmlint is not installed (scripts/deps installs it)")
        result = subprocess.run(["rpmlint", rpm], capture_output=True, text=True)
        # Unsigned: a package is signed with the distributor's rpm key when it enters a
        # repository; the releases themselves are signed with minisign (scripts/release).
        errors = [line for line in result.stdout.splitlines() if ": E: " in line and ": E: no-signature" not in line]
        self.assertEqual(errors, [], result.stdout + result.stderr)

    def test_appdir_and_appimage_archive(self):
        appdir = one(self.out, ".AppDir")
        program = os.path.join(appdir, "usr", "bin", "corvellan-core")
        self.assertEqual(bundle_code(program), "APP")
        self.assertTrue(os.access(os.path.join(appdir, "AppRun"), os.X_OK))
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(appdir, APP_ID + ".desktop"))
        icon = entry["Desktop Entry"]["Icon"]
        # Inside the image the program is named alone: /usr/bin is not the host's.
        self.assertEqual(entry["Desktop Entry"]["Exec"], "corvellan-core %u")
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
        # executable file, the AppImage beside it.
        image = one(self.out, ".AppImage")
        archive = one(self.out, ".AppImage.tar.gz")
        with open(archive, "rb") as f:
            self.assertEqual(f.read(3), b"\x1f\x8b\x08")
        with tarfile.open(archive, "r:gz") as tar:
            member = next(m for m in tar if os.path.splitext(m.name)[1] == ".AppImage")
            self.assertEqual(member.name, os.path.basename(image))
            self.assertTrue(member.isfile())
            self.assertEqual(member.mode & 0o777, 0o755)
            content = tar.extractfile(member).read()
        with open(image, "rb") as f:
            self.assertEqual(content, f.read())
        self.assertEqual(os.stat(image).st_mode & 0o777, 0o755)

    def test_appimage(self):
        """The image is the runtime, an ELF file with the type-2 magic and the reserved
        sections, followed where the ELF ends by the AppDir as a zstd squashfs."""
        image = one(self.out, ".AppImage")
        appdir = one(self.out, ".AppDir")
        with open(image, "rb") as f:
            head = f.read(16)
        self.assertEqual(head[:4], b"\x7fELF")
        self.assertEqual(head[8:11], b"AI\x02")
        sections = subprocess.run(["readelf", "-S", "-W", image], capture_output=True, text=True, check=True).stdout
        found = {}
        for line in sections.splitlines():
            match = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+)", line)
            if match:
                found[match.group(1)] = (match.group(2), int(match.group(3), 16), int(match.group(4), 16))
        self.assertEqual(found[".upd_info"][0], "PROGBITS")
        self.assertEqual(found[".upd_info"][2], 1024)
        self.assertIn(".sha256_sig", found)
        with open(image, "rb") as f:
            data = f.read()
        at, size = found[".upd_info"][1:]
        self.assertEqual(data[at:at + size], bytes(size), "empty update information")
        # The file system begins where the ELF ends: after the section header table or
        # the last section, whichever is later.
        shoff = int.from_bytes(data[0x28:0x30], "little")
        shnum = int.from_bytes(data[0x3c:0x3e], "little")
        elf_end = max([shoff + 64 * shnum] + [at + size for kind, at, size in found.values() if kind != "NOBITS"])
        offset = subprocess.run([image, "--appimage-offset"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(int(offset), elf_end)
        self.assertEqual(data[elf_end:elf_end + 4], b"hsqs")
        self.assertEqual(int.from_bytes(data[elf_end + 20:elf_end + 22], "little"), 6, "zstd")

        listing = subprocess.run(["unsquashfs", "-o", str(elf_end), "-l", image], capture_output=True, text=True,
                                 check=True).stdout.split()
        for path in ("AppRun", "usr/bin/corvellan-core", f"{APP_ID}.desktop", ".DirIcon",
                     "usr/share/doc/corvellan-core/appimage-runtime-notices.txt"):
            self.assertIn("squashfs-root/" + path, listing)

        # --appimage-extract reproduces the AppDir: names, kinds, modes, contents, links.
        work = self.extract("appimage-extract")
        subprocess.run([image, "--appimage-extract"], cwd=work, check=True)
        self.assertEqual(tree(os.path.join(work, "squashfs-root")), tree(appdir))
        # With a pattern, only what matches (and the folders above it).
        work = self.extract("appimage-extract-pattern")
        subprocess.run([image, "--appimage-extract", "usr/bin/*"], cwd=work, check=True)
        self.assertEqual(sorted(tree(os.path.join(work, "squashfs-root"))),
                         ["usr", "usr/bin", "usr/bin/corvellan-core"])

    def test_appimage_options(self):
        image = one(self.out, ".AppImage")
        cases = [
            ("--appimage-help", "--appimage-extract [PATTERN]"),
            ("--appimage-version", "corvellan-appimage 0.4.0"),
        ]
        for option, text in cases:
            with self.subTest(option):
                result = subprocess.run([image, option], capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 0)
                self.assertIn(text, result.stdout)
                self.assertEqual(result.stderr, "")


def tree(root):
    """Every entry under root: relative path -> (kind, mode, content or link target)."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            relative = os.path.relpath(path, root)
            if stat.S_ISLNK(st.st_mode):
                entries[relative] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                entries[relative] = ("dir", stat.S_IMODE(st.st_mode))
            else:
                with open(path, "rb") as f:
                    entries[relative] = ("file", stat.S_IMODE(st.st_mode), f.read())
    return entries


if __name__ == "__main__":
    unittest.main(verbosity=2)
