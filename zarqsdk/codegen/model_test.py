"""Tests of the model reader: what it refuses and what it derives."""

import ast
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cpp  # noqa: E402
import model as modelmod  # noqa: E402


def load(raw):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(raw, f)
    try:
        return modelmod.load(f.name)
    finally:
        os.unlink(f.name)


def base(records, **extra):
    raw = {"service": "t", "namespace": "t", "records": records}
    raw.update(extra)
    return raw


class RefusesTest(unittest.TestCase):
    def refuses(self, raw, text):
        with self.assertRaises(modelmod.ModelError) as cm:
            load(raw)
        self.assertIn(text, str(cm.exception))

    def test_errors(self):
        rec = lambda members, **kw: dict({"name": "R", "role": "value", "members": members}, **kw)
        cases = [
            (base([rec([{"name": "A", "kind": "string", "locatoin": "uri"}])]), "unknown member key 'locatoin'"),
            (base([rec([{"name": "A", "kind": "Missing"}])]), "unknown kind 'Missing'"),
            (base([rec([{"name": "A", "kind": "string"}, {"name": "A", "kind": "string"}])]), "declared twice"),
            (base([rec([{"name": "String", "kind": "string"}])]), "clashes with the generated code"),
            (base([rec([{"name": "R", "kind": "string"}])]), "cannot have its record's name"),
            (base([rec([], payload="Body")]), "payload 'Body' is not a member"),
            (base([rec([{"name": "T", "kind": "string", "timestampFormat": "iso8601"}])]), "no time"),
            (base([rec([{"name": "A", "kind": "string"}])], expect={"members": 2}), "declares 2 members"),
            (base([{"name": "I", "role": "input", "members": []}]), "names its operation"),
            (base([rec([{"name": "A", "kind": "string"}], group="g")],
                  expect={"groups": {"g": {"members": 2}}}), "declares 2 members in the group 'g'"),
            (base([rec([], group="g")], expect={"groups": {"h": {"records": 1}}}), "no record is in the group 'h'"),
            (base([rec([], group="g"), dict(rec([]), name="S", group="other")],
                  expect={"groups": {"g": {"records": 1}}}), "its group 'other' has no counts"),
        ]
        io = [{"name": "OpInput", "role": "input", "operation": "Op", "members": []},
              {"name": "OpOutput", "role": "output", "operation": "Op", "members": []}]
        op = {"name": "Op", "method": "GET", "path": "/", "input": "OpInput", "output": "OpOutput"}
        client = {"class": "C", "serviceName": "t", "serviceID": "T", "apiVersion": "1", "signingName": "t"}
        cases += [
            (base(io, operations=[dict(op, edits=["X"])]), "unknown edit 'X'"),
            (base(io, operations=[dict(op, paginator={"inputTokens": ["A"], "outputTokens": []})]),
             "input and output tokens differ in number"),
            (base(io, operations=[op], waiters=[{"name": "W", "operation": "Other", "acceptors": []}]),
             "operation 'Other' is not in the model"),
            (base(io, operations=[op], waiters=[{"name": "W", "operation": "Op", "acceptors": [
                {"state": "done", "matcher": "status", "expected": 200}]}]), "bad acceptor"),
            (base(io, operations=[op], client=dict(client, base="B")), "client: unknown key 'base'"),
            (base(io, operations=[op], client={"class": "C"}), "client needs 'serviceName'"),
            (base(io, operations=[op], client=dict(client, interface="I")), "an interface needs its package"),
        ]
        ev = {"name": "Ev", "role": "event", "members": [{"name": "Text", "kind": "string"}]}
        st = {"name": "OpStream", "output": "OpOutput", "member": "Stream", "header": "s.h", "events": [["E", "Ev"]]}
        cases += [
            (base(io + [ev], operations=[op], eventStreams=[dict(st, size=1)]), "unknown key 'size'"),
            (base(io + [ev], operations=[op], eventStreams=[dict(st, output="OpInput")]), "is no output record"),
            (base(io + [ev], operations=[op], eventStreams=[dict(st, events=[["E", "OpOutput"]])]),
             "'OpOutput' is no event record"),
            (base(io + [dict(ev, payload="Text")], operations=[op], eventStreams=[st]),
             "neither bytes nor a record"),
            (base(io + [ev], operations=[op], eventStreams=[dict(st, events=[["E", "Ev"], ["E", "Ev"]])]),
             "is an event of OpStream already"),
            (base([io[0], dict(io[1], payload="Body")] + [ev], operations=[op]),
             "payload 'Body' is not a member"),
        ]
        for raw, text in cases:
            with self.subTest(text=text):
                self.refuses(raw, text)


class OperationsTest(unittest.TestCase):
    """The generated client of the Kvarn model."""

    def test_interface_order_and_determinism(self):
        import gen_operations
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models", "kvarn.json")
        m = modelmod.load(path)
        first = dict(gen_operations.Gen(m, "zarqsdk/service/kvarn", 4).files())
        second = dict(gen_operations.Gen(modelmod.load(path), "zarqsdk/service/kvarn", 4).files())
        self.assertEqual(first, second)
        iface = first[os.path.join("kvarniface", "interface.h")]
        names = [line.split("(")[0].split()[-1] for line in iface.splitlines()
                 if line.startswith("  virtual ") and "~" not in line]
        self.assertEqual(len(names), 309)
        self.assertEqual(names, sorted(names, key=lambda n: n.encode()))
        # Each operation's methods are defined exactly once across the chunks.
        bodies = "".join(t for n, t in first.items() if n.startswith("operations_"))
        for n in ("AbortMultipartUploadRequest(", "ListObjectsPagesWithContext(", "WaitUntilObjectExists("):
            self.assertEqual(bodies.count("Kvarn::" + n), 1, n)


class DerivesTest(unittest.TestCase):
    def test_validation_by_rules_and_reachability(self):
        m = load(base([
            {"name": "In", "role": "input", "operation": "Op", "members": [
                {"name": "Items", "kind": "list<Item>"}, {"name": "Plain", "kind": "Plain"}]},
            {"name": "Item", "role": "value", "members": [{"name": "Deep", "kind": "Deep"}]},
            {"name": "Deep", "role": "value", "members": [{"name": "K", "kind": "string", "required": True}]},
            {"name": "Plain", "role": "value", "members": [{"name": "P", "kind": "string"}]},
            {"name": "Out", "role": "output", "operation": "Op", "members": [
                {"name": "K", "kind": "string", "required": True}, {"name": "D", "kind": "Unreached"}]},
            {"name": "Unreached", "role": "value", "members": [{"name": "K", "kind": "string", "required": True}]},
        ]))
        got = {r.name: r.validates for r in m.records}
        self.assertEqual(got, {"In": True, "Item": True, "Deep": True, "Plain": False, "Out": False, "Unreached": False})

    def test_sensitive_headers_of_every_record(self):
        # Any record counts, reached by an operation or not; only header
        # members and header maps (by their prefix), by their wire name in
        # lower case, each once. The records' header adds them to the set.
        m = load(base([
            {"name": "Out", "role": "output", "operation": "Op", "members": [
                {"name": "Plain", "kind": "string", "location": "header", "locationName": "x-plain"},
                {"name": "Ctx", "kind": "string", "location": "header", "locationName": "x-ctx", "sensitive": True},
                {"name": "Meta", "kind": "map<string>", "location": "headers", "locationName": "x-meta-"}]},
            {"name": "Lone", "role": "value", "members": [
                {"name": "Ctx", "kind": "string", "location": "header", "locationName": "X-Ctx", "sensitive": True},
                {"name": "Tok", "kind": "string", "location": "header", "sensitive": True},
                {"name": "Vault", "kind": "map<string>", "location": "headers", "locationName": "X-Vault-",
                 "sensitive": True},
                {"name": "Body", "kind": "string", "sensitive": True},
                {"name": "Key", "kind": "string", "location": "querystring", "locationName": "k",
                 "sensitive": True}]},
        ]))
        self.assertEqual(m.sensitive_headers(), [("tok", False), ("x-ctx", False), ("x-vault-", True)])
        umbrella = dict(cpp.Emitter(m, "t", [m.records]).files())["records.h"]
        self.assertIn('#include "zarqsdk/zarq/http/sensitive.h"', umbrella)
        self.assertIn('kSensitiveHeaders[] = {{"tok", false}, {"x-ctx", false}, {"x-vault-", true}};', umbrella)
        self.assertIn("kSensitiveHeadersAdded = ::zarq::http::AddSensitiveHeaders(kSensitiveHeaders);", umbrella)
        # A model without them neither includes the set nor adds to it.
        plain = load(base([{"name": "Out", "role": "output", "operation": "Op", "members": [
            {"name": "Plain", "kind": "string", "location": "header", "locationName": "x-plain"}]}]))
        self.assertNotIn("sensitive", dict(cpp.Emitter(plain, "t", [plain.records]).files())["records.h"])

    def test_path_labels_and_host_labels_get_the_minimum(self):
        m = load(base([{"name": "In", "role": "input", "operation": "Op", "members": [
            {"name": "B", "kind": "string", "location": "uri", "locationName": "B"},
            {"name": "H", "kind": "string", "location": "header", "locationName": "x-h", "hostLabel": True},
            {"name": "N", "kind": "integer", "location": "uri", "locationName": "N"}]}]))
        tags = {mem.name: dict(mem.tags) for mem in m.records[0].members}
        self.assertEqual(tags["B"].get("min"), "1")
        self.assertEqual(tags["H"].get("min"), "1")
        self.assertNotIn("min", tags["N"])
        self.assertTrue(m.records[0].validates)

    def test_accessors_by_location_and_exceptions(self):
        res = {"type": "n::Res", "parse": "n::Parse", "probe": "n::Is", "test": "hasIt", "header": "h.h"}
        rec = lambda name, loc: {"name": name, "role": "input", "operation": "Op", "members": [
            dict({"name": "B", "kind": "string"}, **({"location": loc, "locationName": "B"} if loc else {}))]}
        m = load(base([rec("InPath", "uri"), rec("InHeader", "header"), rec("Skipped", "uri")], accessors=[
            {"method": "getIt", "interface": "itGetter", "member": "B", "location": "uri",
             "except": ["Skipped"], "resource": res}]))
        self.assertEqual({r.name: bool(r.accessors) for r in m.records},
                         {"InPath": True, "InHeader": False, "Skipped": False})
        with self.assertRaises(modelmod.ModelError):
            load(base([rec("InPath", "uri")], accessors=[
                {"method": "getIt", "interface": "i", "member": "B", "except": ["Nobody"]}]))

    def test_an_output_with_an_event_stream_may_name_no_member_as_payload(self):
        io = [{"name": "OpInput", "role": "input", "operation": "Op", "members": []},
              {"name": "OpOutput", "role": "output", "operation": "Op", "payload": "Payload", "members": []}]
        op = {"name": "Op", "method": "GET", "path": "/", "input": "OpInput", "output": "OpOutput"}
        ev = {"name": "Ev", "role": "event", "members": []}
        st = {"name": "OpStream", "output": "OpOutput", "member": "Stream", "header": "s.h", "events": [["E", "Ev"]]}
        m = load(base(io + [ev], operations=[op], eventStreams=[st]))
        self.assertEqual(dict(m.by_name["OpOutput"].tags).get("payload"), "Payload")

    def test_member_order_is_kept(self):
        names = ["Zeta", "Alpha", "Mid"]
        m = load(base([{"name": "R", "role": "value", "members": [{"name": n, "kind": "string"} for n in names]}]))
        self.assertEqual([mem.name for mem in m.records[0].members], names)


class EncodedTagsTest(unittest.TestCase):
    def test_literal_holds_lengths_and_bytes(self):
        # Octal escapes, quotes and backslashes read the same in a Python bytes literal.
        cases = [
            ([], b""),
            ([("type", "structure")], b"\x04type\x09structure"),
            ([("min", "1"), ("xml", "")], b"\x03min\x011\x03xml\x00"),
            ([("locationName", 'a"b\\c?d')], b"\x0clocationName\x07a\"b\\c?d"),
            ([("enum", "\u00e9t\u00e9")], b"\x04enum\x05" + "\u00e9t\u00e9".encode()),
            ([("k", "7" * 255)], b"\x01k\xff" + b"7" * 255),
        ]
        for pairs, want in cases:
            self.assertEqual(ast.literal_eval("b" + cpp.encoded_tags(pairs)), want, pairs)

    def test_refuses_what_one_byte_cannot_count(self):
        for pairs in ([("", "v")], [("k" * 256, "v")], [("k", "v" * 256)], [("enum", "\u00e9" * 128)]):
            with self.assertRaises(ValueError):
                cpp.encoded_tags(pairs)


if __name__ == "__main__":
    unittest.main()
