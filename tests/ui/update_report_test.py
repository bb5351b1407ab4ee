# SPDX-License-Identifier: MIT
"""The update cycle reads the update helper's report within its bound: a report line
longer than the bound is a malformed outcome, whatever it says, and one within it is
taken as it stands. The helper here is a stand-in beside a copy of the shell that prints
a given report and ends with status 0."""
import os
import shutil
import stat
import tempfile
import unittest

import harness

REPORT_LIMIT = 4096  # bytes of the report line, its line feed included


class UpdateReport(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(harness.BINARY):
            self.skipTest("shell binary not built: " + harness.BINARY)
        self.dir = tempfile.mkdtemp(prefix="corvellan-report-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.binary = os.path.join(self.dir, "corvellan-core")
        shutil.copy2(harness.BINARY, self.binary)
        shutil.copy2(os.path.join(harness.BINARY_DIR, "libcorvellan-ui.so"), self.dir)

    def run_cycle_with_report(self, report):
        with open(os.path.join(self.dir, "report"), "w", encoding="utf-8") as f:
            f.write(report)
        helper = os.path.join(self.dir, "corvellan-update")
        with open(helper, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nexec cat '%s'\n" % os.path.join(self.dir, "report"))
        os.chmod(helper, stat.S_IRWXU)
        with harness.RecordingServer() as server, harness.Shell(desk_url=server.url("/desk"),
                                                                binary=self.binary) as shell:
            line = shell.wait_for_stderr(text="update check failed: ")
            self.assertIsNotNone(line, shell.stderr_lines())
            return line

    def test_a_report_over_the_bound_is_malformed(self):
        line = self.run_cycle_with_report('{"error":"' + "e" * 5000 + '"}\n')
        self.assertEqual(line, "update check failed: corvellan-update gave a malformed outcome")

    def test_a_report_at_the_bound_is_read(self):
        error = "e" * (REPORT_LIMIT - len('{"error":""}\n'))
        line = self.run_cycle_with_report('{"error":"' + error + '"}\n')
        self.assertEqual(line, "update check failed: " + error)


if __name__ == "__main__":
    unittest.main(verbosity=2)
