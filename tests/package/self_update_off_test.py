# SPDX-License-Identifier: MIT
"""-DCORVELLAN_SELF_UPDATE=OFF, for distributions that ship the updates themselves: the
configured build makes and installs neither helper program, and compiles the setup step
with CORVELLAN_SELF_UPDATE=0; the build folder of the tests, configured with the default,
does both and says 1. Configures only: nothing is built."""
import glob
import json
import os
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ["CORVELLAN_SOURCE_DIR"]
BINARY_DIR = os.environ["CORVELLAN_BINARY_DIR"]
HELPERS = ("corvellan-update", "corvellan-askpass")


def configure(build, *options):
    result = subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", build, "-DCORVELLAN_BENCH=OFF", "-DCORVELLAN_TESTS=OFF",
                             *options], capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError("cmake failed:\n" + result.stdout + result.stderr)


def installed_names(build):
    """The file names every install script of the build folder installs."""
    text = ""
    for script in glob.glob(os.path.join(build, "**", "cmake_install.cmake"), recursive=True):
        with open(script) as f:
            text += f.read()
    return text


def setup_definition(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    command = next(c["command"] for c in commands if c["file"].endswith("src/app/setup.cpp"))
    return [word for word in command.split() if word.startswith("-DCORVELLAN_SELF_UPDATE")]


class SelfUpdateOption(unittest.TestCase):
    def check(self, build, definition, helpers):
        self.assertEqual(setup_definition(build), definition)
        scripts = installed_names(build)
        for helper in HELPERS:
            self.assertEqual(helper in scripts, helpers, helper)
        for folder in ("update_helper", "askpass"):
            self.assertEqual(os.path.isdir(os.path.join(build, "src", folder)), helpers, folder)

    def test_default_builds_the_helpers(self):
        self.check(BINARY_DIR, ["-DCORVELLAN_SELF_UPDATE=1"], True)

    def test_off_builds_no_helper_and_tells_the_setup_step(self):
        with tempfile.TemporaryDirectory() as build:
            configure(build, "-DCORVELLAN_SELF_UPDATE=OFF")
            self.check(build, ["-DCORVELLAN_SELF_UPDATE=0"], False)

if __name__ == "__main__":
    unittest.main(verbosity=2)
