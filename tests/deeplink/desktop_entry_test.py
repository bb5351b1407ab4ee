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
            self.assertEqual(main["Exec"], "corvellan-core %u")
            self.assertEqual(main["MimeType"], "x-scheme-handler/corvellan;")
            # The entry's Exec names the program on PATH: the install puts it in bin/.
            self.assertTrue(os.access(os.path.join(prefix, "bin", "corvellan-core"), os.X_OK))


if __name__ == "__main__":
    unittest.main(verbosity=2)
