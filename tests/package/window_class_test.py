# SPDX-License-Identifier: MIT
"""The shell's window carries the class of the desktop entry, so docks and task switchers
match the two and show the entry's name and icon: WM_CLASS (instance and class) is the
application id, the entry's file name and StartupWMClass. The window also carries the
compiled-in 32 x 32 icon (_NET_WM_ICON), which window managers draw."""
import configparser
import os
import re
import subprocess
import unittest

import harness

DATA_DIR = os.path.join(harness.SOURCE_DIR, "data")


class WindowClass(unittest.TestCase):
    def test_window_class_and_icon_match_the_desktop_entry(self):
        entries = [name for name in os.listdir(DATA_DIR) if name.endswith(".desktop")]
        self.assertEqual(len(entries), 1, entries)
        app_id = entries[0][:-len(".desktop")]
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(DATA_DIR, entries[0]))
        self.assertEqual(entry["Desktop Entry"]["StartupWMClass"], app_id)

        with harness.RecordingServer() as server:
            server.route("/desk", "<!DOCTYPE html><title>desk</title>")
            with harness.Shell(desk_url=server.url("/desk")) as shell:
                window = shell.wait_for_window()
                self.assertIsNotNone(window, shell.stderr_lines())
                wm_class = subprocess.run(["xprop", "-id", str(window), "WM_CLASS"],
                                          capture_output=True, text=True, check=True).stdout
                self.assertEqual(re.findall(r'"([^"]*)"', wm_class), [app_id, app_id])
                icon = subprocess.run(["xprop", "-id", str(window), "-notype", "_NET_WM_ICON"],
                                      capture_output=True, text=True, check=True).stdout
                self.assertIn("Icon (32 x 32)", icon)


if __name__ == "__main__":
    unittest.main(verbosity=2)
