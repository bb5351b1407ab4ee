# SPDX-License-Identifier: MIT
"""`cmake --install` lays out a tree the desktop accepts: a desktop entry and an AppStream
file that their validators pass, named after the application id; icons in the hicolor
theme drawn from the same artwork as the compiled-in window icon; and, once the desktop
database of the tree is updated, the desktop entry is the default handler of corvellan://
URLs (xdg-mime, with every XDG folder pointed at scratch folders); the entry names the
program by its absolute path, so a link starts it when the prefix's bin/ is not on PATH,
whatever characters the prefix holds."""
import configparser
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

BINARY_DIR = os.environ["CORVELLAN_BINARY_DIR"]
ICON_RGBA = os.path.join(BINARY_DIR, "src", "config", "corvellan_icon_rgba")
WINDOW_ICON_RGBA = os.path.join(BINARY_DIR, "src", "config", "generated", "window_icon.rgba")
APP_ID = "org.corvellan.desktop"
ARTWORK = (60, 59, 60)


def decode(path, directory):
    """(width, height, RGBA bytes) of an image, decoded by gdk-pixbuf as the build does."""
    out = os.path.join(directory, os.path.basename(path) + ".rgba")
    result = subprocess.run([ICON_RGBA, path, out], capture_output=True, text=True, check=True)
    width, height = map(int, result.stdout.split())
    with open(out, "rb") as f:
        return width, height, f.read()


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
        subprocess.run(["cmake", "--install", BINARY_DIR, "--prefix", cls.prefix],
                       check=True, capture_output=True, env=env)
        cls.share = os.path.join(cls.prefix, "share")
        cls.entry_path = os.path.join(cls.share, "applications", APP_ID + ".desktop")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_desktop_entry_and_metainfo_pass_their_validators(self):
        result = subprocess.run(["desktop-file-validate", self.entry_path], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("error", result.stdout + result.stderr)
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(self.entry_path)
        main = entry["Desktop Entry"]
        self.assertEqual(main["Exec"], os.path.join(self.prefix, "bin", "corvellan-core") + " %u")
        self.assertEqual(main["StartupNotify"], "true")
        self.assertEqual(main["MimeType"], "x-scheme-handler/corvellan;")
        self.assertEqual(main["StartupWMClass"], APP_ID)
        self.assertEqual(main["Icon"], APP_ID)
        self.assertTrue(main["Categories"].endswith(";"))
        self.assertTrue(os.access(os.path.join(self.prefix, "bin", "corvellan-core"), os.X_OK))

        metainfo = os.path.join(self.share, "metainfo", APP_ID + ".metainfo.xml")
        result = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        component = ET.parse(metainfo).getroot()
        self.assertEqual(component.get("type"), "desktop-application")
        self.assertEqual(component.findtext("id"), APP_ID)
        self.assertEqual(component.findtext("launchable"), APP_ID + ".desktop")

    def test_icons_are_the_window_icon_artwork(self):
        hicolor = os.path.join(self.share, "icons", "hicolor")
        with tempfile.TemporaryDirectory() as work:
            pngs = {}
            for size in (32, 48, 128, 256):
                with self.subTest(size=size):
                    width, height, rgba = decode(os.path.join(hicolor, f"{size}x{size}", "apps", APP_ID + ".png"), work)
                    self.assertEqual((width, height), (size, size))
                    pngs[size] = rgba
                    visible = {tuple(rgba[i:i + 3]) for i in range(0, len(rgba), 4) if rgba[i + 3]}
                    self.assertEqual(visible, {ARTWORK}, "dark grey on a transparent ground")
                    alpha = lambda x, y: rgba[(y * size + x) * 4 + 3]
                    self.assertEqual(alpha(0, 0), 0, "transparent corner")
                    self.assertEqual(alpha(size // 2, size // 2), 0, "hollow centre")
                    self.assertEqual(alpha(size // 2, size * 21 // 32), 255, "the ring below the centre")
            with open(WINDOW_ICON_RGBA, "rb") as f:
                self.assertEqual(pngs[32], f.read(), "the installed 32 x 32 icon is the window icon")

            svg = os.path.join(hicolor, "scalable", "apps", APP_ID + ".svg")
            try:
                width, height, rgba = decode(svg, work)
            except subprocess.CalledProcessError as e:
                self.skipTest(f"gdk-pixbuf cannot render SVG here: {e.stderr.strip()}")
            self.assertEqual((width, height), (256, 256))
            # Rendered by another rasteriser, the vector form covers the same pixels.
            diffs = [abs(rgba[i] - pngs[256][i]) for i in range(3, len(rgba), 4)]
            self.assertLess(sum(diffs) / len(diffs), 1.0)
            self.assertLess(max(diffs), 64)

    def test_scheme_handler_is_the_desktop_entry(self):
        for tool in ("update-desktop-database", "xdg-mime"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed")
        scratch = os.path.join(self.tmp.name, "scratch")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("XDG_") and k not in ("DESKTOP_SESSION", "KDE_FULL_SESSION", "KDE_SESSION_VERSION",
                                                         "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID")}
        env.update(HOME=scratch, XDG_DATA_DIRS=self.share, XDG_DATA_HOME=os.path.join(scratch, "data"),
                   XDG_CONFIG_HOME=os.path.join(scratch, "config"), XDG_CONFIG_DIRS=os.path.join(scratch, "etc"))
        for name in ("data", "config", "etc"):
            os.makedirs(os.path.join(scratch, name), exist_ok=True)
        applications = os.path.join(self.share, "applications")
        subprocess.run(["update-desktop-database", applications], check=True, capture_output=True, env=env)
        result = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/corvellan"],
                                capture_output=True, text=True, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), APP_ID + ".desktop")

    def test_link_starts_the_program_when_its_folder_is_not_on_path(self):
        """gio launches the entry as a desktop does for a corvellan:// link, with a PATH
        that lacks the prefix's bin/; the installed program is replaced by one that
        records its arguments. Prefixes with the characters the Exec key quotes or escapes."""
        if shutil.which("gio") is None or shutil.which("desktop-file-validate") is None:
            self.skipTest("gio or desktop-file-validate is not installed")
        link = "corvellan://auth?u=1"
        # (Not "%": the entry writes it "%%", as the Desktop Entry Specification asks, but
        # GLib looks for the program under the escaped name.)
        for name in ("plain", "two words", "a$HOME`b\"d'e", "done;(x) #1"):
            with self.subTest(prefix=name):
                prefix = os.path.join(self.tmp.name, "launch", name)
                env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
                subprocess.run(["cmake", "--install", BINARY_DIR, "--prefix", prefix],
                               check=True, capture_output=True, env=env)
                entry = os.path.join(prefix, "share", "applications", APP_ID + ".desktop")
                result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                program = os.path.join(prefix, "bin", "corvellan-core")
                record = os.path.join(self.tmp.name, "launch", "record")
                with open(program, "w") as f:
                    f.write("#!/bin/sh\n"
                            f"printf '%s\\n' \"$0\" \"$@\" > '{record}.part' && mv '{record}.part' '{record}'\n")
                os.chmod(program, 0o755)
                scratch = os.path.join(self.tmp.name, "launch", "home")
                os.makedirs(scratch, exist_ok=True)
                # gio reads no entry from a path with some of these characters; a desktop
                # finds it by its id anyway. The Exec line is what is tried here.
                launched = shutil.copy(entry, scratch)
                launch_env = {"PATH": "/usr/bin:/bin", "HOME": scratch, "XDG_DATA_DIRS": os.path.join(prefix, "share")}
                result = subprocess.run(["gio", "launch", launched, link], capture_output=True, text=True,
                                        env=launch_env, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                deadline = time.monotonic() + 60
                while not os.path.exists(record) and time.monotonic() < deadline:
                    time.sleep(0.05)
                with open(record) as f:
                    self.assertEqual(f.read().split("\n")[:2], [program, link])
                os.remove(record)


if __name__ == "__main__":
    unittest.main(verbosity=2)
