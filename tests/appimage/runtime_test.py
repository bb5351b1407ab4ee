# SPDX-License-Identifier: MIT
"""The AppImage runtime (build/packaging/corvellan-appimage-runtime) at the head of small
images packed here with mksquashfs as the packaging packs them, some of them crafted.
Extraction never goes through a link or into a folder of another user, and never
reports success when it failed; the cached copy a host without FUSE runs from is only
ever one this user made and finished. The cases with another user's folders run when the
test runs as root: the folders are then owned by `nobody` and the image is started as an
unprivileged uid."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BINARY_DIR

RUNTIME = os.path.join(BINARY_DIR, "packaging", "corvellan-appimage-runtime")
RUNTIME_LINE = "corvellan-appimage: "
AS_ROOT = os.geteuid() == 0
USER = 4242     # the user who starts the image, as root sees to it: an unprivileged uid
OTHER = 65534   # nobody: another local user
PROGRAM = "#!/bin/sh\nprintf '%s\\n' \"$APPDIR\" \"$@\"\n"   # the image's program: says where it runs


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def pack(appdir, image, patch=None):
    """The runtime followed by `appdir` packed as the packaging packs it; `patch` may change
    the file system's bytes first. The inode and folder tables are left uncompressed so a
    patch can rename an entry."""
    squashfs = image + ".squashfs"
    subprocess.run(["mksquashfs", appdir, squashfs, "-comp", "zstd", "-all-root", "-no-xattrs", "-noappend",
                    "-noI", "-quiet", "-no-progress"], check=True, stdout=subprocess.DEVNULL)
    with open(RUNTIME, "rb") as f:
        runtime = f.read()
    with open(squashfs, "rb") as f:
        fs = f.read()
    os.unlink(squashfs)
    with open(image, "wb") as f:
        f.write(runtime + (patch(fs) if patch else fs))
    os.chmod(image, 0o755)
    return image


def snapshot(path):
    """What a file or folder holds: mode, owner and contents, for checking that nothing changed."""
    st = os.lstat(path)
    if os.path.isdir(path) and not os.path.islink(path):
        return (st.st_mode, st.st_uid, {name: snapshot(os.path.join(path, name)) for name in os.listdir(path)})
    if os.path.islink(path):
        return (st.st_mode, st.st_uid, os.readlink(path))
    with open(path, "rb") as f:
        return (st.st_mode, st.st_uid, f.read())


def searchable_by_others(path):
    """Whether every folder from the root down to `path` lets other users through."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def chown_tree(path, uid):
    for folder, dirs, files in os.walk(path):
        for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            os.chown(name, uid, -1, follow_symlinks=False)


class Runtime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(RUNTIME) or shutil.which("mksquashfs") is None:
            raise unittest.SkipTest("needs the built runtime (target corvellan_appimage_runtime) and mksquashfs")
        cls.tmp = tempfile.mkdtemp(prefix="corvellan-runtime-")
        os.chmod(cls.tmp, 0o755)  # the unprivileged user starts images from here
        # Other users' folders: made as root, for a user who can reach the test's folders.
        cls.users = AS_ROOT and searchable_by_others(cls.tmp)
        # The layout of the real image: AppRun links to the program, a folder below usr/.
        appdir = os.path.join(cls.tmp, "AppDir")
        write(os.path.join(appdir, "usr", "bin", "corvellan-core"), PROGRAM, 0o755)
        write(os.path.join(appdir, "usr", "share", "doc", "notes.txt"), "notes\n")
        os.symlink("usr/bin/corvellan-core", os.path.join(appdir, "AppRun"))
        cls.image = pack(appdir, os.path.join(cls.tmp, "app.AppImage"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def folder(self, mode=0o755):
        path = tempfile.mkdtemp(dir=self.tmp)
        os.chmod(path, mode)
        return path

    def run_image(self, *args, image=None, cwd=None, env=None, user=None):
        """Runs the image to its end (as `user` when given): (status, stdout, stderr)."""
        command = [image or self.image, *args]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--"] + command
        environment = {"PATH": os.environ["PATH"], **(env or {})}  # no HOME: the cache goes to TMPDIR
        result = subprocess.run(command, cwd=cwd, env=environment, capture_output=True, text=True, timeout=60)
        return result.returncode, result.stdout, result.stderr

    def assert_refused(self, result, status, *parts):
        code, _, err = result
        self.assertEqual(code, status, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertTrue(err.startswith(RUNTIME_LINE), err)
        for part in parts:
            self.assertIn(part, err)

    # --- --appimage-extract ------------------------------------------------------

    def test_extract_replaces_links_in_its_folder_and_writes_nothing_through_them(self):
        """A link left in squashfs-root/ where the image has a file or a folder is replaced;
        what it pointed at stays as it was."""
        for name, entry, outside_is_folder in [("file", "usr/bin/corvellan-core", False), ("folder", "usr", True)]:
            with self.subTest(name):
                cwd = self.folder()
                outside = os.path.join(self.folder(), "outside")
                if outside_is_folder:
                    write(os.path.join(outside, "mine.txt"), "mine\n")
                    os.chmod(outside, 0o700)
                else:
                    write(outside, "mine\n", 0o600)
                before = snapshot(outside)
                link = os.path.join(cwd, "squashfs-root", entry)
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.symlink(outside, link)
                self.assertEqual(self.run_image("--appimage-extract", cwd=cwd), (0, "", ""))
                self.assertEqual(snapshot(outside), before)
                self.assertFalse(os.path.islink(link))
                with open(os.path.join(cwd, "squashfs-root", "usr", "bin", "corvellan-core")) as f:
                    self.assertEqual(f.read(), PROGRAM)

    def test_extract_refuses_a_target_it_cannot_own(self):
        """squashfs-root that is a file, a link or another user's folder: status 1, one line,
        nothing written. The other user's folder holds `usr`, a link into a private folder
        of the user who extracts."""
        cases = [("a file", None), ("a link", None), ("a folder of another user", OTHER)]
        for name, owner in cases:
            with self.subTest(name):
                if owner is not None and not self.users:
                    self.skipTest("folders of another user need root (and a test folder others can reach)")
                user = USER if owner is not None else None
                cwd = self.folder(0o1777)
                target = os.path.join(cwd, "squashfs-root")
                private = os.path.join(self.folder(), "private")
                write(os.path.join(private, "mine.txt"), "mine\n", 0o600)
                os.chmod(private, 0o700)
                if user is not None:
                    chown_tree(private, user)
                if name == "a file":
                    write(target, "a file\n")
                elif name == "a link":
                    os.symlink(private, target)
                else:
                    os.mkdir(target)
                    os.chmod(target, 0o777)
                    os.symlink(private, os.path.join(target, "usr"))
                    chown_tree(target, owner)
                before = snapshot(target), snapshot(private)
                result = self.run_image("--appimage-extract", cwd=cwd, user=user)
                self.assert_refused(result, 1, "squashfs-root")
                self.assertEqual((snapshot(target), snapshot(private)), before)

    def test_extract_refuses_an_image_with_a_name_twice(self):
        """A crafted image whose root holds `aaaa`, a link to a folder outside, and then a
        folder also named `aaaa` (mode 0777, with a file): refused, the outside folder
        untouched."""
        outside = os.path.join(self.folder(), "outside")
        os.mkdir(outside, 0o700)
        appdir = os.path.join(self.folder(), "AppDir")
        write(os.path.join(appdir, "bbbb", "file"), "from the image\n")
        os.chmod(os.path.join(appdir, "bbbb"), 0o777)
        os.symlink(outside, os.path.join(appdir, "aaaa"))

        def rename_folder(fs):
            # The one folder entry "bbbb" becomes a second "aaaa", after the link.
            self.assertEqual(fs.count(b"bbbb"), 1)
            return fs.replace(b"bbbb", b"aaaa")

        image = pack(appdir, os.path.join(self.folder(), "twice.AppImage"), patch=rename_folder)
        before = snapshot(outside)
        cwd = self.folder()
        self.assert_refused(self.run_image("--appimage-extract", image=image, cwd=cwd), 1, "aaaa")
        self.assertEqual(snapshot(outside), before)

    # --- the cached copy (no FUSE) ----------------------------------------------

    def test_runs_only_a_copy_it_made_and_finished(self):
        """The cache below TMPDIR (no HOME) holding a planted copy at the image's key whose
        AppRun writes a canary: it never runs. A cache folder of another user is refused
        (status 127, one line); a copy without the mark of a finished extraction, or made by
        another user in a cache folder open to all, is replaced by a fresh one."""
        user = USER if self.users else os.geteuid()
        as_user = USER if self.users else None
        forced = {"APPIMAGE_EXTRACT_AND_RUN": "1"}
        # The key of the image, from a start into an empty cache.
        tmpdir = self.folder(0o1777)
        code, out, err = self.run_image("--x", env=dict(forced, TMPDIR=tmpdir), user=as_user)
        self.assertEqual(code, 0, err)
        appdir, args = out.splitlines()[0], out.splitlines()[1:]
        self.assertEqual(args, ["--x"])
        self.assertEqual(os.path.dirname(appdir), os.path.realpath(tmpdir) + f"/corvellan-appimage-{user}")
        key = os.path.basename(appdir)

        cases = [
            # name, owner of the cache folder and its mode, owner of the planted copy
            ("cache folder of another user", OTHER, 0o755, OTHER),
            ("copy of another user", user, 0o777, OTHER),
            ("copy without the mark", user, 0o700, user),
        ]
        for name, base_owner, base_mode, copy_owner in cases:
            with self.subTest(name):
                if OTHER in (base_owner, copy_owner) and not self.users:
                    self.skipTest("folders of another user need root (and a test folder others can reach)")
                tmpdir = self.folder(0o1777)
                canaries = self.folder(0o777)
                canary = os.path.join(canaries, "canary")
                base = os.path.join(tmpdir, f"corvellan-appimage-{user}")
                write(os.path.join(base, key, "AppRun"), f"#!/bin/sh\necho planted > {canary}\n", 0o755)
                chown_tree(os.path.join(base, key), copy_owner)
                os.chown(base, base_owner, -1)
                os.chmod(base, base_mode)
                result = self.run_image("--x", env=dict(forced, TMPDIR=tmpdir), user=as_user)
                self.assertFalse(os.path.exists(canary), "the planted AppRun ran")
                if base_owner == OTHER:
                    self.assert_refused(result, 127, base)
                    continue
                code, out, err = result
                self.assertEqual(code, 0, err)
                self.assertEqual(out.splitlines(), [os.path.join(os.path.realpath(base), key), "--x"])
                self.assertEqual(os.stat(base).st_mode & 0o777, 0o700)


if __name__ == "__main__":
    unittest.main(verbosity=2)
