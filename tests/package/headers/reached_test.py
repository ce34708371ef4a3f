#!/usr/bin/env python3
"""headers/reached.py picks the installed headers a change reaches, and all of
them when the base is new or missing or the flags may have changed.

Each case makes a small repository: an SDK folder of headers (one includes
another, one includes a generated header), a model and its generator, the
build folder with its compile database and generator step, an install
prefix with the headers, this tree's scripts/tidy, and scripts/tidy.base
naming the first commit, which two commits follow, as in this tree;
the case changes files and reads what reached.py prints.

Usage: reached_test.py [--script PATH]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TIDY = os.path.join(HERE, "..", "..", "..", "scripts", "tidy")
SCRIPT = os.path.join(HERE, "reached.py")

FILES = {
    ".gitignore": "/build/\n",
    ".clang-tidy": "Checks: '-*'\n",
    "zarqsdk/CMakeLists.txt": "project(zarqsdk)\n",
    "zarqsdk/cmake/bx.cmake": "# the build functions\n",
    "zarqsdk/a/CMakeLists.txt": "bx_library(SRCS a.cc)\n",
    "zarqsdk/a/a.h": "#pragma once\nint A();\n",
    "zarqsdk/a/a.cc": '#include "zarqsdk/a/a.h"\nint A() { return 1; }\n',
    "zarqsdk/a/README.md": "The folder a.\n",
    "zarqsdk/b/CMakeLists.txt": "bx_library()\n",
    "zarqsdk/b/b.h": '#pragma once\n#include "zarqsdk/a/a.h"\n',
    "zarqsdk/c/CMakeLists.txt": "bx_library()\n",
    "zarqsdk/c/c.h": "#pragma once\n#include <string>\n",
    "zarqsdk/svc/CMakeLists.txt": "bx_library()\n",
    "zarqsdk/svc/client.h": '#pragma once\n#include "zarqsdk/svc/records.h"\n',
    "zarqsdk/models/svc.json": '{"service": "svc"}\n',
    "zarqsdk/codegen/gen_records.py": "# writes records.h\n",
    "tests/package/headers/CMakeLists.txt": "# the headers' flags\n",
    "tests/package/headers/reached.py": "# chooses the headers\n",
    "tests/package/headers/reached_test.py": "# checks the choice\n",
    "docs/notes.md": "Notes.\n",
}
GENERATED = {"zarqsdk/svc/records.h": '#pragma once\n#include "zarqsdk/c/c.h"\n'}
ALL = ["zarqsdk/a/a.h", "zarqsdk/b/b.h", "zarqsdk/c/c.h", "zarqsdk/svc/client.h",
       "zarqsdk/svc/records.h"]


class ReachedTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="reached-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.root = os.path.join(self.tmp, "repo")
        for path, text in FILES.items():
            self.write(path, text)
        os.makedirs(os.path.join(self.root, "scripts"))
        shutil.copy(TIDY, os.path.join(self.root, "scripts", "tidy"))
        build = os.path.join(self.root, "build")
        for path, text in GENERATED.items():
            self.write(os.path.join("build", "generated", path), text)
        self.write("build/compile_commands.json",
                   '[{"directory": "%s", "file": "../zarqsdk/a/a.cc",'
                   ' "command": "c++ -I%s/generated -c ../zarqsdk/a/a.cc"}]' % (build, build))
        self.write("build/build.ninja",
                   "build generated/zarqsdk/svc/records.h: CUSTOM_COMMAND\n"
                   "  COMMAND = cd %s && python3 ../zarqsdk/codegen/gen_records.py"
                   " --model ../zarqsdk/models/svc.json --out generated/zarqsdk/svc\n" % build)
        self.include = os.path.join(self.tmp, "prefix", "include")
        for path in ALL:
            source = os.path.join(self.root, path)
            if path in GENERATED:
                source = os.path.join(build, "generated", path)
            os.makedirs(os.path.dirname(os.path.join(self.include, path)), exist_ok=True)
            shutil.copy(source, os.path.join(self.include, path))
        self.git("init", "-q", "-b", "main")
        self.git("add", "-A")
        self.git("commit", "-qm", "first")
        first = self.git("rev-parse", "HEAD").strip()
        self.write("scripts/tidy.base", "# The last clean commit.\n%s\n" % first)
        self.git("add", "-A")
        self.git("commit", "-qm", "record the base")
        self.write("docs/notes.md", "Notes after the base.\n")
        self.git("commit", "-qam", "after the base")

    def write(self, path, text):
        path = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def git(self, *args):
        env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
                   GIT_COMMITTER_EMAIL="t@t")
        return subprocess.run(["git", "-C", self.root] + list(args), env=env, check=True,
                              capture_output=True, text=True).stdout

    def reached(self):
        run = subprocess.run([sys.executable, SCRIPT, "--root", self.root, "--build",
                              os.path.join(self.root, "build"), "--include", self.include],
                             capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        return lines[0].split(":")[0], lines[1:]

    def test_headers_a_change_reaches(self):
        # (file changed, what it is changed to, the headers compiled alone)
        cases = [
            (None, None, []),
            ("zarqsdk/a/a.h", "#pragma once\nlong A();\n", ["zarqsdk/a/a.h", "zarqsdk/b/b.h"]),
            ("zarqsdk/a/a.cc", "int A() { return 2; }\n", []),
            ("zarqsdk/a/README.md", "More on a.\n", []),
            ("docs/notes.md", "More notes.\n", []),
            # A header new since the base.
            ("zarqsdk/a/new.h", "#pragma once\n", []),
            # Reached through the generated header that includes it.
            ("zarqsdk/c/c.h", "#pragma once\n", ["zarqsdk/c/c.h", "zarqsdk/svc/client.h",
                                                 "zarqsdk/svc/records.h"]),
            ("zarqsdk/c/CMakeLists.txt", "bx_library(TEST_HEADERS)\n",
             ["zarqsdk/c/c.h", "zarqsdk/svc/client.h", "zarqsdk/svc/records.h"]),
            ("zarqsdk/models/svc.json", '{"service": "svc2"}\n',
             ["zarqsdk/svc/client.h", "zarqsdk/svc/records.h"]),
            ("zarqsdk/codegen/gen_records.py", "# writes records.h again\n",
             ["zarqsdk/svc/client.h", "zarqsdk/svc/records.h"]),
            # The choice itself: its own test checks it, no header is reached.
            ("tests/package/headers/reached.py", "# chooses the headers anew\n", []),
            ("tests/package/headers/reached_test.py", "# checks the choice anew\n", []),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                if path:
                    old = FILES.get(path)
                    self.write(path, text)
                self.assertEqual(self.reached(), ("some", expected))
                if path and old is None:
                    os.unlink(os.path.join(self.root, path))
                elif path:
                    self.write(path, old)

    def test_every_header_when_the_flags_or_the_install_may_have_changed(self):
        for path in ("tests/package/headers/CMakeLists.txt", "zarqsdk/cmake/bx.cmake",
                     "zarqsdk/CMakeLists.txt"):
            with self.subTest(path=path):
                self.write(path, FILES[path] + "# changed\n")
                self.assertEqual(self.reached(), ("all", ALL))
                # Committed, it counts the same.
                self.git("commit", "-qam", "change " + path)
                self.assertEqual(self.reached(), ("all", ALL))
                self.git("reset", "-q", "--hard", "HEAD~1")

    def test_every_header_for_a_new_missing_or_unknown_base(self):
        self.write("zarqsdk/a/a.cc", "int A() { return 3; }\n")
        self.git("commit", "-qam", "a change")
        head = self.git("rev-parse", "HEAD").strip()
        for text, committed in (("%s\n" % head, False), ("%s\n" % head, True),
                                ("0123456789abcdef0123456789abcdef01234567\n", True), (None, True)):
            with self.subTest(base=text, committed=committed):
                if text is None:
                    self.git("rm", "-q", "scripts/tidy.base")
                else:
                    self.write("scripts/tidy.base", text)
                if committed:
                    self.git("commit", "-qam", "base")
                self.assertEqual(self.reached(), ("all", ALL))
                self.git("reset", "-q", "--hard", head)
        # The commit after the one that records the base compiles what it reaches.
        self.write("scripts/tidy.base", "%s\n" % head)
        self.git("commit", "-qam", "base")
        self.write("zarqsdk/a/a.h", "#pragma once\nshort A();\n")
        self.git("commit", "-qam", "after the base")
        self.assertEqual(self.reached(), ("some", ["zarqsdk/a/a.h", "zarqsdk/b/b.h"]))


def main():
    global SCRIPT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--script")
    args, rest = parser.parse_known_args()
    if args.script:
        SCRIPT = os.path.abspath(args.script)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
