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


class CheckLayersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="check-layers-")
        for name in os.listdir(ROOT):
            if name.startswith((".", "build")):
                continue
            if os.path.isfile(os.path.join(ROOT, name)):
                os.symlink(os.path.join(ROOT, name), os.path.join(cls.tmp, name))
                continue
            for d, _, files in os.walk(os.path.join(ROOT, name)):
                rel = os.path.relpath(d, ROOT)
                os.makedirs(os.path.join(cls.tmp, rel), exist_ok=True)
                for f in files:
                    os.symlink(os.path.join(d, f), os.path.join(cls.tmp, rel, f))
        # The build's graph, of the copy's sources.
        cls.graph = os.path.join(cls.tmp, "build-graph")
        os.makedirs(cls.graph)
        with open(os.path.join(BUILD, "bx-graph.json"), encoding="utf-8") as f:
            graph = json.load(f)
        graph["root"] = cls.tmp
        with open(os.path.join(cls.graph, "bx-graph.json"), "w", encoding="utf-8") as f:
            json.dump(graph, f)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def run_check(self, *args, configure=False):
        build = [] if configure else ["--build", self.graph]
        return subprocess.run([sys.executable, SCRIPT, "--root", self.tmp] + build + list(args),
                              capture_output=True, text=True, check=False)

    def check(self, configure=False):
        run = self.run_check(configure=configure)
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
            if path.endswith(("CMakeLists.txt", ".cmake")):
                # The restored link is older than the copy's graph, which still has the change.
                graph = os.path.join(self.tmp, "build-layers", "bx-graph.json")
                if os.path.exists(graph):
                    os.unlink(graph)

        self.addCleanup(restore)

    def create(self, path, text):
        """Adds the file `path` to the copy, for this test."""
        with open(os.path.join(self.tmp, path), "w", encoding="utf-8") as f:
            f.write(text)
        self.addCleanup(os.unlink, os.path.join(self.tmp, path))

    def append(self, path, text):
        """Appends `text` to the copy's `path`; gives the "file:line: " of its first line."""
        with open(os.path.join(self.tmp, path), encoding="utf-8") as f:
            where = path + ":%d: " % (f.read().count("\n") + 1)
        self.edit(path, lambda old: old + text)
        return where

    def add_include(self, path, header):
        return self.append(path, '#include "%s"\n' % header)

    def assertFails(self, *messages, configure=False):
        rc, out = self.check(configure)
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
                  lambda text: text.replace("DEPS zarq ", "DEPS zarq_request zarq ", 1))
        # zarq_request stands on zarq_http: the dependency against the order closes a cycle too.
        self.assertFails("zarqsdk/zarq/http/CMakeLists.txt:1: zarq_http may not depend on zarq_request: "
                         "folder zarqsdk/zarq/http (rank 3) may not include zarqsdk/zarq/request (rank 5)",
                         "zarqsdk/zarq/http/CMakeLists.txt:1: the DEPS form a cycle: "
                         "zarq_http -> zarq_request -> zarq_http", configure=True)

    def test_deps_that_form_a_cycle(self):
        # One layer, no core ranks: term -> osutil -> log -> term is in order link by link.
        term, osutil, log = ("baxtrel_" + f for f in ("term", "osutil", "log"))
        self.edit("baxtrel/utils/term/CMakeLists.txt",
                  lambda text: re.sub(r"(bx_library\s*\([^)]*)\)", r"\1 DEPS %s)" % osutil, text, count=1))
        self.add_include("baxtrel/utils/term/term.cc", "baxtrel/utils/osutil/path.h")
        cycle = [term, osutil, log]
        start = cycle.index(min(cycle))
        cycle = cycle[start:] + cycle[:start]
        rc, out = self.check(configure=True)
        self.assertEqual(rc, 1, out)
        self.assertRegex(out, r"^baxtrel/utils/\w+/CMakeLists.txt:\d+: the DEPS form a cycle: %s\n$" %
                         re.escape(" -> ".join(cycle + cycle[:1])))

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
        messages = []
        for path, line, want in cases:
            where = self.append(path, line + "\n")
            if want is not None:
                messages.append(where + want)
        self.assertFails(*messages)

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
        messages = []
        for path, header, declared in cases:
            self.assertTrue(os.path.exists(os.path.join(ROOT, path)), path)
            where = self.add_include(path, header)
            if declared is not None:
                messages.append(where + "product code includes %s, which is test code (%s)" % (header, declared))
        self.assertFails(*messages)

    def test_test_code_declared_in_the_build(self):
        # A new test helper of baxtrel/utils/osutil, declared beside the library, included
        # by the library's own code; and one named as test code that nothing declares.
        self.create("baxtrel/utils/osutil/mock_fs.h", "#pragma once\n")
        self.create("baxtrel/utils/osutil/fake_disk.h", "#pragma once\n")
        self.edit("baxtrel/utils/osutil/CMakeLists.txt",
                  lambda text: text.replace("bx_library(", "bx_library(TEST_HEADERS mock_fs.h ", 1))
        where = self.add_include("baxtrel/utils/osutil/fs.cc", "baxtrel/utils/osutil/mock_fs.h")
        self.add_include("baxtrel/utils/osutil/osutil_test.cc", "baxtrel/utils/osutil/mock_fs.h")
        self.assertFails(where + "product code includes baxtrel/utils/osutil/mock_fs.h, which is test code "
                         "(TEST_HEADERS of baxtrel_osutil)",
                         "baxtrel/utils/osutil/fake_disk.h:1: fake_disk.h is named as test code, but nothing "
                         "declares it so (TEST_HEADERS, TESTONLY, a test program)", configure=True)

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
        messages = []
        for path, text, want in cases:
            where = self.append(path, text)
            if want is not None:
                ns = re.search(r"namespace ([\w:]*)", text).group(1) or "(anonymous)"
                messages.append(where + "namespace %s is not the folder's namespace %s" % (ns, want))
        self.assertFails(*messages)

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

    def test_exported_name_against_the_rule(self):
        # A name set by hand against the export roots, and one another target is exported by.
        kvarnmanager = "zarqsdk/service/kvarn/kvarnmanager/CMakeLists.txt"
        ivrixiface = "zarqsdk/service/ivrix/ivrixiface/CMakeLists.txt"
        self.append(kvarnmanager, "set_target_properties(zarq_service_kvarn_kvarnmanager "
                    "PROPERTIES EXPORT_NAME kvarn_kvarnmanager)\n")
        self.append(ivrixiface, "set_target_properties(zarq_service_ivrix_ivrixiface "
                    "PROPERTIES EXPORT_NAME kvarniface)\n")
        self.assertFails(kvarnmanager + ":2: zarq_service_kvarn_kvarnmanager is exported as "
                         "zarq::kvarn_kvarnmanager, but the export roots give zarq::kvarnmanager",
                         ivrixiface + ":3: zarq_service_ivrix_ivrixiface is exported as zarq::kvarniface, "
                         "but the export roots give zarq::ivrixiface",
                         "zarqsdk/service/kvarn/kvarniface/CMakeLists.txt:3: zarq_service_kvarn_kvarniface "
                         "is exported as zarq::kvarniface, as zarq_service_ivrix_ivrixiface is",
                         configure=True)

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

    def test_product_folder_that_makes_a_library_otherwise(self):
        # (folder, what its CMakeLists.txt makes too, the target's name or None when it passes)
        cases = [
            ("baxtrel/utils/term", "add_library(baxtrel_term_extra STATIC term.cc)", "baxtrel_term_extra"),
            ("zarqsdk/zarq/urx", "add_library(zarq_urx_headers INTERFACE)", "zarq_urx_headers"),
            ("baxtrel/utils/version", "add_executable(version_tool version.cc)", "version_tool"),
            # Test code beside the library, marked so.
            ("baxtrel/utils/prompt", "add_executable(prompt_demo prompt.cc)\nbx_testonly(prompt_demo)", None),
        ]
        messages = []
        for folder, text, name in cases:
            where = self.append(folder + "/CMakeLists.txt", text + "\n")
            if name is not None:
                messages.append(where + "%s is not made by bx_library: a product folder's library is its "
                                "bx_library, and what else it makes is test code (bx_testonly)" % name)
        self.assertFails(*messages, configure=True)

    def test_background_context_outside_the_run(self):
        # (file, text appended, whether the check refuses it)
        cases = [
            ("baxtrel/utils/term/term.cc", "void F() { (void)zarq::Background(); }\n", True),
            ("baxtrel/analyze/analyze.cc", "void G(zarq::Context c = ::zarq::Background ());\n", True),
            # Where the run's context is made, in tests, in comments and texts, and in the SDK.
            ("baxtrel/utils/interrupt/interrupt.cc", "void F() { (void)zarq::Background(); }\n", False),
            ("baxtrel/utils/term/term_test.cc", "void F() { (void)zarq::Background(); }\n", False),
            ("baxtrel/utils/version/version.cc", '// zarq::Background()\nconst char* k = "zarq::Background()";\n',
             False),
            ("zarqsdk/zarq/http/client.cc", "void F() { (void)zarq::Background(); }\n", False),
        ]
        messages = []
        for path, text, refused in cases:
            self.assertTrue(os.path.exists(os.path.join(ROOT, path)), path)
            where = self.append(path, text)
            if refused:
                messages.append(where + "zarq::Background() in product code: take the run's context, which "
                                "baxtrel/utils/interrupt/interrupt.cc makes")
        self.assertFails(*messages)

    def test_rank_that_the_deps_do_not_give(self):
        self.edit("docs/architecture.md", lambda text: text.replace(" `zarqsdk/zarq/csm`", "", 1).replace(
            "| 7 | `zarqsdk/private/protocol/json/jsonutil`", "| 7 | `zarqsdk/zarq/csm` `zarqsdk/private/protocol/json/jsonutil`", 1))
        rc, out = self.check()
        self.assertEqual(rc, 1, out)
        self.assertRegex(out, r"^docs/architecture.md:\d+: folder zarqsdk/zarq/csm has rank 7, but its DEPS give it "
                         r"6: one above zarq_request \(rank 5\)\n$")

    def test_may_include(self):
        # (file, header, the answer, its status)
        cases = [
            ("zarqsdk/zarq/signer/v4/v4.cc", "zarqsdk/zarq/request/request.h",
             "zarqsdk/zarq/signer/v4/v4.cc may include zarqsdk/zarq/request/request.h", 0),
            # A file not yet written belongs to its folder's library.
            ("zarqsdk/zarq/csm/sink.cc", "zarqsdk/zarq/csm/csm_testcollector.h",
             "zarqsdk/zarq/csm/sink.cc may not include zarqsdk/zarq/csm/csm_testcollector.h: product code "
             "includes zarqsdk/zarq/csm/csm_testcollector.h, which is test code (TEST_HEADERS of zarq_csm)", 1),
            ("zarqsdk/zarq/csm/csm_test.cc", "zarqsdk/zarq/csm/csm_testcollector.h",
             "zarqsdk/zarq/csm/csm_test.cc may include zarqsdk/zarq/csm/csm_testcollector.h", 0),
            ("zarqsdk/zarq/request/request.h", "zarqsdk/private/protocol/rest/rest.h",
             "zarqsdk/zarq/request/request.h may not include zarqsdk/private/protocol/rest/rest.h: folder "
             "zarqsdk/zarq/request (rank 5) may not include zarqsdk/private/protocol/rest (rank 7)", 1),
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
             "baxtrel_log in its DEPS: baxtrel_log depends on baxtrel_term already (a cycle)", 1),
        ]
        for path, header, answer, status in cases:
            run = self.run_check("--may-include", path, header)
            self.assertEqual((run.returncode, run.stdout), (status, answer + "\n"), run.stderr)

    def test_core_folder_without_a_rank(self):
        self.edit("docs/architecture.md", lambda text: text.replace(" `zarqsdk/zarq/csm`", "", 1))
        rc, out = self.check()
        self.assertEqual(rc, 1, out)
        self.assertRegex(out, r"docs/architecture.md:\d+: core folder zarqsdk/zarq/csm has no rank; its DEPS give "
                         r"it 6: one above zarq_request \(rank 5\)")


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
