# SPDX-License-Identifier: MIT
"""The executable and libcorvellan-ui.so: the executable maps no toolkit or web engine,
a second launch forwards its command line without the library, and a primary instance
that cannot load it ends start-up with a line naming it."""
import os
import shutil
import subprocess
import tempfile
import unittest

import harness

UI_LIBRARY = "libcorvellan-ui.so"
FATAL = "error while running Corvellan desktop app: cannot load " + UI_LIBRARY + ": "


class UiLibrary(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(harness.BINARY):
            self.skipTest("shell binary not built: " + harness.BINARY)
        self.dir = tempfile.mkdtemp(prefix="corvellan-alone-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # The executable alone: its run path looks beside it, where there is no library.
        self.alone = os.path.join(self.dir, "corvellan-core")
        shutil.copy2(harness.BINARY, self.alone)

    def test_the_executable_maps_no_toolkit(self):
        out = subprocess.run(["ldd", harness.BINARY], capture_output=True, text=True, check=True).stdout
        for part in ("gtk", "gdk", "webkit", "javascriptcore", "soup", "cairo", "pango"):
            self.assertNotIn(part, out.lower())
        lib = subprocess.run(["ldd", os.path.join(harness.BINARY_DIR, UI_LIBRARY)], capture_output=True,
                             text=True, check=True).stdout
        self.assertIn("libwebkit2gtk-4.1", lib)

    def test_second_launch_needs_no_library_and_a_primary_without_it_ends(self):
        group = harness.ShellGroup(binary=self.alone)
        self.addCleanup(group.close)
        # A primary instance that cannot load the library: a non-zero status and one line.
        code, lines = group.run()
        self.assertNotIn(code, (0, None))
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(FATAL + UI_LIBRARY), lines)
        self.assertEqual(group.server.requests, [])

        # A running shell of the build: the lone executable only forwards to it.
        primary = harness.Shell(desk_url=group.desk_url, home=group.home, bus=group.bus)
        self.addCleanup(primary.close)
        self.assertIsNotNone(group.server.wait_for_request(harness.DESK_PATH), primary.stderr_lines())
        target = group.server.url("/signin?alone")
        code, lines = group.run(harness.deep_link(target))
        self.assertEqual((code, lines), (0, []))
        self.assertIsNotNone(group.server.wait_for_request("/signin?alone"))

    def test_library_of_another_build_is_refused(self):
        """The same sources built in another tree (the update build) agree on every symbol;
        the executable of one beside the library of the other must stop at once."""
        other = os.path.join(harness.BINARY_DIR, "update-build", "corvellan-core")
        if not os.path.exists(other):
            self.skipTest("the update build is not built: " + other)
        shutil.copy2(other, self.alone)
        shutil.copy2(os.path.join(harness.BINARY_DIR, UI_LIBRARY), self.dir)
        with harness.RecordingServer() as server, harness.Shell(desk_url=server.url("/desk"), binary=self.alone) as shell:
            self.assertEqual(shell.wait_exit(), 1)
            lines = shell.wait_stderr_closed()
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith(FATAL + "it comes from another build ("), lines)
            self.assertEqual(server.requests, [])
        # Its own library beside it: it starts.
        shutil.copy2(os.path.join(os.path.dirname(other), UI_LIBRARY), self.dir)
        with harness.RecordingServer() as server, harness.Shell(desk_url=server.url("/desk"), binary=self.alone) as shell:
            self.assertIsNotNone(server.wait_for_request("/desk"), shell.stderr_lines())

    def test_broken_library_is_named(self):
        with open(os.path.join(self.dir, UI_LIBRARY), "wb") as f:
            f.write(b"not a shared object")
        with harness.RecordingServer() as server, harness.Shell(desk_url=server.url("/desk"), binary=self.alone) as shell:
            self.assertNotIn(shell.wait_exit(), (0, None))
            lines = shell.wait_stderr_closed()
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith(FATAL + os.path.join(self.dir, UI_LIBRARY)), lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
