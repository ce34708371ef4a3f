#!/usr/bin/env python3
"""The compiler refuses a context of its own in the program's code.

Each case puts a few lines into a copy of one source and compiles it with
the command the build gives that source (its compile_commands.json, so with
CI's flags and whatever the build defines for its target), checking only
(-fsyntax-only), with the build's compiler and, where it is installed, with
clang 19 on the same command. The lines of a refused case must each fail
with the compiler's "unavailable" message at their own line, and nothing
else of the file may fail, also with every warning off (the refusal is no
warning); an accepted case compiles without a word.

Usage: context_test.py --root SOURCE_DIR --build BUILD_DIR
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = BUILD = None
CLANG = "clang++-19"
# The flags of the GCC build that clang has no use for, and those the
# repository's clang build adds (CMakeLists.txt).
GCC_ONLY = ("-Wno-restrict", "-fno-semantic-interposition")
CLANG_EXTRA = ["-Wno-unknown-warning-option", "-Wno-deprecated-declarations"]

# Each way to a context of one's own, as the program's code could write it:
# (what it is, the lines appended to the unit; the line marked "# refused"
# is where the compiler must say no).
WAYS = [
    ("a default-made context", "void PlantDefault() {\n  zarq::Context c{};  # refused\n  (void)c;\n}\n"),
    ("Background through a namespace alias",
     "void PlantAlias() {\n  namespace zq = zarq;\n  (void)zq::Background();  # refused\n}\n"),
    ("Background through a using-directive",
     "void PlantUsing() {\n  using namespace zarq;\n  (void)Background();  # refused\n}\n"),
    ("a static default-made context",
     "void PlantStatic() {\n  static const zarq::Context k;  # refused\n  (void)k;\n}\n"),
    ("Background through a macro",
     "#define PLANT_BACKGROUND zarq::Background\n"
     "void PlantMacro() {\n  (void)PLANT_BACKGROUND();  # refused\n}\n"),
    ("a child of a default-made context",
     "void PlantChild() {\n  (void)zarq::WithCancel(zarq::Context());  # refused\n}\n"),
    ("a context that no cancel reaches",
     "void PlantWithoutCancel(const zarq::Context& run) {\n"
     "  (void)zarq::WithoutCancel(run);  # refused\n}\n"),
    ("an operation's form without a context",
     "void PlantOperation(zarq::service::kvarn::kvarniface::KvarnAPI& c,\n"
     "                    std::shared_ptr<zarq::service::kvarn::GetBucketLocationInput> in) {\n"
     "  (void)c.GetBucketLocation(in);  # refused\n}\n"),
    ("an operation's pages without a context",
     "void PlantPages(zarq::service::kvarn::Kvarn& c,\n"
     "                std::shared_ptr<zarq::service::kvarn::ListObjectVersionsInput> in) {\n"
     "  (void)c.ListObjectVersionsPages(in, [](auto, bool) { return false; });  # refused\n}\n"),
    ("credentials without a context",
     "void PlantCredentials(zarq::credentials::Credentials& c) {\n  (void)c.Get();  # refused\n}\n"),
]
# Where the same lines compile: the latch, which makes the run's context;
# a test of the program; the SDK.
MAKES = ("void PlantLatch(const zarq::Context& run) {\n  zarq::Context c{};\n  (void)c;\n"
         "  (void)zarq::Background();\n  (void)zarq::WithCancel(zarq::Context());\n"
         "  (void)zarq::WithoutCancel(run);\n}\n")
PRODUCT = "baxtrel/utils/zarqutils/kvarn/kvarn.cc"
MAKER = "baxtrel/utils/interrupt/interrupt.cc"
ACCEPTED = [
    (MAKER, "namespace baxtrel::interrupt {\n%s}\n" % MAKES),
    ("baxtrel/utils/zarqutils/kvarn/kvarn_test.cc", "namespace plant {\n%s}\n" % MAKES),
    ("zarqsdk/zarq/credentials/credentials.cc", "namespace zarq::credentials {\n%s}\n" % MAKES),
]
# The flags a refused case is also compiled with.
WARNINGS = [(), ("-w", "-Wno-error")]
ERROR = re.compile(r"^(?P<file>[^:\s]+):(?P<line>\d+):\d+: error: (?P<text>.*)$", re.M)


def commands():
    with open(os.path.join(BUILD, "compile_commands.json")) as f:
        entries = json.load(f)
    return {os.path.relpath(os.path.join(e["directory"], e["file"]), ROOT): e for e in entries}


def syntax_only(entry, source, compiler=None, extra=()):
    """The entry's command, checking `source` in its place: no object, no dependency file; with the
    `extra` flags last."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a in ("-c", "-MD", "-MMD") or os.path.normpath(os.path.join(entry["directory"], a)) == \
                os.path.normpath(os.path.join(entry["directory"], entry["file"])):
            continue
        elif compiler is None or a not in GCC_ONLY:
            out.append(a)
    if compiler is not None:
        out = [compiler] + out[1:] + CLANG_EXTRA
    return out + list(extra) + ["-fsyntax-only", source]


def planted(folder, rel, text):
    """A copy of `rel` with `text` appended, in `folder`, and the lines the "# refused" marks fall on."""
    with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
        original = f.read()
    first = original.count("\n") + 1
    lines, marked = [], []
    for i, line in enumerate(text.splitlines()):
        if line.endswith("# refused"):
            marked.append(first + i)
            line = line[:-len("# refused")].rstrip()
        lines.append(line)
    path = os.path.join(folder, rel.replace("/", "_"))
    with open(path, "w", encoding="utf-8") as f:
        f.write(original + "\n".join(lines) + "\n")
    return path, marked


def compile_unit(entry, source, compiler, extra, cwd):
    run = subprocess.run(syntax_only(entry, source, compiler, extra), cwd=cwd, capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


class ContextTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="context-test-")
        cls.entries = commands()
        cls.compilers = [None] + ([CLANG] if shutil.which(CLANG) else [])
        jobs = []
        cls.refused = planted(cls.tmp, PRODUCT, '#include "zarqsdk/zarq/credentials/credentials.h"\n'
                              "namespace baxtrel::zarqutils::kvarn {\n%s}\n" % "".join(text for _, text in WAYS))
        # As the build compiles it, and with every warning off: the refusal is an error of its
        # own, which no warning flag lifts. Clang as the build compiles it.
        cls.cases = [(None, extra) for extra in WARNINGS] + [(c, ()) for c in cls.compilers[1:]]
        for compiler, extra in cls.cases:
            jobs.append(("refused", PRODUCT, cls.refused[0], compiler, extra))
        for rel, text in ACCEPTED:
            path = planted(cls.tmp, rel, text)[0]
            # The latch with either compiler, the others with the build's.
            for compiler in cls.compilers if rel == MAKER else cls.compilers[:1]:
                jobs.append(("accepted", rel, path, compiler, ()))
        with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            results = pool.map(lambda j: compile_unit(cls.entries[j[1]], j[2], j[3], j[4], cls.tmp), jobs)
            cls.results = {(kind, rel, compiler, extra): result
                           for (kind, rel, _, compiler, extra), result in zip(jobs, results)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_every_way_to_a_context_of_its_own_is_refused(self):
        path, marked = self.refused
        self.assertEqual(len(marked), len(WAYS))
        for compiler, extra in self.cases:
            rc, out = self.results[("refused", PRODUCT, compiler, extra)]
            errors = {}
            for m in ERROR.finditer(out):
                if os.path.basename(m.group("file")) == os.path.basename(path):
                    errors.setdefault(int(m.group("line")), []).append(m.group("text"))
            for (what, _), line in zip(WAYS, marked):
                with self.subTest(what=what, compiler=compiler or "the build's", flags=" ".join(extra)):
                    self.assertIn(line, errors, out)
                    self.assertTrue(all("unavailable" in text for text in errors[line]), errors[line])
            self.assertEqual(sorted(errors), marked, out)
            self.assertNotEqual(rc, 0, out)

    def test_the_latch_the_tests_and_the_sdk_make_their_own(self):
        accepted = [key for key in self.results if key[0] == "accepted"]
        self.assertEqual({rel for _, rel, _, _ in accepted}, {rel for rel, _ in ACCEPTED})
        for key in accepted:
            with self.subTest(file=key[1], compiler=key[2] or "the build's"):
                self.assertEqual(self.results[key], (0, ""))


def main():
    global ROOT, BUILD
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args()
    ROOT = os.path.abspath(args.root)
    BUILD = os.path.abspath(args.build)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
