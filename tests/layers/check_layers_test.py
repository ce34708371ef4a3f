#!/usr/bin/env python3
"""scripts/check-layers finds the includes, dependencies and namespaces that break the map.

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
SUFFIXES = (".h", ".cc", ".cmake", "CMakeLists.txt", ".json")


def library_name(folder):
    """The name of the library the CMakeLists.txt of `folder` declares first."""
    with open(os.path.join(ROOT, folder, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"\bNAME\s+(\w+)", f.read()).group(1)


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

    def append(self, path, text):
        """Appends `text` to the copy's `path`; gives the "file:line: " of its first line."""
        with open(os.path.join(self.tmp, path), encoding="utf-8") as f:
            where = path + ":%d: " % (f.read().count("\n") + 1)
        self.edit(path, lambda old: old + text)
        return where

    def add_include(self, path, header):
        return self.append(path, '#include "%s"\n' % header)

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
                  lambda text: text.replace("DEPS zarq ", "DEPS zarq_request zarq ", 1))
        # zarq_request stands on zarq_http: the dependency against the order closes a cycle too.
        self.assertFails("zarqsdk/zarq/http/CMakeLists.txt:1: zarq_http may not depend on zarq_request: "
                         "folder zarqsdk/zarq/http (rank 3) may not include zarqsdk/zarq/request (rank 5)",
                         "zarqsdk/zarq/http/CMakeLists.txt:1: the DEPS form a cycle: "
                         "zarq_http -> zarq_request -> zarq_http")

    def test_deps_that_form_a_cycle(self):
        # One layer, no core ranks: term -> osutil -> log -> term is in order link by link.
        term, osutil, log = (library_name("baxtrel/utils/" + f) for f in ("term", "osutil", "log"))
        self.edit("baxtrel/utils/term/CMakeLists.txt",
                  lambda text: re.sub(r"(bx_library\s*\([^)]*)\)", r"\1 DEPS %s)" % osutil, text, count=1))
        self.add_include("baxtrel/utils/term/term.cc", "baxtrel/utils/osutil/path.h")
        cycle = [term, osutil, log]
        start = cycle.index(min(cycle))
        cycle = cycle[start:] + cycle[:start]
        rc, out = self.check()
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
        # (file, header, the pattern of docs/architecture.md that makes it test code or None)
        cases = [
            ("zarqsdk/zarq/session/session.cc", "zarqsdk/zarq/session/session_testenv.h", "*_testenv.h"),
            ("baxtrel/utils/compress/compress.cc", "baxtrel/utils/compress/zip_testing.h", "*_testing.h"),
            ("baxtrel/utils/zarqutils/zarqprofile/zarqprofile.h",
             "baxtrel/utils/zarqutils/zarqprofile/fake_cloud.h", "*/fake_*.h"),
            ("zarqsdk/service/kvarn/client.h", "zarqsdk/service/kvarn/record_cases.h", "*/record_cases.h"),
            ("zarqsdk/zarq/http/client.cc", "zarqsdk/zarq/http/httptest/httptest.h", "*/httptest/*"),
            # Test code includes test code.
            ("zarqsdk/zarq/session/session_test.cc", "zarqsdk/zarq/session/session_testenv.h", None),
            ("baxtrel/utils/compress/zip_testing.h", "baxtrel/utils/compress/zip_testing.h", None),
        ]
        messages = []
        for path, header, pattern in cases:
            self.assertTrue(os.path.exists(os.path.join(ROOT, path)), path)
            where = self.add_include(path, header)
            if pattern is not None:
                messages.append(where + "product code includes %s, which is test code (%s)" % (header, pattern))
        self.assertFails(*messages)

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

    def test_library_not_named_by_its_folder(self):
        # (folder, the library's name, a name the rule does not give); each library is renamed in
        # every CMakeLists.txt, so that its name is all that is wrong.
        cases = [
            # The names these folders had: a folder left out, and a grouping folder that adds nothing.
            ("baxtrel/metrics/supportbundle", "baxtrel_metrics_supportbundle", "baxtrel_supportbundle"),
            ("zarqsdk/internal/kvarnshared/urx", "zarq_internal_kvarnshared_urx", "zarq_kvarnshared_urx"),
            ("baxtrel/utils/errors", "baxtrel_errors", "baxtrel_utils_errors"),
            # Generated records, and a library of test code.
            ("zarqsdk/service/ssooidc", "zarq_service_ssooidc", "zarq_ssooidc"),
            ("zarqsdk/zarq/http/httptest", "zarq_http_httptest", "zarq_httptest"),
        ]
        cmakes = [os.path.relpath(os.path.join(d, "CMakeLists.txt"), self.tmp)
                  for d, _, files in os.walk(self.tmp) if "CMakeLists.txt" in files]
        messages = []
        for folder, name, bad in cases:
            word = re.compile(r"(?<![\w:])%s(?![\w:])" % name)
            for path in cmakes:
                with open(os.path.join(self.tmp, path), encoding="utf-8") as f:
                    if word.search(f.read()):
                        self.edit(path, lambda text, word=word, bad=bad: word.sub(bad, text))
            cmake = os.path.join(folder, "CMakeLists.txt")
            with open(os.path.join(self.tmp, cmake), encoding="utf-8") as f:
                line = next(i for i, x in enumerate(f.read().splitlines(), 1) if "NAME " + bad in x)
            messages.append("%s:%d: library %s is not named by its folder: %s gives the name %s" %
                            (cmake, line, bad, folder, name))
        self.assertFails(*messages)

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
