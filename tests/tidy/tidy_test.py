#!/usr/bin/env python3
"""scripts/tidy checks every unit a change reaches, and records its base only
after a clean run over every unit.

The selection runs with --list (which units, nothing run) in a small
repository made for each test: units and headers in a few folders, a build
folder with its compile database, generated headers, the generator's steps
and the build's graph, and scripts/tidy.base naming its first commit; a
test changes files and reads what would be checked. A stand-in for
scripts/check-clang's configure step makes the build folder of a tree (also
of the base's, which scripts/tidy configures to compare commands): every
.cc file a unit with the flags its folder's CMakeLists.txt lists, and each
model's generator step with the arguments of gen/records.cmake. The record
runs with a stand-in clang-tidy that reports a finding in any unit holding
PLANTED. One case reads this tree itself: the units a change of
zarqsdk/base/encoding/hex.h reaches.

Usage: tidy_test.py --root SOURCE_DIR --build BUILD_DIR [--script PATH]
"""

import argparse
import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = BUILD = SCRIPT = None

# path -> text; the units are the .cc files. lib/c/shape.h reaches
# svc/two/client.cc only through a generated header.
FILES = {
    ".gitignore": "/build/\n",
    ".clang-tidy": "Checks: '-*'\nExcludeHeaderFilterRegex: '/build/generated/'\n",
    "lib/a/CMakeLists.txt": "# the flags of lib/a\n-DLIB_A=1\n",
    "lib/a/x.h": "#pragma once\nint Value();\n",
    "lib/a/x.cc": '#include "lib/a/x.h"\nint Value() { return 1; }\n',
    "lib/b/y.h": '#pragma once\n#include "lib/a/x.h"\ninline int Twice() { return 2 * Value(); }\n',
    "lib/b/y.cc": '#include "lib/b/y.h"\n',
    "lib/c/shape.h": "#pragma once\nstruct Shape {};\n",
    "app/z.cc": '#include <lib/b/y.h>\nint main() { return Twice(); }\n',
    "app/w.cc": "int W() { return 0; }\n",
    "app/uses_one.cc": '#include "svc/one/client.h"\n',
    "svc/one/client.h": '#pragma once\n#include "svc/one/records.h"\n',
    "svc/one/client.cc": '#include "svc/one/client.h"\n',
    "svc/two/client.cc": '#include "svc/two/records.h"\n',
    "models/one.json": '{"service": "one"}\n',
    "models/two.json": '{"service": "two"}\n',
    "gen/gen_records.py": "# writes records.h\n",
    "gen/records.cmake": "# the arguments of every step\n--chunks 1\n",
    "gen/README.md": "The generator.\n",
    "many/many.h": "#pragma once\n",
}
GENERATED = {
    "svc/one/records.h": "#pragma once\nstruct One {};\n",
    "svc/two/records.h": '#pragma once\n#include "lib/c/shape.h"\n',
}
# The configure step of scripts/check-clang (above). app/w.cc is the source
# of a test program.
CHECK_CLANG = r"""
import json, os
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The flags its configure gives every unit.
FLAGS = []


def words(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [w for line in f if not line.startswith("#") for w in line.split()]


def configure(build, cxx, cc, root=ROOT, steps=True):
    os.makedirs(build, exist_ok=True)
    flags = ["-I%s/include" % build, "-I%s/generated" % build] + FLAGS
    entries, lists = [], []
    for d, dirs, files in os.walk(root):
        dirs[:] = sorted(x for x in dirs if d != root or x not in ("build", ".git"))
        for name in sorted(files):
            path = os.path.join(d, name)
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                lists.append(path)
            if name.endswith(".cc"):
                command = ["clang++"] + flags + words(os.path.join(d, "CMakeLists.txt")) + ["-c", path]
                entries.append({"directory": build, "file": path, "command": " ".join(command)})
    entries.append({"directory": build, "file": os.path.join(build, "generated/svc/one/records.cc"),
                    "command": " ".join(["clang++"] + flags + ["-c", "generated/svc/one/records.cc"])})
    with open(os.path.join(build, "compile_commands.json"), "w") as f:
        json.dump(entries, f)
    ninja = "build build.ninja: RERUN_CMAKE x | %s\n" % " ".join(lists)
    for name in ("one", "two"):
        model = os.path.join(root, "models", name + ".json")
        ninja += ("build svc/%s.stamp: CUSTOM_COMMAND %s\n  COMMAND = cd %s && python3 %s --model %s"
                  " --out %s --include-dir svc/%s %s\n"
                  % (name, model, build, os.path.join(root, "gen", "gen_records.py"), model,
                     os.path.join(build, "generated", "svc", name), name,
                     " ".join(words(os.path.join(root, "gen", "records.cmake")))))
    with open(os.path.join(build, "build.ninja"), "w") as f:
        f.write(ninja)
    graph = {"root": root, "tests": True, "targets": [
        {"name": "w_test", "folder": "app", "type": "EXECUTABLE", "kind": "test", "testonly": True,
         "deps": [], "sources": ["app/w.cc"]}]}
    with open(os.path.join(build, "bx-graph.json"), "w") as f:
        json.dump(graph, f)
"""
FAKE_TIDY = """#!%s
import os, sys
path = sys.argv[-1]
with open(os.environ["FAKE_TIDY_LOG"], "a") as log:
    harness = any(a.startswith("--checks=") for a in sys.argv)
    log.write(path + (" harness" if harness else "") + "\\n")
if "PLANTED" in open(path).read():
    print(path + ":1:1: warning: planted [bugprone-planted]")
    sys.exit(1)
"""


def ci_units():
    """CI's budget in units, as the script under test states it."""
    sys.dont_write_bytecode = True
    loader = importlib.machinery.SourceFileLoader("tidy", SCRIPT)
    module_spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module.CI_UNITS


class Repo:
    """A repository of FILES (and `extra`) with a configured build folder,
    its first commit recorded as the base."""

    def __init__(self, extra=None):
        self.dir = tempfile.mkdtemp(prefix="tidy-test-")
        files = dict(FILES, **(extra or {}))
        for path, text in files.items():
            self.write(path, text)
        os.makedirs(self.path("scripts"))
        shutil.copy(SCRIPT, self.path("scripts", "tidy"))
        self.write("scripts/check-clang", CHECK_CLANG)
        build = self.path("build")
        for path, text in GENERATED.items():
            self.write(os.path.join("build", "generated", path), text)
        stand_in = {"__file__": self.path("scripts", "check-clang")}
        exec(CHECK_CLANG, stand_in)
        stand_in["configure"](build, "true", "true")
        self.tidy_log = self.path("build", "tidy.log")
        fake = self.path("build", "fake-clang-tidy")
        with open(fake, "w") as f:
            f.write(FAKE_TIDY % sys.executable)
        os.chmod(fake, 0o755)
        self.env = dict(os.environ, CLANG_TIDY=fake, CLANG_CXX="true", CLANG_CC="true",
                        FAKE_TIDY_LOG=self.tidy_log)
        self.git("init", "-q")
        self.git("add", "-A")
        self.commit("first")
        self.write("scripts/tidy.base", "# base\n%s\n" % self.head())
        self.commit("base")

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, path, text):
        os.makedirs(os.path.dirname(self.path(path)), exist_ok=True)
        with open(self.path(path), "w") as f:
            f.write(text)

    def append(self, path, text):
        with open(self.path(path), "a") as f:
            f.write(text)

    def git(self, *args):
        return subprocess.run(["git", "-C", self.dir] + list(args), check=True,
                              capture_output=True, text=True).stdout

    def commit(self, message):
        self.git("add", "-A")
        self.git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q",
                 "-m", message)

    def head(self):
        return self.git("rev-parse", "HEAD").strip()

    def tidy(self, *args):
        run = subprocess.run([sys.executable, self.path("scripts", "tidy"), "--build",
                              self.path("build")] + list(args),
                             capture_output=True, text=True, env=self.env, cwd=self.dir)
        return run.returncode, run.stdout + run.stderr

    def selected(self, *args, configure=False):
        """The units a --list run would check, and what it says of them; with
        `configure` the run configures the build folder first."""
        rc, out = self.tidy(*([] if configure else ["--configured"]), "--list", *args)
        if rc != 0:
            raise AssertionError("scripts/tidy --list failed:\n" + out)
        lines = out.splitlines()
        return set(lines[1:]), lines[0]

    def checked(self, harness=False):
        """The units the stand-in clang-tidy was run on (with the harness's checks)."""
        if not os.path.exists(self.tidy_log):
            return []
        with open(self.tidy_log) as f:
            runs = [line.split() for line in f]
        return [os.path.relpath(r[0], self.dir) for r in runs if not harness or r[1:] == ["harness"]]

    def remove(self):
        shutil.rmtree(self.dir)


class SelectionTest(unittest.TestCase):
    def setUp(self):
        self.repo = Repo()
        self.addCleanup(self.repo.remove)

    def test_unchanged_tree_checks_nothing(self):
        self.assertEqual(self.repo.selected()[0], set())

    def test_changed_header_reaches_every_unit_that_includes_it(self):
        # x.h: directly from its own folder, through y.h from lib/b, and
        # through y.h (included in angle brackets) from app/.
        self.repo.append("lib/a/x.h", "long Other();\n")
        units, what = self.repo.selected()
        self.assertEqual(units, {"lib/a/x.cc", "lib/b/y.cc", "app/z.cc"}, what)
        self.repo.commit("x.h changed")
        self.assertEqual(self.repo.selected()[0], units)
        self.assertEqual(self.repo.selected("lib/a/x.h")[0], units)

    def test_changed_header_reaches_units_through_generated_headers(self):
        self.repo.append("lib/c/shape.h", "struct Other {};\n")
        self.assertEqual(self.repo.selected()[0], {"svc/two/client.cc"})

    def test_changed_model_reaches_the_units_that_include_its_generated_code(self):
        self.repo.append("models/one.json", "\n")
        self.assertEqual(self.repo.selected()[0],
                         {"svc/one/client.cc", "app/uses_one.cc"})
        self.repo.git("checkout", "models/one.json")
        self.repo.append("models/two.json", "\n")
        self.assertEqual(self.repo.selected()[0], {"svc/two/client.cc"})

    def test_changed_generator_reaches_every_unit_that_includes_generated_code(self):
        self.repo.append("gen/gen_records.py", "# and more\n")
        self.assertEqual(self.repo.selected()[0],
                         {"svc/one/client.cc", "app/uses_one.cc", "svc/two/client.cc"})
        self.repo.git("checkout", "gen/gen_records.py")
        self.repo.append("gen/README.md", "More.\n")
        self.assertEqual(self.repo.selected()[0], set())


    def test_changed_build_file_reaches_the_units_it_compiles_otherwise(self):
        # A flag added to lib/a's build file: its unit is compiled otherwise,
        # though no source changed.
        self.repo.append("lib/a/CMakeLists.txt", "-DLIB_A_EXTRA=1\n")
        units, what = self.repo.selected(configure=True)
        self.assertEqual(units, {"lib/a/x.cc"}, what)
        self.assertIn("1 by their compile command", what)
        self.repo.commit("a flag")
        self.assertEqual(self.repo.selected()[0], units)
        # A change that leaves every command as it was reaches nothing.
        self.repo.git("reset", "-q", "--hard", "HEAD~1")
        self.repo.append("lib/a/CMakeLists.txt", "# the same flags\n")
        self.assertEqual(self.repo.selected(configure=True)[0], set())

    def test_changed_configure_step_reaches_the_units_it_compiles_otherwise(self):
        # scripts/check-clang itself adds a flag to every command: every unit, though no build
        # file changed; committed, the same.
        self.repo.write("scripts/check-clang", CHECK_CLANG.replace("FLAGS = []", 'FLAGS = ["-DBX_PLANTED=1"]', 1))
        units, what = self.repo.selected(configure=True)
        self.assertEqual(len(units), 7, what)
        self.assertIn("7 by their compile command", what)
        self.repo.commit("a flag of the configure step")
        self.assertEqual(self.repo.selected()[0], units)
        # A change of its that leaves every command as it was reaches nothing.
        self.repo.git("reset", "-q", "--hard", "HEAD~1")
        self.repo.write("scripts/check-clang", CHECK_CLANG + "# the same flags\n")
        self.assertEqual(self.repo.selected(configure=True)[0], set())

    def test_changed_build_file_of_the_generator_reaches_what_it_generates_otherwise(self):
        self.repo.append("gen/records.cmake", "--with-comments\n")
        self.assertEqual(self.repo.selected(configure=True)[0],
                         {"svc/one/client.cc", "app/uses_one.cc", "svc/two/client.cc"})
        self.repo.git("checkout", "gen/records.cmake")
        self.repo.append("gen/records.cmake", "# the same arguments\n")
        self.assertEqual(self.repo.selected(configure=True)[0], set())


class HarnessTest(unittest.TestCase):
    def test_test_programs_are_checked_as_a_harness(self):
        # app/w.cc is the source of a test program in the build's graph.
        repo = Repo()
        self.addCleanup(repo.remove)
        rc, out = repo.tidy("--configured", "--all")
        self.assertEqual(rc, 0, out)
        self.assertEqual(repo.checked(harness=True), ["app/w.cc"])
        self.assertEqual(len(repo.checked()), 7)


class BudgetTest(unittest.TestCase):
    def test_change_over_ci_budget_checks_every_unit_and_fails_in_ci(self):
        budget = ci_units()
        many = {"many/u%03d.cc" % i: '#include "many/many.h"\n' for i in range(budget + 1)}
        repo = Repo(many)
        self.addCleanup(repo.remove)
        total = len([p for p in dict(FILES, **many) if p.endswith(".cc")])
        # At the budget: the units themselves.
        repo.append("many/u000.cc", "// changed\n")
        self.assertEqual(len(repo.selected()[0]), 1)
        repo.append("many/many.h", "// changed\n")
        units, what = repo.selected()
        self.assertEqual(len(units), total, what)
        self.assertIn("every unit", what)
        self.assertIn("%d units, more than the %d of CI's budget" % (budget + 1, budget), what)
        rc, out = repo.tidy("--configured", "--changed-only", "--list")
        self.assertEqual(rc, 1, out)
        self.assertIn("run scripts/tidy --all --record", out)
        # Named on the command line, the units it reaches are checked,
        # whatever their number.
        self.assertEqual(len(repo.selected("many/many.h")[0]), budget + 1)


class RecordTest(unittest.TestCase):
    def setUp(self):
        self.repo = Repo()
        self.addCleanup(self.repo.remove)
        with open(self.repo.path("scripts", "tidy.base")) as f:
            self.base = f.read()

    def assertNotRecorded(self, args, rc, message):
        got, out = self.repo.tidy(*args)
        self.assertEqual(got, rc, out)
        self.assertIn(message, out)
        with open(self.repo.path("scripts", "tidy.base")) as f:
            self.assertEqual(f.read(), self.base)
        return out

    def test_record_only_with_every_unit_configured_by_the_run(self):
        for args in (["--all", "--record", "app/w.cc"], ["--record"],
                     ["--all", "--record", "--base", "HEAD"],
                     ["--all", "--record", "--changed-only"], ["--all", "--record", "--list"]):
            self.assertNotRecorded(args, 2, "--record goes with --all alone")
        self.assertNotRecorded(["--all", "--record", "--configured"], 2,
                               "--record configures the build folder itself")
        self.assertEqual(self.repo.checked(), [])

    def test_record_refused_on_a_changed_tree(self):
        self.repo.append("app/w.cc", "// changed\n")
        self.assertNotRecorded(["--all", "--record"], 1, "the working tree has changes")
        self.repo.git("checkout", "app/w.cc")
        self.repo.write("app/new.cc", "int New();\n")
        self.assertNotRecorded(["--all", "--record"], 1, "the working tree has changes")
        self.assertEqual(self.repo.checked(), [])

    def test_record_refused_on_a_finding_then_written_after_a_clean_run(self):
        self.repo.append("app/w.cc", "// PLANTED\n")
        self.repo.commit("a finding")
        out = self.assertNotRecorded(["--all", "--record"], 1, "not recorded")
        self.assertIn("app/w.cc:1:1: warning: planted", out)
        self.assertEqual(len(self.repo.checked()), 7)
        self.repo.write("app/w.cc", "int W() { return 0; }\n")
        self.repo.commit("mended")
        rc, out = self.repo.tidy("--all", "--record")
        self.assertEqual(rc, 0, out)
        with open(self.repo.path("scripts", "tidy.base")) as f:
            text = f.read()
        self.assertEqual([ln for ln in text.splitlines() if not ln.startswith("#")],
                         [self.repo.head()])
        self.assertIn("7 units", text)


class ThisTreeTest(unittest.TestCase):
    def test_hex_header_reaches_its_users_in_other_folders(self):
        # HexDigitValue returning long is a narrowing finding in these two
        # callers, not in the units of zarqsdk/base/encoding.
        run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "tidy"), "--build", BUILD,
                              "--configured", "--list", os.path.join(ROOT, "zarqsdk/base/encoding/hex.h")],
                             capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        units = set(run.stdout.splitlines()[1:])
        for unit in ("zarqsdk/private/protocol/quote.cc", "zarqsdk/zarq/http/url.cc",
                     "zarqsdk/base/encoding/hex.cc"):
            self.assertIn(unit, units)


def main():
    global ROOT, BUILD, SCRIPT
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--script")
    args, rest = ap.parse_known_args()
    ROOT = os.path.abspath(args.root)
    BUILD = os.path.abspath(args.build)
    SCRIPT = os.path.abspath(args.script or os.path.join(ROOT, "scripts", "tidy"))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
