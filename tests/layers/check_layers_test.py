#!/usr/bin/env python3
"""scripts/check-layers finds the includes and dependencies that break the map.

The check runs on a copy of the tree's sources and CMake files (symbolic
links, so the copy is cheap), once as it is and then with one bad line put
into one file at a time; each bad line must fail the check with its message,
and the tree as it stands must pass.

Usage: check_layers_test.py --root SOURCE_DIR
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = None
COPIED = ("baxtrel", "zarqsdk", "testing", "tests")
SUFFIXES = (".h", ".cc", ".cmake", "CMakeLists.txt")


class CheckLayersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="check-layers-")
        for top in COPIED:
            for d, _, files in os.walk(os.path.join(ROOT, top)):
                rel = os.path.relpath(d, ROOT)
                if rel.split(os.sep)[0] == "build":
                    continue
                for name in files:
                    if name.endswith(SUFFIXES):
                        os.makedirs(os.path.join(cls.tmp, rel), exist_ok=True)
                        os.symlink(os.path.join(d, name), os.path.join(cls.tmp, rel, name))
        os.makedirs(os.path.join(cls.tmp, "docs"))
        doc = os.path.join("docs", "architecture.md")
        os.symlink(os.path.join(ROOT, doc), os.path.join(cls.tmp, doc))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def check(self):
        run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "check-layers"), "--root", self.tmp],
                             capture_output=True, text=True, check=False)
        return run.returncode, run.stdout

    def edit(self, path, change):
        """Replaces the copy's `path` by a file of its text changed by `change`, for this test."""
        link = os.path.join(self.tmp, path)
        with open(link, encoding="utf-8") as f:
            text = f.read()
        os.unlink(link)
        with open(link, "w", encoding="utf-8") as f:
            f.write(change(text))

        def restore():
            os.unlink(link)
            os.symlink(os.path.join(ROOT, path), link)

        self.addCleanup(restore)

    def add_include(self, path, header):
        self.edit(path, lambda text: text + '#include "%s"\n' % header)
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            return path + ":%d: " % (f.read().count("\n") + 1)

    def assertFails(self, *messages):
        rc, out = self.check()
        self.assertEqual(rc, 1, out)
        for m in messages:
            self.assertIn(m, out)
        self.assertEqual(len(out.splitlines()), len(messages), out)

    def test_tree_passes(self):
        self.assertEqual(self.check(), (0, ""))

    def test_include_of_the_same_or_a_higher_rank(self):
        where = self.add_include("zarqsdk/zarq/signer/v4/v4.cc", "zarqsdk/zarq/client/client.h")
        self.assertFails(where + "folder zarqsdk/zarq/signer/v4 (rank 6) "
                         "may not include zarqsdk/zarq/client (rank 6)")
        self.doCleanups()
        where = self.add_include("zarqsdk/zarq/request/request.h", "zarqsdk/private/protocol/rest/rest.h")
        self.assertFails(where + "folder zarqsdk/zarq/request (rank 5) "
                         "may not include zarqsdk/private/protocol/rest (rank 7)")

    def test_include_against_the_layers(self):
        where = self.add_include("zarqsdk/zarq/http/client.cc", "baxtrel/utils/log/logger.h")
        self.assertFails(where + "folder zarqsdk/zarq/http may not include baxtrel/utils/log")

    def test_include_outside_the_deps(self):
        # Rank 3 over rank 1 is in order, but zarq_crypto does not depend on it.
        where = self.add_include("zarqsdk/zarq/crypto/digest.cc", "zarqsdk/internal/sdkuri/path.h")
        self.assertFails(where + "zarq_crypto includes zarq_internal_sdkuri, which its DEPS do not reach")

    def test_test_code_outside_its_program_deps(self):
        where = self.add_include("zarqsdk/zarq/urx/urx_test.cc", "testing/fakezarq/fakezarq.h")
        self.assertFails(where + "the test program of zarq_urx includes fakezarq/testing_fakezarq, "
                         "which its DEPS do not reach")

    def test_deps_against_the_order(self):
        self.edit("zarqsdk/zarq/http/CMakeLists.txt",
                  lambda text: text.replace("DEPS zarq_core", "DEPS zarq_request zarq_core", 1))
        self.assertFails("zarqsdk/zarq/http/CMakeLists.txt:1: zarq_http may not depend on zarq_request: "
                         "folder zarqsdk/zarq/http (rank 3) may not include zarqsdk/zarq/request (rank 5)")

    def test_core_folder_without_a_rank(self):
        self.edit("docs/architecture.md", lambda text: text.replace(" `zarqsdk/zarq/csm`", "", 1))
        rc, out = self.check()
        self.assertEqual(rc, 1, out)
        self.assertRegex(out, r"docs/architecture.md:\d+: core folder zarqsdk/zarq/csm has no rank")


def main():
    global ROOT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    args, rest = parser.parse_known_args()
    ROOT = os.path.abspath(args.root)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
