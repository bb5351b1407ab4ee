# SPDX-License-Identifier: MIT
"""`cmake --install` puts the shell and the desktop entry that makes it the corvellan://
handler in place; the entry passes the URL to the shell as its one argument."""

import configparser
import os
import subprocess
import tempfile
import unittest


class DesktopEntry(unittest.TestCase):
    def test_installed_entry_handles_the_scheme(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", os.environ["CORVELLAN_BINARY_DIR"], "--prefix", prefix],
                           check=True, capture_output=True, env=dict(os.environ, DESTDIR=""))
            path = os.path.join(prefix, "share", "applications", "org.corvellan.desktop.desktop")
            entry = configparser.ConfigParser(interpolation=None)
            entry.optionxform = str
            entry.read(path)
            main = entry["Desktop Entry"]
            self.assertEqual(main["Type"], "Application")
            # The entry's Exec names the installed program by its absolute path, so links
            # work when the prefix's bin/ is not on the session's PATH.
            program = os.path.join(prefix, "bin", "corvellan-core")
            self.assertEqual(main["Exec"], program + " %u")
            self.assertEqual(main["StartupNotify"], "true")
            self.assertEqual(main["MimeType"], "x-scheme-handler/corvellan;")
            self.assertTrue(os.access(program, os.X_OK))


if __name__ == "__main__":
    unittest.main(verbosity=2)
