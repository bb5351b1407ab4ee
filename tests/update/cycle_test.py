# SPDX-License-Identifier: MIT
"""Black-box update cycle with the update build (feed compiled in as
https://updates.corvellan.test/desktop/latest.json, key made at configure time): the
shell reaches a local HTTPS feed through HTTPS_PROXY and trusts its test CA through
SSL_CERT_FILE. Each case checks what the cycle writes on standard error."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import PrivateDisplay, RecordingServer, SessionBus, Shell, wait_until

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import feed_server  # noqa: E402

BINARY_DIR = os.environ["CORVELLAN_BINARY_DIR"]
UPDATE_BINARY = os.path.join(BINARY_DIR, "update-build", "corvellan-core")
FEED_KEY = os.path.join(BINARY_DIR, "tests", "update", "feed-key", "feed.key")
FAILED = "update check failed: "


class UpdateCycle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(UPDATE_BINARY):
            raise unittest.SkipTest("the update build was not built: " + UPDATE_BINARY)
        cls.dir = tempfile.mkdtemp(prefix="corvellan-feed-")
        # A display of our own: tests running at the same time look for the shell's
        # window by its title on the shared one.
        cls.display = PrivateDisplay()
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

    def shell(self, **kw):
        env = {"HTTPS_PROXY": f"http://127.0.0.1:{self.proxy_port}", "SSL_CERT_FILE": self.ca}
        env.update(kw.pop("env", {}))
        return Shell(desk_url=self.desk.url("/desk"), binary=UPDATE_BINARY, env=env, bus=self.bus, **kw)

    def update_lines(self, shell):
        return [line for line in shell.stderr_lines() if "update" in line.lower()]

    def run_cycle(self, expect_line, wait_path="/desktop/latest.json"):
        """Starts the shell, waits for the cycle to end, closes the window; returns the
        cycle's standard-error lines."""
        before = len(self.requests(wait_path))
        with self.shell() as shell:
            shell.wait_for_window()
            self.assertTrue(self.wait_requests(wait_path, before + 1), ["the feed was not asked"] + shell.stderr_lines())
            if expect_line:
                self.assertIsNotNone(shell.wait_for_stderr(FAILED, timeout=30), shell.stderr_lines())
            time.sleep(1.5)  # anything more would show up by now
            lines = self.update_lines(shell)
            shell.close_window()
            self.assertIsNotNone(shell.wait_exit(20))
        return lines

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

    def test_verified_package_is_silent(self):
        path, sig = self.sign("good.AppImage", b"\x7fELF good package")
        self.routes({"/desktop/latest.json": {"body": json.dumps(self.manifest("/good.AppImage", sig))},
                     "/good.AppImage": {"body_file": path}})
        self.assertEqual(self.run_cycle(expect_line=False, wait_path="/good.AppImage"), [])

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
        with self.shell() as first:
            first.wait_for_window()
            self.assertTrue(self.wait_requests("/desktop/latest.json", before + 1))
            with self.shell(home=first.home) as second:
                self.assertEqual(second.wait_exit(20), 0, second.stderr_lines())
            time.sleep(2)
            self.assertEqual(len(self.requests("/desktop/latest.json")), before + 1)
            first.close_window()
            first.wait_exit(20)


if __name__ == "__main__":
    unittest.main(verbosity=2)
