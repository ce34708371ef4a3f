#!/usr/bin/env python3
"""scripts/check-layers finds the includes, dependencies and namespaces that break the map.

The check runs on a copy of the source tree (symbolic links, so the copy is
cheap), once as it is and then with one bad line put into one file at a
time; each bad line must fail the check with its message, and the tree as
it stands must pass. A case that changes only sources or the map reads the
graph of the build given (moved to the copy); one that changes CMake files
lets the check configure the copy, as it does without --build.

Usage: check_layers_test.py --root SOURCE_DIR --build BUILD_DIR
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = BUILD = None
SCRIPT = None


def include(header):
    """The line that includes `header`."""
    return '#include "%s"\n' % header


class Tree:
    """A copy of the source tree made of symbolic links (cheap to make), with the build's graph moved
    to it; a case replaces the files it changes."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="check-layers-")
        for name in os.listdir(ROOT):
            if name.startswith((".", "build")):
                continue
            if os.path.isfile(os.path.join(ROOT, name)):
                os.symlink(os.path.join(ROOT, name), os.path.join(self.dir, name))
                continue
            for d, _, files in os.walk(os.path.join(ROOT, name)):
                rel = os.path.relpath(d, ROOT)
                os.makedirs(os.path.join(self.dir, rel), exist_ok=True)
                for f in files:
                    os.symlink(os.path.join(d, f), os.path.join(self.dir, rel, f))
        # The build's graph, of the copy's sources.
        self.graph = os.path.join(self.dir, "build-graph")
        os.makedirs(self.graph)
        with open(os.path.join(BUILD, "bx-graph.json"), encoding="utf-8") as f:
            graph = json.load(f)
        graph["root"] = self.dir
        with open(os.path.join(self.graph, "bx-graph.json"), "w", encoding="utf-8") as f:
            json.dump(graph, f)

    def remove(self):
        shutil.rmtree(self.dir)

    def run(self, *args, configure=False):
        build = [] if configure else ["--build", self.graph]
        return subprocess.run([sys.executable, SCRIPT, "--root", self.dir] + build + list(args),
                              capture_output=True, text=True, check=False)

    def edit(self, path, change):
        """Replaces the copy's `path` by a file of its text changed by `change`; gives what restores it."""
        link = os.path.join(self.dir, path)
        with open(link, encoding="utf-8") as f:
            text = f.read()
        os.unlink(link)
        with open(link, "w", encoding="utf-8") as f:
            f.write(change(text))

        def restore():
            os.unlink(link)
            os.symlink(os.path.join(ROOT, path), link)
            if path.endswith(("CMakeLists.txt", ".cmake")):
                # The restored link is older than the copy's graph, which still has the change.
                graph = os.path.join(self.dir, "build-layers", "bx-graph.json")
                if os.path.exists(graph):
                    os.unlink(graph)

        return restore

    def create(self, path, text):
        """Adds the file `path` to the copy; gives what removes it."""
        with open(os.path.join(self.dir, path), "w", encoding="utf-8") as f:
            f.write(text)
        return lambda: os.unlink(os.path.join(self.dir, path))

    def append(self, path, text):
        """Appends `text` to the copy's `path`: the "file:line: " of its first line, and what restores it."""
        with open(os.path.join(self.dir, path), encoding="utf-8") as f:
            where = path + ":%d: " % (f.read().count("\n") + 1)
        return where, self.edit(path, lambda old: old + text)


class CheckLayersTest(unittest.TestCase):
    """Cases that change sources or the map, each on its own, reading the build's graph."""

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()
        cls.tmp = cls.tree.dir

    @classmethod
    def tearDownClass(cls):
        cls.tree.remove()

    def run_check(self, *args, configure=False):
        return self.tree.run(*args, configure=configure)

    def check(self, configure=False):
        run = self.run_check(configure=configure)
        return run.returncode, run.stdout

    def edit(self, path, change):
        """Replaces the copy's `path` by a file of its text changed by `change`, for this test."""
        self.addCleanup(self.tree.edit(path, change))

    def create(self, path, text):
        """Adds the file `path` to the copy, for this test."""
        self.addCleanup(self.tree.create(path, text))

    def append(self, path, text):
        """Appends `text` to the copy's `path`; gives the "file:line: " of its first line."""
        where, restore = self.tree.append(path, text)
        self.addCleanup(restore)
        return where

    def add_include(self, path, header):
        return self.append(path, include(header))

    def assertFails(self, *messages, configure=False):
        rc, out = self.check(configure)
        self.assertEqual(rc, 1, out)
        for m in messages:
            self.assertIn(m, out)
        self.assertEqual(len(out.splitlines()), len(messages), out)

    def assertAppendedFail(self, cases):
        """Appends each case's text to its file, all at once: the check says each message after the
        "file:line: " of its text, and nothing else. Cases: (file, text, message or None when it passes)."""
        messages = []
        for path, text, want in cases:
            self.assertTrue(os.path.exists(os.path.join(ROOT, path)), path)
            where = self.append(path, text)
            if want is not None:
                messages.append(where + want)
        self.assertFails(*messages)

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

    def test_includes_that_are_not_read_from_the_top(self):
        # (file, include line, message after "file:line: " or None when the check passes)
        cases = [
            # The project's own headers in angle brackets, in product and in test code.
            ("baxtrel/utils/term/term.cc", "#include <baxtrel/cmd/commands.h>",
             "#include <baxtrel/cmd/commands.h> names a header of this project: "
             'write #include "baxtrel/cmd/commands.h"'),
            ("zarqsdk/zarq/urx/urx_test.cc", "#  include <testing/fakezarq/fakezarq.h>",
             "#include <testing/fakezarq/fakezarq.h> names a header of this project: "
             'write #include "testing/fakezarq/fakezarq.h"'),
            # A path from the including file's folder reaches another folder unseen.
            ("baxtrel/utils/term/term.cc", '#include "../osutil/path.h"',
             '#include "../osutil/path.h" names a header by its path from the file\'s folder: '
             "write it from the repository's top"),
            # A path from the top through ".." is read as the header it names.
            ("baxtrel/utils/term/term.cc", '#include "baxtrel/utils/term/../../cmd/commands.h"',
             "folder baxtrel/utils/term may not include baxtrel/cmd"),
            # The headers of the system and of other projects stay as they are.
            ("baxtrel/utils/term/term.cc", "#include <vector>", None),
            ("baxtrel/utils/term/term.cc", "#include <zarqsdk_other/x.h>", None),
        ]
        self.assertAppendedFail([(path, line + "\n", want) for path, line, want in cases])

    def test_product_code_that_includes_test_code(self):
        # (file, header, what the build declares it by, or None when the check passes)
        cases = [
            ("zarqsdk/zarq/session/session.cc", "zarqsdk/zarq/session/session_testenv.h",
             "TEST_HEADERS of zarq_session"),
            ("baxtrel/utils/compress/compress.cc", "baxtrel/utils/compress/zip_testing.h",
             "TEST_HEADERS of baxtrel_compress"),
            ("baxtrel/utils/zarqutils/zarqprofile/zarqprofile.h",
             "baxtrel/utils/zarqutils/zarqprofile/fake_cloud.h", "TEST_HEADERS of baxtrel_zarqutils_zarqprofile"),
            ("zarqsdk/service/kvarn/client.h", "zarqsdk/service/kvarn/record_cases.h",
             "TEST_HEADERS of zarq_service_kvarn"),
            ("zarqsdk/zarq/http/client.cc", "zarqsdk/zarq/http/httptest/httptest.h", "TESTONLY zarq_http_httptest"),
            # Test code by its declaration alone ("Test code only", says its comment).
            ("zarqsdk/zarq/csm/csm.cc", "zarqsdk/zarq/csm/csm_testcollector.h", "TEST_HEADERS of zarq_csm"),
            # Generated test records.
            ("zarqsdk/private/protocol/rest/rest.cc", "zarqsdk/private/protocol/rest/testdata/records.h",
             "TESTONLY zarq_protocol_rest_testdata"),
            # Test code includes test code.
            ("zarqsdk/zarq/session/session_test.cc", "zarqsdk/zarq/session/session_testenv.h", None),
            ("baxtrel/utils/compress/zip_testing.h", "baxtrel/utils/compress/zip_testing.h", None),
            ("zarqsdk/zarq/csm/csm_test.cc", "zarqsdk/zarq/csm/csm_testcollector.h", None),
        ]
        self.assertAppendedFail([
            (path, include(header),
             None if declared is None else "product code includes %s, which is test code (%s)" % (header, declared))
            for path, header, declared in cases])

    def test_namespaces_that_are_not_the_folders(self):
        # (file, text appended, the namespace the message names or None when the check passes)
        cases = [
            # The old names of renamed folders.
            ("zarqsdk/zarq/auth/bearer/token.h", "namespace zarq::bearer {\nvoid F();\n}\n", "zarq::auth::bearer"),
            ("zarqsdk/internal/kvarnshared/errors.cc", "namespace zarq::kvarnshared {\nvoid F() {}\n}\n",
             "zarq::internal::kvarnshared"),
            # Nested in the folder's own, but another folder's namespace, or one above folders.
            ("zarqsdk/zarq/context.h", "namespace zarq::request {\nvoid F();\n}\n", "zarq"),
            ("zarqsdk/zarq/context.h", "namespace zarq::internal::detail {\nvoid F();\n}\n", "zarq"),
            ("baxtrel/utils/errors/errors.h", "namespace baxtrel {\nvoid F();\n}\n", "baxtrel::errors"),
            # Anonymous at the top, and code in a namespace outside the products.
            ("zarqsdk/zarq/http/client.cc", "namespace {\nvoid F() {}\n}\n", "zarq::http"),
            ("zarqsdk/zarq/endpoints/model.h", "namespace re2 {\ninline int F() { return 0; }\n}\n",
             "zarq::endpoints"),
            # Forward declarations: of another folder's names pass, of a namespace no folder has fail.
            ("zarqsdk/zarq/http/http.h", "namespace zarq::request {\nclass Request;\nstruct Operation;\n}\n", None),
            ("zarqsdk/zarq/http/http.h", "namespace zarq::kvarnshared {\nclass InvalidURXError;\n}\n", "zarq::http"),
            # In std, explicit specializations pass and anything else fails.
            ("zarqsdk/zarq/http/http.h",
             "namespace std {\ntemplate <>\nstruct hash<zarq::http::Client> {\n"
             "  size_t operator()(const zarq::http::Client&) const { return 0; }\n};\n}\n", None),
            ("zarqsdk/zarq/http/http.h", "namespace std {\ninline int F() { return 0; }\n}\n", "zarq::http"),
            # Nested namespaces, comments and literals with braces are the folder's own.
            ("zarqsdk/zarq/http/client.cc",
             'namespace zarq::http::detail {\nnamespace {\n// }\nconst char* k = R"x(})x" "{";\nchar c = \'}\';\n}\n}\n',
             None),
            # The exception holds for zarq::base itself only.
            ("zarqsdk/base/chrono/saturate.h", "namespace zarq::base::detail {\nvoid F();\n}\n",
             "zarq::base::chrono"),
            # Test code is not bound.
            ("zarqsdk/zarq/http/client_test.cc", "namespace zarq::bearer {\nvoid F() {}\n}\n", None),
        ]
        # All at once: the passing cases add no message.
        self.assertAppendedFail([
            (path, text, None if want is None else "namespace %s is not the folder's namespace %s" % (
                re.search(r"namespace ([\w:]*)", text).group(1) or "(anonymous)", want))
            for path, text, want in cases])

    def test_namespace_exception_read_from_the_doc(self):
        self.edit("docs/architecture.md",
                  lambda text: re.sub(r"\n\| `zarqsdk/base/chrono` \| `zarq::base` \|[^\n]*", "", text, count=1))
        self.assertFails("zarqsdk/base/chrono/saturate.h:16: namespace zarq::base is not the folder's "
                         "namespace zarq::base::chrono")
        self.doCleanups()
        self.edit("docs/architecture.md", lambda text: text.replace(
            "| `zarqsdk/base/strfmt` | `zarq::base` |", "| `zarqsdk/base/strfmt` `zarqsdk/base/json` | `zarq::base` |", 1))
        rc, out = self.check()
        self.assertEqual(rc, 1, out)
        self.assertRegex(out, r"^docs/architecture.md:\d+: namespace exception zarqsdk/base/json -> zarq::base "
                         r"is not used\n$")

    def test_model_namespace(self):
        self.edit("zarqsdk/models/kvarn.json",
                  lambda text: text.replace('"zarq::service::kvarn"', '"zarq::kvarn"', 1))
        self.assertFails("zarqsdk/models/kvarn.json:3: namespace zarq::kvarn is not the folder's namespace "
                         "zarq::service::kvarn (zarqsdk/service/kvarn)")

    def test_library_named_by_its_folder_alone(self):
        # The name the folder gives is the library's; a call cannot give another.
        self.edit("baxtrel/metrics/supportbundle/CMakeLists.txt",
                  lambda text: text.replace("bx_library(", "bx_library(NAME baxtrel_supportbundle ", 1))
        run = self.run_check(configure=True)
        self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
        self.assertIn("baxtrel/metrics/supportbundle/CMakeLists.txt:1 (bx_library)", run.stderr)
        self.assertIn("bx_library: NAME baxtrel_supportbundle: a library takes its name from its folder, "
                      "here baxtrel_metrics_supportbundle", re.sub(r"\s+", " ", run.stderr))

    def test_export_roots_read_from_the_doc(self):
        self.edit("docs/architecture.md",
                  lambda text: re.sub(r"\n\| `zarqsdk/internal/kvarnshared` \| `zarqsdk/internal/kvarnshared` is[^\n]*",
                                      "", text, count=1))
        self.assertFails(*["zarqsdk/internal/kvarnshared%s/CMakeLists.txt:%d: zarq_internal_kvarnshared%s is "
                           "exported as zarq::kvarnshared%s, but the export roots give "
                           "zarq::internal_kvarnshared%s" % (folder, line, name, name, name)
                           for folder, line, name in (("", 4, ""), ("/kvarnerr", 4, "_kvarnerr"),
                                                      ("/urx", 4, "_urx"))])

    def test_bx_library_takes_no_export_name(self):
        self.edit("zarqsdk/service/kvarn/kvarnmanager/CMakeLists.txt",
                  lambda text: text.replace("bx_library(", "bx_library(EXPORT_NAME kvarnmanager ", 1))
        run = self.run_check(configure=True)
        self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
        self.assertIn("bx_library(zarq_service_kvarn_kvarnmanager): EXPORT_NAME kvarnmanager: an installed "
                      "library takes its exported name from its folder", re.sub(r"\s+", " ", run.stderr))

    def test_rank_that_the_deps_do_not_give(self):
        self.edit("docs/architecture.md", lambda text: text.replace(" `zarqsdk/zarq/csm`", "", 1).replace(
            "| 7 | `zarqsdk/private/protocol/json/jsonutil`", "| 7 | `zarqsdk/zarq/csm` `zarqsdk/private/protocol/json/jsonutil`", 1))
        rc, out = self.check()
        self.assertEqual(rc, 1, out)
        self.assertRegex(out, r"^docs/architecture.md:\d+: folder zarqsdk/zarq/csm has rank 7, but its DEPS give it "
                         r"6: one above zarq_request \(rank 5\)\n$")

    def test_may_include(self):
        # (file, header, the answer, its status); the answers are read-only, and asked all at once.
        test_code = ": test code is neither installed nor built into the program; move what product code needs " \
                    "of it into product code"
        private = " is a private header of %s (its folder's detail/), which only the files of %s include: " \
                  "include a header of that folder outside detail/, or move what is needed into one"
        cases = [
            ("zarqsdk/zarq/signer/v4/v4.cc", "zarqsdk/zarq/request/request.h",
             "zarqsdk/zarq/signer/v4/v4.cc may include zarqsdk/zarq/request/request.h", 0),
            # A file not yet written belongs to its folder's library.
            ("zarqsdk/zarq/csm/sink.cc", "zarqsdk/zarq/csm/csm_testcollector.h",
             "zarqsdk/zarq/csm/sink.cc may not include zarqsdk/zarq/csm/csm_testcollector.h: product code "
             "includes zarqsdk/zarq/csm/csm_testcollector.h, which is test code (TEST_HEADERS of zarq_csm)" +
             test_code, 1),
            ("zarqsdk/zarq/csm/csm_test.cc", "zarqsdk/zarq/csm/csm_testcollector.h",
             "zarqsdk/zarq/csm/csm_test.cc may include zarqsdk/zarq/csm/csm_testcollector.h", 0),
            # Against the order and the layers: why, and what to do instead.
            ("zarqsdk/zarq/request/request.h", "zarqsdk/private/protocol/rest/rest.h",
             "zarqsdk/zarq/request/request.h may not include zarqsdk/private/protocol/rest/rest.h: folder "
             "zarqsdk/zarq/request (rank 5) may not include zarqsdk/private/protocol/rest (rank 7): a library of "
             "the core includes only those of a lower rank; move what it needs into a library below rank 5, or "
             "the code that needs it into a library above rank 7", 1),
            ("baxtrel/extract/extract.cc", "baxtrel/cmd/commands.h",
             "baxtrel/extract/extract.cc may not include baxtrel/cmd/commands.h: folder baxtrel/extract may not "
             "include baxtrel/cmd: baxtrel/cmd is in the layer commands, which workflows does not include (it "
             "includes utilities, core, foundation); move what baxtrel/extract needs into a folder of those "
             "layers, or let it declare an interface that baxtrel/cmd implements", 1),
            # In order, but outside the DEPS: what they would need, or why they cannot have it.
            ("zarqsdk/zarq/crypto/digest.cc", "zarqsdk/internal/sdkuri/path.h",
             "zarqsdk/zarq/crypto/digest.cc may not include zarqsdk/internal/sdkuri/path.h: zarq_crypto includes "
             "zarq_internal_sdkuri, which its DEPS do not reach; name zarq_internal_sdkuri in the DEPS of "
             "zarq_crypto (zarqsdk/zarq/crypto/CMakeLists.txt)", 1),
            ("zarqsdk/zarq/urx/urx_test.cc", "testing/fakezarq/fakezarq.h",
             "zarqsdk/zarq/urx/urx_test.cc may not include testing/fakezarq/fakezarq.h: the test program of "
             "zarq_urx includes fakezarq/testing_fakezarq, which its DEPS do not reach; name testing_fakezarq in "
             "the TEST_DEPS of zarq_urx (zarqsdk/zarq/urx/CMakeLists.txt)", 1),
            ("baxtrel/utils/term/term.cc", "baxtrel/utils/log/logger.h",
             "baxtrel/utils/term/term.cc may not include baxtrel/utils/log/logger.h: baxtrel_term includes "
             "baxtrel_log/baxtrel_log_backtrace_shim, which its DEPS do not reach; and baxtrel_term may not name "
             "baxtrel_log in its DEPS: baxtrel_log depends on baxtrel_term already (a cycle); move what both "
             "need into a library below both", 1),
            # A library's private headers: its own files include them, but not its installed headers.
            ("zarqsdk/zarq/session/session.cc", "zarqsdk/zarq/signer/v4/detail/query.h",
             "zarqsdk/zarq/session/session.cc may not include zarqsdk/zarq/signer/v4/detail/query.h: "
             "zarqsdk/zarq/signer/v4/detail/query.h" + private % ("zarq_signer_v4", "zarqsdk/zarq/signer/v4"), 1),
            ("baxtrel/utils/zarqutils/kvarn/kvarn.cc", "zarqsdk/zarq/signer/v4/detail/writer.h",
             "baxtrel/utils/zarqutils/kvarn/kvarn.cc may not include zarqsdk/zarq/signer/v4/detail/writer.h: "
             "zarqsdk/zarq/signer/v4/detail/writer.h" + private % ("zarq_signer_v4", "zarqsdk/zarq/signer/v4"), 1),
            ("zarqsdk/zarq/signer/v4/v4.h", "zarqsdk/zarq/signer/v4/detail/writer.h",
             "zarqsdk/zarq/signer/v4/v4.h may not include zarqsdk/zarq/signer/v4/detail/writer.h: "
             "zarqsdk/zarq/signer/v4/v4.h is an installed header of zarq_signer_v4, and "
             "zarqsdk/zarq/signer/v4/detail/writer.h is private, never installed: include it from a source of "
             "the folder, or move what the installed header needs of it out of detail/", 1),
            ("zarqsdk/zarq/signer/v4/v4.cc", "zarqsdk/zarq/signer/v4/detail/writer.h",
             "zarqsdk/zarq/signer/v4/v4.cc may include zarqsdk/zarq/signer/v4/detail/writer.h", 0),
            ("zarqsdk/zarq/session/session_test.cc", "zarqsdk/zarq/session/detail/steps.h",
             "zarqsdk/zarq/session/session_test.cc may include zarqsdk/zarq/session/detail/steps.h", 0),
            # A generated header is there once the build made it.
            ("baxtrel/utils/zarqutils/kvarn/kvarn.cc", "zarqsdk/service/kvarn/records.h",
             "baxtrel/utils/zarqutils/kvarn/kvarn.cc may include zarqsdk/service/kvarn/records.h", 0),
        ]
        # A header that does not exist gets no answer.
        missing = [("zarqsdk/zarq/signer/v4/v4.cc", "zarqsdk/zarq/signer/v4/signer.h"),
                   ("zarqsdk/zarq/signer/v4/v4.cc", "zarqsdk/zarq/signer/v5/v5.h"),
                   ("testing/fakezarq/kvarn.cc", "testing/fakezarq/nothing.h")]
        with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            runs = list(pool.map(lambda c: self.run_check("--may-include", c[0], c[1]), cases + missing))
        for (path, header, answer, status), run in zip(cases, runs):
            with self.subTest(file=path, header=header):
                self.assertEqual((run.returncode, run.stdout), (status, answer + "\n"), run.stderr)
        for (path, header), run in zip(missing, runs[len(cases):]):
            with self.subTest(file=path, header=header):
                self.assertEqual((run.returncode, run.stdout), (2, ""), run.stderr)
                self.assertIn("check-layers: %s does not exist" % header, run.stderr)

    def test_private_headers(self):
        # (file, header, what the message says after "file:line: ", or None when the check passes)
        cases = [
            ("zarqsdk/zarq/session/session.cc", "zarqsdk/zarq/signer/v4/detail/query.h",
             "zarqsdk/zarq/signer/v4/detail/query.h is a private header of zarq_signer_v4"),
            ("zarqsdk/zarq/signer/v4/v4.h", "zarqsdk/zarq/signer/v4/detail/writer.h",
             "zarqsdk/zarq/signer/v4/v4.h is an installed header of zarq_signer_v4, and "
             "zarqsdk/zarq/signer/v4/detail/writer.h is private"),
            ("baxtrel/utils/zarqutils/kvarn/kvarn.cc", "zarqsdk/zarq/signer/v4/detail/writer.h",
             "zarqsdk/zarq/signer/v4/detail/writer.h is a private header of zarq_signer_v4"),
            # Test code of another folder neither.
            ("zarqsdk/zarq/session/session_test.cc", "zarqsdk/service/kvarn/kvarnmanager/detail/shared.h",
             "zarqsdk/service/kvarn/kvarnmanager/detail/shared.h is a private header of "
             "zarq_service_kvarn_kvarnmanager"),
            # The folder's sources, tests and private headers do.
            ("zarqsdk/zarq/signer/v4/v4_test.cc", "zarqsdk/zarq/signer/v4/detail/query.h", None),
            ("zarqsdk/zarq/signer/v4/detail/query.h", "zarqsdk/zarq/signer/v4/detail/writer.h", None),
            ("zarqsdk/zarq/credentials/ivrixcreds/assume_role_provider.cc",
             "zarqsdk/zarq/credentials/ivrixcreds/detail/answer.h", None),
        ]
        self.assertAppendedFail([(path, include(header), want) for path, header, want in cases])

    def test_product_code_that_lifts_the_context_rule(self):
        # (file, text appended, whether the check refuses it); the compiler holds the rule
        # (context_test.py), only a preprocessor line could lift it.
        cases = [
            ("baxtrel/utils/term/term.cc", "#undef ZARQ_CONTEXT_FROM_CALLER\n", True),
            ("baxtrel/utils/interrupt/interrupt.cc", "#  undef  ZARQ_CONTEXT_FROM_CALLER\n", True),
            # In tests, in comments, and in the SDK.
            ("baxtrel/utils/term/term_test.cc", "#undef ZARQ_CONTEXT_FROM_CALLER\n", False),
            ("baxtrel/utils/version/version.cc", "// without ZARQ_CONTEXT_FROM_CALLER\n", False),
            ("zarqsdk/zarq/http/client.cc", "#undef ZARQ_CONTEXT_FROM_CALLER\n", False),
        ]
        refusal = ("product code names ZARQ_CONTEXT_FROM_CALLER, which makes the compiler refuse a context of "
                   "its own: take the run's context, which baxtrel/utils/interrupt/interrupt.cc makes")
        self.assertAppendedFail([(path, text, refusal if refused else None) for path, text, refused in cases])

    def test_core_folder_without_a_rank(self):
        self.edit("docs/architecture.md", lambda text: text.replace(" `zarqsdk/zarq/csm`", "", 1))
        rc, out = self.check()
        self.assertEqual(rc, 1, out)
        self.assertRegex(out, r"docs/architecture.md:\d+: core folder zarqsdk/zarq/csm has no rank; its DEPS give "
                         r"it 6: one above zarq_request \(rank 5\)")


NOT_BX_LIBRARY = ("%s is not made by bx_library: a product folder's library is its bx_library, and what else it "
                  "makes is test code (bx_testonly)")
OWN_CONTEXT = ("%s compiles %s without ZARQ_CONTEXT_FROM_CALLER (MAKES_CONTEXT, or an option that lifts it): only "
               "baxtrel/utils/interrupt/interrupt.cc makes a context of its own, the run's; take that one")
WITHOUT_RULE = ("%s is compiled without ZARQ_CONTEXT_FROM_CALLER: its code could make a context of its own; the "
                "program's code takes the run's (bx_library under baxtrel/, bx_context_from_caller)")
OUTSIDE = ("%s compiles %s, a file outside its folder %s: a file belongs to the library of its folder; make it a "
           "source of %s, its folder's library, or move it to %s")


def line_of(tree, path, text):
    """The "path:line: " of the first line of the copy's `path` that holds `text`."""
    with open(os.path.join(tree.dir, path), encoding="utf-8") as f:
        number = next(i for i, line in enumerate(f, 1) if text in line)
    return "%s:%d: " % (path, number)


class BuildFilesTest(unittest.TestCase):
    """Cases that change CMake files, whose graph the check must configure the copy for (seconds
    each): all of them are planted in one copy, configured once. Each case's messages are in what
    the check says, and it says nothing else. A case is a plant_ function of the copy that changes
    files and gives the messages the change must cause: texts a line holds, or patterns of a line."""

    @staticmethod
    def plant_deps_against_the_order(tree):
        tree.edit("zarqsdk/zarq/http/CMakeLists.txt",
                  lambda text: text.replace("DEPS zarq ", "DEPS zarq_request zarq ", 1))
        # zarq_request stands on zarq_http: the dependency against the order closes a cycle too.
        return ["zarqsdk/zarq/http/CMakeLists.txt:1: zarq_http may not depend on zarq_request: folder "
                "zarqsdk/zarq/http (rank 3) may not include zarqsdk/zarq/request (rank 5): a library of the core "
                "includes only those of a lower rank",
                "zarqsdk/zarq/http/CMakeLists.txt:1: the DEPS form a cycle: zarq_http -> zarq_request -> zarq_http"]

    @staticmethod
    def plant_deps_that_form_a_cycle(tree):
        # One layer, no core ranks: term -> osutil (-> ... -> log) -> term is in order link by link.
        term, osutil = ("baxtrel_" + f for f in ("term", "osutil"))
        tree.edit("baxtrel/utils/term/CMakeLists.txt",
                  lambda text: re.sub(r"(bx_library\s*\([^)]*)\)", r"\1 DEPS %s)" % osutil, text, count=1))
        tree.append("baxtrel/utils/term/term.cc", '#include "baxtrel/utils/osutil/path.h"\n')
        # The cycle is named from the smallest library of the part the planted edge closes, which
        # may hold more than these three as the utilities grow: it goes through the planted edge.
        return [re.compile(r"baxtrel/utils/\w+/CMakeLists.txt:\d+: the DEPS form a cycle: "
                           r"(baxtrel_\w+ -> )*%s -> (baxtrel_\w+ -> )*baxtrel_\w+$" %
                           re.escape("%s -> %s" % (term, osutil)))]

    @staticmethod
    def plant_test_code_declared_in_the_build(tree):
        # A new test helper of baxtrel/utils/osutil, declared beside the library, included
        # by the library's own code; and one named as test code that nothing declares.
        tree.create("baxtrel/utils/osutil/mock_fs.h", "#pragma once\n")
        tree.create("baxtrel/utils/osutil/fake_disk.h", "#pragma once\n")
        tree.edit("baxtrel/utils/osutil/CMakeLists.txt",
                  lambda text: text.replace("bx_library(", "bx_library(TEST_HEADERS mock_fs.h ", 1))
        where, _ = tree.append("baxtrel/utils/osutil/fs.cc", '#include "baxtrel/utils/osutil/mock_fs.h"\n')
        tree.append("baxtrel/utils/osutil/osutil_test.cc", '#include "baxtrel/utils/osutil/mock_fs.h"\n')
        return [where + "product code includes baxtrel/utils/osutil/mock_fs.h, which is test code "
                "(TEST_HEADERS of baxtrel_osutil)",
                "baxtrel/utils/osutil/fake_disk.h:1: fake_disk.h is named as test code, but nothing "
                "declares it so (TEST_HEADERS, TESTONLY, a test program)"]

    @staticmethod
    def plant_exported_name_against_the_rule(tree):
        # A name set by hand against the export roots, and one another target is exported by.
        kvarnmanager = "zarqsdk/service/kvarn/kvarnmanager/CMakeLists.txt"
        ivrixiface = "zarqsdk/service/ivrix/ivrixiface/CMakeLists.txt"
        tree.append(kvarnmanager, "set_target_properties(zarq_service_kvarn_kvarnmanager "
                    "PROPERTIES EXPORT_NAME kvarn_kvarnmanager)\n")
        tree.append(ivrixiface, "set_target_properties(zarq_service_ivrix_ivrixiface "
                    "PROPERTIES EXPORT_NAME kvarniface)\n")
        return [kvarnmanager + ":2: zarq_service_kvarn_kvarnmanager is exported as "
                "zarq::kvarn_kvarnmanager, but the export roots give zarq::kvarnmanager",
                ivrixiface + ":3: zarq_service_ivrix_ivrixiface is exported as zarq::kvarniface, "
                "but the export roots give zarq::ivrixiface",
                "zarqsdk/service/kvarn/kvarniface/CMakeLists.txt:3: zarq_service_kvarn_kvarniface "
                "is exported as zarq::kvarniface, as zarq_service_ivrix_ivrixiface is"]

    @staticmethod
    def plant_product_folder_that_makes_a_library_otherwise(tree):
        # (folder, what its CMakeLists.txt makes too, the target's name or None when it passes)
        cases = [
            ("baxtrel/utils/term", "add_library(baxtrel_term_extra STATIC term.cc)", "baxtrel_term_extra"),
            ("zarqsdk/zarq/urx", "add_library(zarq_urx_headers INTERFACE)", "zarq_urx_headers"),
            ("baxtrel/utils/version", "add_executable(version_tool version.cc)", "version_tool"),
            # In the top folders only the program and the SDK's umbrella, by their names.
            ("zarqsdk", "add_library(zarq_extra INTERFACE)", "zarq_extra"),
            ("baxtrel", "add_executable(baxtrel_tool main.cc)", "baxtrel_tool"),
            # Test code beside the library, marked so.
            ("baxtrel/utils/prompt", "add_executable(prompt_demo prompt.cc)\nbx_testonly(prompt_demo)", None),
        ]
        messages = []
        for folder, text, name in cases:
            where, _ = tree.append(folder + "/CMakeLists.txt", text + "\n")
            if name is not None:
                messages.append(where + NOT_BX_LIBRARY % name)
        return messages

    @staticmethod
    def plant_sources_outside_the_folder(tree):
        # A file joins another folder's library, from its own folder's build file.
        tree.create("baxtrel/utils/heap/extra.cc", "// planted\n")
        heap, _ = tree.append("baxtrel/utils/heap/CMakeLists.txt", "target_sources(baxtrel_log PRIVATE extra.cc)\n")
        tree.create("zarqsdk/zarq/urx/extra.cc", "// planted\n")
        urx, _ = tree.append("zarqsdk/zarq/urx/CMakeLists.txt",
                             "target_sources(zarq_base_errors PRIVATE extra.cc)\n")
        return [heap + OUTSIDE % ("baxtrel_log", "baxtrel/utils/heap/extra.cc", "baxtrel/utils/log", "baxtrel_heap",
                                  "baxtrel/utils/log"),
                urx + OUTSIDE % ("zarq_base_errors", "zarqsdk/zarq/urx/extra.cc", "zarqsdk/base/errors", "zarq_urx",
                                 "zarqsdk/base/errors")]

    @staticmethod
    def plant_code_that_may_make_its_own_context(tree):
        # Every way the build could compile the program's code without the rule: a source excepted
        # beside the latch's, an option of the target or of a source that lifts it, a library and
        # the program without it.
        tree.edit("baxtrel/utils/rootutil/CMakeLists.txt",
                  lambda text: text.replace("bx_library(", "bx_library(MAKES_CONTEXT rootutil.cc ", 1))
        tree.append("baxtrel/utils/states/CMakeLists.txt",
                    "target_compile_options(baxtrel_states PRIVATE -UZARQ_CONTEXT_FROM_CALLER)\n")
        tree.append("baxtrel/utils/manifestutil/CMakeLists.txt",
                    "set_property(SOURCE template.cc APPEND PROPERTY COMPILE_OPTIONS -UZARQ_CONTEXT_FROM_CALLER)\n")
        tree.append("baxtrel/utils/workspace/CMakeLists.txt",
                    "set_property(TARGET baxtrel_workspace PROPERTY COMPILE_DEFINITIONS)\n")
        tree.edit("baxtrel/CMakeLists.txt", lambda text: text.replace("bx_context_from_caller(baxtrel)", "#", 1))
        return ["baxtrel/utils/rootutil/CMakeLists.txt:1: " +
                OWN_CONTEXT % ("baxtrel_rootutil", "baxtrel/utils/rootutil/rootutil.cc"),
                "baxtrel/utils/states/CMakeLists.txt:1: " +
                OWN_CONTEXT % ("baxtrel_states", "baxtrel/utils/states/states.cc"),
                "baxtrel/utils/manifestutil/CMakeLists.txt:1: " +
                OWN_CONTEXT % ("baxtrel_manifestutil", "baxtrel/utils/manifestutil/template.cc"),
                "baxtrel/utils/workspace/CMakeLists.txt:1: " + WITHOUT_RULE % "baxtrel_workspace",
                line_of(tree, "baxtrel/CMakeLists.txt", "add_executable(baxtrel ") + WITHOUT_RULE % "baxtrel"]

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree()
        cls.expected = {name[len("plant_"):]: getattr(cls, name)(cls.tree)
                        for name in sorted(vars(cls)) if name.startswith("plant_")}
        run = cls.tree.run(configure=True)
        cls.rc, cls.out = run.returncode, run.stdout + run.stderr
        cls.lines = run.stdout.splitlines()

    @classmethod
    def tearDownClass(cls):
        cls.tree.remove()

    @staticmethod
    def said(want, line):
        return want.fullmatch(line) if isinstance(want, re.Pattern) else want in line

    def assertSaid(self, case):
        for want in self.expected[case]:
            self.assertTrue(any(self.said(want, line) for line in self.lines), "%s\nnot said in:\n%s" % (
                want.pattern if isinstance(want, re.Pattern) else want, self.out))

    def test_nothing_else_is_said(self):
        self.assertEqual(self.rc, 1, self.out)
        wants = [w for ws in self.expected.values() for w in ws]
        for line in self.lines:
            self.assertTrue(any(self.said(w, line) for w in wants), "%s\nsaid by no case" % line)
        self.assertEqual(len(self.lines), len(wants), self.out)

    def test_deps_against_the_order(self):
        self.assertSaid("deps_against_the_order")

    def test_deps_that_form_a_cycle(self):
        self.assertSaid("deps_that_form_a_cycle")

    def test_test_code_declared_in_the_build(self):
        self.assertSaid("test_code_declared_in_the_build")

    def test_exported_name_against_the_rule(self):
        self.assertSaid("exported_name_against_the_rule")

    def test_product_folder_that_makes_a_library_otherwise(self):
        self.assertSaid("product_folder_that_makes_a_library_otherwise")

    def test_sources_outside_the_folder(self):
        self.assertSaid("sources_outside_the_folder")

    def test_code_that_may_make_its_own_context(self):
        self.assertSaid("code_that_may_make_its_own_context")


def main():
    global ROOT, BUILD, SCRIPT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--script")
    args, rest = parser.parse_known_args()
    ROOT = os.path.abspath(args.root)
    BUILD = os.path.abspath(args.build)
    SCRIPT = os.path.abspath(args.script or os.path.join(ROOT, "scripts", "check-layers"))
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
