# SPDX-License-Identifier: MIT
"""scripts/release: the manifest and signatures it writes verify with the minisign tool
and with the shell's own verifier (package_release_verify), for every platform entry,
and stop verifying once any byte of a package changes; a password-protected key is asked
for its password, which appears nowhere; a release without --key, or with a package or
setting the updater could not use, is refused and writes no manifest. Keys are made by
minisign at test time."""
import base64
import datetime
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

SOURCE_DIR = os.environ["CORVELLAN_SOURCE_DIR"]
BINARY_DIR = os.environ["CORVELLAN_BINARY_DIR"]
RELEASE = os.path.join(SOURCE_DIR, "scripts", "release")
VERIFY = os.path.join(BINARY_DIR, "tests", "package", "package_release_verify")
VERSION = "0.5.0"
BASE_URL = "https://updates.corvellan.test/desktop"
PASSWORD = "correct horse battery staple"
PLATFORMS = {
    "linux-x86_64-appimage": "corvellan-core-0.5.0-x86_64.AppImage.tar.gz",
    "linux-x86_64": "corvellan-core-0.5.0-x86_64.AppImage.tar.gz",
    "linux-x86_64-deb": "corvellan-core_0.5.0_amd64.deb",
    "linux-x86_64-rpm": "corvellan-core-0.5.0-1.x86_64.rpm",
}


def make_key(directory, name, password=None):
    """A minisign key pair: <name>.key and <name>.pub, protected by `password` if given."""
    secret, public = os.path.join(directory, name + ".key"), os.path.join(directory, name + ".pub")
    if password is None:
        command, stdin = ["minisign", "-G", "-W", "-f", "-s", secret, "-p", public], b""
    else:
        command, stdin = ["minisign", "-G", "-f", "-s", secret, "-p", public], (password + "\n") * 2
        stdin = stdin.encode()
    subprocess.run(command, input=stdin, check=True, capture_output=True, start_new_session=True)
    return secret, public


def make_packages(directory):
    """Small files of each package type, beginning as the updater expects each format to."""
    paths = {}
    deb = os.path.join(directory, PLATFORMS["linux-x86_64-deb"])
    with open(deb, "wb") as f:
        f.write(b"!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n")
    rpm = os.path.join(directory, PLATFORMS["linux-x86_64-rpm"])
    with open(rpm, "wb") as f:
        f.write(b"\xed\xab\xee\xdb\x03\x00" + bytes(range(100)))
    archive = os.path.join(directory, PLATFORMS["linux-x86_64-appimage"])
    program = b"\x7fELF" + bytes(60)
    with tarfile.open(archive, "w:gz") as tar:
        member = tarfile.TarInfo("corvellan-core-0.5.0-x86_64.AppImage")
        member.size, member.mode = len(program), 0o755
        tar.addfile(member, io.BytesIO(program))
    for path in (deb, rpm, archive):
        paths[os.path.basename(path)] = path
    return paths


def release(*args, stdin=b""):
    # A session of its own: no controlling terminal, so a password is read from stdin.
    return subprocess.run([sys.executable, RELEASE, *args], input=stdin, capture_output=True,
                          start_new_session=True)


def release_args(key, out, packages, **changes):
    options = {"--version": VERSION, "--notes": "Faster start-up.", "--key": key, "--out": out,
               "--base-url": BASE_URL + "/"}
    options.update(changes)
    args = []
    for name, value in options.items():
        if value is not None:
            args += [name, value]
    return args + list(packages)


def minisign_verifies(public, package, signature_b64):
    with tempfile.NamedTemporaryFile(suffix=".minisig") as sig:
        sig.write(base64.b64decode(signature_b64))
        sig.flush()
        result = subprocess.run(["minisign", "-V", "-p", public, "-m", package, "-x", sig.name],
                                capture_output=True, text=True)
    return result.returncode == 0, result.stdout


def shell_verifies(public, directory):
    """{platform: "ok" or the verifier's error}, from the shell's own verifier."""
    result = subprocess.run([VERIFY, public, directory], capture_output=True, text=True)
    return dict(line.split(" ", 1) for line in result.stdout.splitlines())


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.key, cls.public = make_key(cls.dir, "plain")
        cls.packages = make_packages(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def out_dir(self, name):
        return os.path.join(self.dir, name)

    def test_manifest_and_signatures_verify_and_fail_after_any_changed_byte(self):
        out = self.out_dir("release")
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        result = release(*release_args(self.key, out, self.packages.values()))
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        with open(os.path.join(out, "latest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual(set(manifest), {"version", "notes", "pub_date", "platforms"})
        self.assertEqual(manifest["version"], VERSION)
        self.assertEqual(manifest["notes"], "Faster start-up.")
        pub_date = datetime.datetime.strptime(manifest["pub_date"], "%Y-%m-%dT%H:%M:%S%z")
        self.assertLessEqual(before, pub_date)
        self.assertLessEqual(pub_date, datetime.datetime.now(datetime.timezone.utc))
        self.assertEqual(set(manifest["platforms"]), set(PLATFORMS))

        for platform, name in PLATFORMS.items():
            with self.subTest(platform=platform):
                entry = manifest["platforms"][platform]
                self.assertEqual(entry["url"], BASE_URL + "/" + name)
                package = os.path.join(out, name)
                with open(package, "rb") as a, open(self.packages[name], "rb") as b:
                    self.assertEqual(a.read(), b.read(), "the package is copied unchanged")
                with open(package + ".minisig", "rb") as f:
                    self.assertEqual(base64.b64decode(entry["signature"]), f.read())
                ok, output = minisign_verifies(self.public, package, entry["signature"])
                self.assertTrue(ok, output)
                comment = next(l for l in output.splitlines() if l.startswith("Trusted comment: "))
                fields = comment[len("Trusted comment: "):].split("\t")
                self.assertIn("version:" + VERSION, fields)
                self.assertIn("file:" + name, fields)
        self.assertEqual(shell_verifies(self.public, out), {p: "ok" for p in PLATFORMS})

        # Every byte of every package, changed in turn: both verifiers refuse it, and the
        # shell's verifier still accepts the other packages.
        for name in sorted(set(PLATFORMS.values())):
            package = os.path.join(out, name)
            with open(package, "rb") as f:
                original = f.read()
            signature = next(e["signature"] for p, e in manifest["platforms"].items() if PLATFORMS[p] == name)
            expected = {p: ("ok" if n != name else "The signature verification failed") for p, n in PLATFORMS.items()}
            try:
                for i in range(len(original)):
                    changed = bytearray(original)
                    changed[i] ^= 0x01
                    with open(package, "wb") as f:
                        f.write(changed)
                    ok, _ = minisign_verifies(self.public, package, signature)
                    self.assertFalse(ok, f"minisign accepted {name} with byte {i} changed")
                    self.assertEqual(shell_verifies(self.public, out), expected, f"{name}, byte {i} changed")
            finally:
                with open(package, "wb") as f:
                    f.write(original)

    def test_password_is_asked_for_and_appears_nowhere(self):
        key, public = make_key(self.dir, "protected", PASSWORD)
        deb = self.packages[PLATFORMS["linux-x86_64-deb"]]
        out = self.out_dir("protected")
        result = release(*release_args(key, out, [deb]), stdin=(PASSWORD + "\n").encode())
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(shell_verifies(public, out), {"linux-x86_64-deb": "ok"})
        secret = PASSWORD.encode()
        self.assertNotIn(secret, result.stdout + result.stderr)
        for name in os.listdir(out):
            with open(os.path.join(out, name), "rb") as f:
                self.assertNotIn(secret, f.read(), name)

        wrong = self.out_dir("wrong-password")
        result = release(*release_args(key, wrong, [deb]), stdin=b"not the password\n")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"Wrong password", result.stderr)
        self.assertNotIn(b"not the password", result.stdout + result.stderr)
        self.assertFalse(os.path.exists(os.path.join(wrong, "latest.json")))

    def test_refusals_write_no_manifest(self):
        deb = self.packages[PLATFORMS["linux-x86_64-deb"]]
        not_deb = os.path.join(self.dir, "other.deb")
        with open(not_deb, "wb") as f:
            f.write(b"\x1f\x8b\x08 not an ar archive")
        zip_file = os.path.join(self.dir, "app.zip")
        with open(zip_file, "wb") as f:
            f.write(b"PK\x03\x04")
        no_appimage = os.path.join(self.dir, "empty.tar.gz")
        with tarfile.open(no_appimage, "w:gz") as tar:
            member = tarfile.TarInfo("corvellan-core.appimage")
            tar.addfile(member, io.BytesIO(b""))
        inside = self.out_dir("keyed")
        os.makedirs(inside, exist_ok=True)
        key_inside = os.path.join(inside, "release.key")
        with open(self.key, "rb") as src, open(key_inside, "wb") as dst:
            dst.write(src.read())
        cases = {
            "no --key": ({"--key": None}, [deb], "--key"),
            "plain http base URL": ({"--base-url": "http://updates.corvellan.test/desktop"}, [deb], "https"),
            "version not semantic": ({"--version": "0.5"}, [deb], "semantic version"),
            "unknown package type": ({}, [zip_file], "not a package"),
            "deb that is no deb": ({}, [not_deb], "does not begin"),
            "archive without an AppImage member": ({}, [no_appimage], "*.AppImage"),
            "two packages for one platform": ({}, [deb, deb], "both serve"),
            "secret key in the published folder": ({"--key": key_inside, "--out": inside}, [deb],
                                                   "inside the output folder"),
        }
        for name, (changes, packages, message) in cases.items():
            with self.subTest(name):
                out = changes.get("--out", self.out_dir("refused"))
                result = release(*release_args(self.key, out, packages, **changes))
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr.decode())
                self.assertFalse(os.path.exists(os.path.join(out, "latest.json")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
