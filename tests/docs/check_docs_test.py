#!/usr/bin/env python3
"""scripts/check-docs fails on a block that does not close as it opened and
on a recipe that runs what scripts/setup does not install.

Each case writes one markdown file into a small tree (docs/, and this
tree's scripts/setup, which says what is installed) beside a file with a
block that runs, and reads what the check prints for the case's file: the
`file:line` problems it expects, and nothing else.

Usage: check_docs_test.py [--script PATH]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "check-docs")
FENCE = "```"

# Recipes that run only what scripts/setup installs, through the wrappers
# and substitutions the check looks into: none is reported.
INSTALLED = """\
taskset -c 0,1 sh -c 'for i in $(seq 3); do (while :; do :; done) & done; wait' &
pkill -P "$load"    # a comment naming ccache
setarch "$(uname -m)" -R build-thread/zarqsdk/x_test --gtest_filter='A.*'
sudo testing/sandbox/run -- bash -c 'curl --cacert "$ZARQ_CA_BUNDLE" https://kvarn.test/'
env A=1 nice -n 5 cmake -S . -B build -G Ninja -DCMAKE_MAKE_PROGRAM=ninja -DCXX=c++ \\
  -DPYTHON=python3 -DCMAKE_CXX_COMPILER=/usr/bin/clang++-19
c++ -std=c++23 -o x x.cc $(pkg-config --cflags --libs zarqsdk) | head -3 > out.txt
JOBS=3 CXX=g++ scripts/sanitize address -R 'ccache'
"""

# (a line of a recipe, the program the check must name there)
STRANGERS = [
    ("ccache -s", "ccache"),
    ("cmake -S . -B b -DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "ccache"),
    ("cmake -S . -B b -DCMAKE_C_COMPILER=bx-no-compiler", "bx-no-compiler"),
    ("CXX=bx-no-compiler cmake -S . -B b", "bx-no-compiler"),
    ("sudo -u nobody bx-no-tool --all", "bx-no-tool"),
    ("env -u HOME A=1 bx-no-tool", "bx-no-tool"),
    ("taskset -c 6,7 bx-no-tool", "bx-no-tool"),
    ("setarch x86_64 -R bx-no-tool", "bx-no-tool"),
    ("nice -n 19 bx-no-tool", "bx-no-tool"),
    ("echo \"$(bx-no-tool --version)\"", "bx-no-tool"),
    ("sh -c 'true && bx-no-tool'", "bx-no-tool"),
    ("cat x | bx-no-tool; true", "bx-no-tool"),
    ("A=1 /opt/bx/bin/bx-no-tool", "/opt/bx/bin/bx-no-tool"),
]


class CheckDocsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check-docs-")
        self.addCleanup(shutil.rmtree, self.root)
        os.makedirs(os.path.join(self.root, "docs"))
        os.makedirs(os.path.join(self.root, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "setup"), os.path.join(self.root, "scripts"))
        self.write("docs/a.md", "Runs:\n\n%ssh docs-test\ntrue\n%s\n" % (FENCE, FENCE))

    def write(self, path, text):
        with open(os.path.join(self.root, path), "w", encoding="utf-8") as f:
            f.write(text)

    def problems(self, text):
        """The check's status and the problems it finds in docs/case.md holding TEXT."""
        self.write("docs/case.md", text)
        run = subprocess.run([sys.executable, SCRIPT, self.root, "--root", self.root],
                             capture_output=True, text=True, check=False)
        said = [line for line in run.stdout.splitlines()
                if line.startswith("docs/case.md:") and not line.endswith(": ok")]
        self.assertNotIn("Traceback", run.stderr, run.stderr)
        return run.returncode, said

    def test_fences_close_as_they_opened(self):
        # (the file, the problems it has)
        cases = [
            ("Text.\n\n```json\n{}\n```\n\n````md\n```text\nshown\n```\n````\n", []),
            ("```json\n{}\n```text\n\n## Heading\n\n```text\nusage\n```\n",
             ['docs/case.md:3: "```text" does not close the block opened at line 1',
              'docs/case.md:7: "```text" does not close the block opened at line 1']),
            ("Text.\n\n```sh docs-skip: never closed\ntrue\n",
             ["docs/case.md:3: the block opened here is never closed"]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                rc, said = self.problems(text)
                self.assertEqual(len(said), len(expected), said)
                for line, start in zip(said, expected):
                    self.assertTrue(line.startswith(start), (line, start))
                self.assertEqual(rc, 1 if expected else 0, said)

    def test_recipes_run_only_what_setup_installs(self):
        head = "Recipes.\n\n%ssh docs-skip: not run\n" % FENCE
        rc, said = self.problems(head + INSTALLED + FENCE + "\n")
        self.assertEqual((rc, said), (0, []))
        # Each line alone in the block after the clean ones: its line, its program.
        first = head.count("\n") + INSTALLED.count("\n") + 1
        text = head + INSTALLED + "".join(line + "\n" for line, _ in STRANGERS) + FENCE + "\n"
        rc, said = self.problems(text)
        expected = ["docs/case.md:%d: `%s` is not installed by scripts/setup" % (first + i, name)
                    for i, (_, name) in enumerate(STRANGERS)]
        self.assertEqual(said, expected)
        self.assertEqual(rc, 1)
        # A block that runs is read the same way.
        rc, said = self.problems("%ssh docs-test\nccache -s || true\n%s\n" % (FENCE, FENCE))
        self.assertEqual(said, ["docs/case.md:2: `ccache` is not installed by scripts/setup"])


if __name__ == "__main__":
    # --script PATH: check another check-docs (an earlier one, say) instead.
    if sys.argv[1:2] == ["--script"]:
        SCRIPT = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main()
