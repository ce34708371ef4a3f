"""Reads a service model (zarqsdk/models/<service>.json) and derives what the
generated code needs: member kinds and storage, the full tag list of every
member, which records validate, the accessor families each record answers.

The model format is documented in docs/architecture.md ("Service models and
the record generator"). Everything here is checked strictly: an unknown key,
an unknown kind or a reference to a record that does not exist stops the
generation with a message naming the record and member.
"""

import json
import re

# Member keys that are field tags, in the order they are written.
TAG_KEYS = [
    "location", "locationName", "locationNameList", "locationNameKey",
    "locationNameValue", "flattened", "queryName", "xmlURI", "xmlPrefix",
    "xmlAttribute", "type", "timestampFormat", "marshal-as", "enum",
    "suppressedJSONValue", "idempotencyToken", "ignore", "json", "hostLabel",
    "required", "min", "sensitive", "deprecated",
]
MEMBER_KEYS = {"name", "kind", "stream", "doc"} | set(TAG_KEYS)
RECORD_KEYS = {"name", "role", "operation", "members", "doc", "group",
               "locationName", "payload", "xmlURI", "xmlPrefix", "nopayload"}
RECORD_TAG_KEYS = ["locationName", "payload", "nopayload", "xmlURI", "xmlPrefix"]
ROLES = {"input", "output", "value", "event"}
LOCATIONS = {"uri", "querystring", "header", "headers", "statusCode"}
TIME_FORMATS = {"iso8601", "rfc822", "unixTimestamp"}
STREAMS = {"Reader", "ReadSeeker", "ReadCloser", "ReadSeekCloser"}
# Names the generated classes use themselves.
RESERVED_MEMBER_NAMES = {"Descriptor", "String", "DebugString", "Validate",
                         "kDescriptor", "kRefType"}
CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch",
    "char", "class", "const", "constexpr", "continue", "default", "delete", "do",
    "double", "else", "enum", "explicit", "export", "extern", "false", "float",
    "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "not", "nullptr", "operator", "or",
    "private", "protected", "public", "register", "return", "short", "signed",
    "sizeof", "static", "struct", "switch", "template", "this", "throw", "true",
    "try", "typedef", "typename", "union", "unsigned", "using", "virtual",
    "void", "volatile", "while",
}
SCALAR_TYPE_TAG = {
    "string": "string", "integer": "integer", "long": "long",
    "boolean": "boolean", "double": "double", "float": "float",
    "timestamp": "timestamp", "bytes": "blob", "stream": "blob",
    "jsonvalue": "jsonvalue",
}
# Per-operation request edits: D discards the reply body, M adds Content-Md5,
# L logs a deprecation line, U sends the request unsigned, W and S are the
# special edits of WriteGetObjectResponse and SelectObjectContent.
EDITS = {"D", "M", "L", "U", "W", "S"}
WAITER_STATES = {"success": "SuccessWaiterState", "failure": "FailureWaiterState",
                 "retry": "RetryWaiterState"}
WAITER_MATCHERS = {"pathAll": "PathAllWaiterMatch", "path": "PathWaiterMatch",
                   "pathAny": "PathAnyWaiterMatch", "pathList": "PathListWaiterMatch",
                   "status": "StatusWaiterMatch", "error": "ErrorWaiterMatch"}
NAME_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class ModelError(Exception):
    pass


class Kind:
    """A member kind: a scalar, a record, a list of a kind or a map to a kind."""

    def __init__(self, base, record=None, elem=None, stream=None):
        self.base = base          # scalar name, "record", "list" or "map"
        self.record = record      # Record (for "record")
        self.elem = elem          # Kind (for "list", "map")
        self.stream = stream      # stream interface (for "stream")

    def type_tag(self):
        if self.base == "record":
            return "structure"
        if self.base in ("list", "map"):
            return self.base
        return SCALAR_TYPE_TAG[self.base]

    def records(self):
        """The records this kind holds, directly or through lists and maps."""
        if self.base == "record":
            yield self.record
        elif self.elem is not None:
            yield from self.elem.records()

    def __str__(self):
        if self.base == "record":
            return self.record.name
        if self.base in ("list", "map"):
            return "%s<%s>" % (self.base, self.elem)
        return self.base


class Member:
    def __init__(self, record, raw):
        self.record = record
        self.raw = raw
        self.name = raw["name"]
        self.kind = None
        self.tags = []        # [(key, value)] as generated
        self.min = None       # effective minimum, or None


class Record:
    def __init__(self, raw):
        self.raw = raw
        self.name = raw["name"]
        self.role = raw.get("role")
        self.operation = raw.get("operation")
        self.members = []
        self.tags = []
        self.group = raw.get("group")
        self.validates = False
        self.reachable = False
        self.accessors = []   # Accessor families this record answers
        self.host_labels = []  # members tagged hostLabel
        self.nested = False    # some member holds this record (or a list or map of it)
        self.stream = None     # EventStream whose event this record is (role event)
        self.output_stream = None  # EventStream that this output record carries


class EventStream:
    """An event stream of an operation's answer: the hand-written stream
    class `name` (declared in `header`), held by the output record `output`
    as the member `member` (which is not on the wire and not in the
    descriptor), and the event records by their ":event-type" names."""

    KEYS = ("name", "output", "member", "header", "events", "doc")

    def __init__(self, model, raw):
        for key in raw:
            if key not in self.KEYS:
                raise ModelError("event stream %r: unknown key %r" % (raw.get("name"), key))
        for key in ("name", "output", "member", "header", "events"):
            if key not in raw:
                raise ModelError("event stream %r needs %r" % (raw.get("name"), key))
        self.name = raw["name"]
        self.member = raw["member"]
        self.header = raw["header"]
        if not NAME_RE.match(self.name) or self.name in model.by_name:
            raise ModelError("event stream %r: not a valid name of its own" % self.name)
        self.output = model.by_name.get(raw["output"])
        if self.output is None or self.output.role != "output":
            raise ModelError("event stream %s: %r is no output record" % (self.name, raw["output"]))
        if self.output.output_stream is not None:
            raise ModelError("event stream %s: %s carries a stream already" % (self.name, self.output.name))
        if any(m.name == self.member for m in self.output.members) or not NAME_RE.match(self.member):
            raise ModelError("event stream %s: member %r clashes" % (self.name, self.member))
        self.output.output_stream = self
        self.events = []   # [(":event-type", Record)]
        for pair in raw["events"]:
            name, rec_name = pair
            rec = model.by_name.get(rec_name)
            if rec is None or rec.role != "event":
                raise ModelError("event stream %s: %r is no event record" % (self.name, rec_name))
            if rec.stream is not None:
                raise ModelError("event stream %s: %s is an event of %s already" % (self.name, rec_name, rec.stream.name))
            payload = dict(rec.tags).get("payload")
            if payload:
                kind = next(m.kind for m in rec.members if m.name == payload)
                if kind.base not in ("bytes", "record"):
                    raise ModelError("event stream %s: the payload of %s is neither bytes nor a record" % (self.name, rec_name))
            rec.stream = self
            self.events.append((name, rec))
        if len({n for n, _ in self.events}) != len(self.events):
            raise ModelError("event stream %s: an event name is given twice" % self.name)

    @property
    def interface(self):
        return self.name + "Event"

    @property
    def unknown(self):
        return self.name + "UnknownEvent"

    @property
    def lookup(self):
        return "unmarshalerFor%sEvent" % self.name


class Accessor:
    """A getter family: `method` returns the text of `member`, or the empty
    text when it is unset; records with such a text member (of the given
    roles, with the given `location`, not named under `except`) answer
    `interface`.

    With `resource`, the member holds a resource name: `method` returns what
    `resource.parse` makes of its text (a `resource.type`) or an error (the
    plain error "member <member> is nil" when it is unset), and the second
    method `resource.test` tells whether the text is a resource name by
    `resource.probe`; `resource.header` declares both functions."""

    RESOURCE_KEYS = ("type", "parse", "probe", "test", "header")

    def __init__(self, raw):
        for key in raw:
            if key not in ("method", "interface", "member", "roles", "location", "except", "resource"):
                raise ModelError("accessor %r: unknown key %r" % (raw.get("method"), key))
        self.method = raw["method"]
        self.interface = raw["interface"]
        self.member = raw["member"]
        self.roles = set(raw.get("roles", sorted(ROLES)))
        self.location = raw.get("location")
        self.excluded = set(raw.get("except", []))
        self.resource = raw.get("resource")
        if self.resource is not None:
            for key in self.RESOURCE_KEYS:
                if key not in self.resource:
                    raise ModelError("accessor %s: resource needs %r" % (self.method, key))
            for key in self.resource:
                if key not in self.RESOURCE_KEYS:
                    raise ModelError("accessor %s: unknown resource key %r" % (self.method, key))


class Model:
    def __init__(self, raw, path):
        self.path = path
        self.service = raw["service"]
        self.namespace = raw["namespace"]
        self.xml_namespace = raw.get("xmlNamespace", "")
        self.expect = raw.get("expect", {})
        self.operations = raw.get("operations", [])
        self.client = raw.get("client")
        self.waiters = raw.get("waiters", [])
        self.accessors = [Accessor(a) for a in raw.get("accessors", [])]
        self.raw_streams = raw.get("eventStreams", [])
        self.streams = []
        for a in self.accessors:
            unknown = a.excluded - {r["name"] for r in raw["records"]}
            if unknown:
                raise ModelError("accessor %s: except names no record: %s" % (a.method, sorted(unknown)))
        self.records = [Record(r) for r in raw["records"]]
        self.by_name = {}
        for r in self.records:
            if r.name in self.by_name:
                raise ModelError("record %s is declared twice" % r.name)
            self.by_name[r.name] = r

    def sensitive_headers(self):
        """The headers that any record of the model marks sensitive, reached
        by an operation or not: (name, prefix) pairs of the wire name in lower
        case, prefix true for a member that maps the headers of a prefix
        (location "headers"); each once, sorted."""
        out = set()
        for r in self.records:
            for m in r.members:
                tags = dict(m.tags)
                where = tags.get("location")
                if tags.get("sensitive") == "true" and where in ("header", "headers"):
                    out.add((tags.get("locationName", m.name).lower(), where == "headers"))
        return sorted(out)


def load(path):
    with open(path, encoding="utf-8") as f:
        raw = json.load(f)
    for key in raw:
        if key not in ("service", "namespace", "xmlNamespace", "expect", "client", "waiters",
                       "operations", "accessors", "eventStreams", "records", "doc"):
            raise ModelError("%s: unknown top-level key %r" % (path, key))
    model = Model(raw, path)
    for r in model.records:
        _read_record(model, r)
    _check_operations(model)
    model.streams = [EventStream(model, s) for s in model.raw_streams]
    _check_payloads(model)
    _derive_nesting(model)
    _derive_validation(model)
    _derive_accessors(model)
    _check_expectations(model)
    return model


def _where(record, member=None):
    return record.name + ("." + member if member else "")


def _parse_kind(model, record, member, text):
    text = text.strip()
    m = re.match(r"^(list|map)<(.*)>$", text)
    if m:
        elem = _parse_kind(model, record, member, m.group(2))
        if elem.base == "stream":
            raise ModelError("%s: a stream cannot be an element" % _where(record, member))
        return Kind(m.group(1), elem=elem)
    if text in SCALAR_TYPE_TAG:
        return Kind(text)
    if text in model.by_name:
        return Kind("record", record=model.by_name[text])
    raise ModelError("%s: unknown kind %r" % (_where(record, member), text))


def _tag_text(value):
    if value is True:
        return "true"
    if value is False:
        raise ModelError("tags are written only when true; leave the key out instead")
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return value
    raise ModelError("tag value %r is neither text, number nor true" % (value,))


def _read_record(model, r):
    raw = r.raw
    for key in raw:
        if key not in RECORD_KEYS:
            raise ModelError("%s: unknown record key %r" % (r.name, key))
    if not NAME_RE.match(r.name):
        raise ModelError("%r is not a valid record name" % r.name)
    if r.role not in ROLES:
        raise ModelError("%s: role must be one of %s" % (r.name, sorted(ROLES)))
    if r.role in ("input", "output") and not r.operation:
        raise ModelError("%s: an %s record names its operation" % (r.name, r.role))
    r.tags.append(("type", "structure"))
    for key in RECORD_TAG_KEYS:
        if key in raw:
            value = _tag_text(raw[key])
            if key == "xmlURI" and value == "service":
                value = model.xml_namespace
            r.tags.append((key, value))
    seen = set()
    for mraw in raw.get("members", []):
        for key in mraw:
            if key not in MEMBER_KEYS:
                raise ModelError("%s: unknown member key %r" % (_where(r, mraw.get("name")), key))
        m = Member(r, mraw)
        if not m.name or not NAME_RE.match(m.name):
            raise ModelError("%s: %r is not a valid member name" % (r.name, m.name))
        if m.name in seen:
            raise ModelError("%s: member declared twice" % _where(r, m.name))
        if m.name == r.name:
            raise ModelError("%s: a member cannot have its record's name" % _where(r, m.name))
        if m.name in RESERVED_MEMBER_NAMES or m.name in CPP_KEYWORDS or m.name.startswith("Set"):
            raise ModelError("%s: the name clashes with the generated code" % _where(r, m.name))
        seen.add(m.name)
        if "type" in mraw:
            raise ModelError("%s: the type tag follows from the kind" % _where(r, m.name))
        m.kind = _parse_kind(model, r, m.name, mraw.get("kind", ""))
        if m.kind.base == "stream":
            stream = mraw.get("stream") or {"input": "ReadSeeker", "output": "ReadCloser"}.get(r.role)
            if stream not in STREAMS:
                raise ModelError("%s: a stream member names its interface (%s)" % (_where(r, m.name), sorted(STREAMS)))
            m.kind.stream = stream
        elif "stream" in mraw:
            raise ModelError("%s: only stream members name a stream interface" % _where(r, m.name))
        _read_member_tags(model, r, m)
        r.members.append(m)


def _check_payloads(model):
    """A payload tag names a member, except on an output that carries an
    event stream: there the tag may name no member, and the body is left to
    the stream."""
    for r in model.records:
        payload = dict(r.tags).get("payload")
        if payload and all(m.name != payload for m in r.members) and r.output_stream is None:
            raise ModelError("%s: payload %r is not a member" % (r.name, payload))


def _read_member_tags(model, r, m):
    raw = m.raw
    values = {}
    for key in TAG_KEYS:
        if key == "type":
            values[key] = m.kind.type_tag()
        elif key in raw:
            values[key] = _tag_text(raw[key])
    loc = values.get("location")
    if loc is not None and loc not in LOCATIONS:
        raise ModelError("%s: unknown location %r" % (_where(r, m.name), loc))
    fmt = values.get("timestampFormat")
    if fmt is not None:
        if fmt not in TIME_FORMATS:
            raise ModelError("%s: unknown timestampFormat %r" % (_where(r, m.name), fmt))
        if m.kind.base != "timestamp":
            raise ModelError("%s: timestampFormat on a member that is no time" % _where(r, m.name))
    if values.get("xmlURI") == "service":
        values["xmlURI"] = model.xml_namespace
    if "min" in values:
        if m.kind.base not in ("string", "integer", "long", "double", "float", "list", "map", "bytes"):
            raise ModelError("%s: min on a %s member" % (_where(r, m.name), m.kind))
        m.min = int(values["min"])
    # A text path label, and a text that fills a host label, must not be
    # empty: both carry the minimum 1 whether or not the tables write it.
    if m.kind.base == "string" and m.min is None and (loc == "uri" or "hostLabel" in values):
        m.min = 1
        values["min"] = "1"
    if "hostLabel" in values:
        if m.kind.base != "string":
            raise ModelError("%s: only a text fills a host label" % _where(r, m.name))
        r.host_labels.append(m)
    m.tags = [(k, values[k]) for k in TAG_KEYS if k in values]


def _check_operations(model):
    names = set()
    for op in model.operations:
        for key in op:
            if key not in ("name", "method", "path", "input", "output", "doc", "edits", "paginator"):
                raise ModelError("operation %r: unknown key %r" % (op.get("name"), key))
        for e in op.get("edits", []):
            if e not in EDITS:
                raise ModelError("operation %s: unknown edit %r" % (op["name"], e))
        pager = op.get("paginator")
        if pager is not None:
            for key in pager:
                if key not in ("inputTokens", "outputTokens", "limitToken", "truncationToken"):
                    raise ModelError("operation %s: unknown paginator key %r" % (op["name"], key))
            if len(pager.get("inputTokens", [])) != len(pager.get("outputTokens", [])):
                raise ModelError("operation %s: input and output tokens differ in number" % op["name"])
        if op["name"] in names:
            raise ModelError("operation %s is declared twice" % op["name"])
        names.add(op["name"])
        for key in ("input", "output"):
            rec = model.by_name.get(op.get(key))
            if rec is None:
                raise ModelError("operation %s: %s record %r is not in the model" % (op["name"], key, op.get(key)))
    for w in model.waiters:
        for key in w:
            if key not in ("name", "operation", "maxAttempts", "delaySeconds", "acceptors"):
                raise ModelError("waiter %r: unknown key %r" % (w.get("name"), key))
        if w["operation"] not in names:
            raise ModelError("waiter %s: operation %r is not in the model" % (w["name"], w["operation"]))
        for a in w["acceptors"]:
            if a.get("state") not in WAITER_STATES or a.get("matcher") not in WAITER_MATCHERS:
                raise ModelError("waiter %s: bad acceptor %r" % (w["name"], a))
    if model.client is not None:
        for key in model.client:
            if key not in ("class", "interface", "interfacePackage", "endpointsID", "serviceName",
                           "serviceID", "apiVersion", "signingName"):
                raise ModelError("client: unknown key %r" % key)
        for key in ("class", "serviceName", "serviceID", "apiVersion", "signingName"):
            if key not in model.client:
                raise ModelError("client needs %r" % key)
        if ("interface" in model.client) != ("interfacePackage" in model.client):
            raise ModelError("client: an interface needs its package and a package its interface")
    for r in model.records:
        if r.role in ("input", "output") and model.operations:
            ops = [o for o in model.operations if o[r.role] == r.name]
            if not ops:
                raise ModelError("%s: no operation takes it as its %s" % (r.name, r.role))


def _derive_nesting(model):
    for r in model.records:
        for m in r.members:
            for x in m.kind.records():
                x.nested = True


def _derive_validation(model):
    """A record validates when it is an input, or is reachable from an input
    through nested records, lists and maps, and has a rule: a required member,
    a minimum, or a member whose record (or element record) validates."""
    stack = [r for r in model.records if r.role == "input"]
    while stack:
        r = stack.pop()
        if r.reachable:
            continue
        r.reachable = True
        for m in r.members:
            stack.extend(x for x in m.kind.records() if not x.reachable)
    changed = True
    while changed:
        changed = False
        for r in model.records:
            if r.validates or not r.reachable:
                continue
            for m in r.members:
                nested = any(x.validates for x in m.kind.records())
                if dict(m.tags).get("required") == "true" or m.min is not None or nested:
                    r.validates = True
                    changed = True
                    break


def _derive_accessors(model):
    for r in model.records:
        for a in model.accessors:
            m = next((x for x in r.members if x.name == a.member), None)
            if m is None or m.kind.base != "string" or r.role not in a.roles or r.name in a.excluded:
                continue
            if a.location is not None and dict(m.tags).get("location") != a.location:
                continue
            r.accessors.append(a)


def counts(model, group=None):
    records = [r for r in model.records if group is None or r.group == group]
    return {
        "records": len(records),
        "members": sum(len(r.members) for r in records),
        "validate": sum(1 for r in records if r.validates),
    }


def _compare(model, where, want_counts, got):
    for key, want in want_counts.items():
        if key not in got:
            raise ModelError("expect: unknown count %r" % key)
        if got[key] != want:
            raise ModelError("%s: the model declares %d %s%s, the generator found %d"
                             % (model.path, want, key, where, got[key]))


def _check_expectations(model):
    """`expect` states the counts of the whole model and, under `groups`, of
    each group of records (the `group` key of a record)."""
    want = dict(model.expect)
    groups = want.pop("groups", {})
    _compare(model, "", want, counts(model))
    known = {r.group for r in model.records}
    for name, want_counts in groups.items():
        if name not in known:
            raise ModelError("expect: no record is in the group %r" % name)
        _compare(model, " in the group %r" % name, want_counts, counts(model, name))
    if groups:
        for r in model.records:
            if r.group not in groups:
                raise ModelError("%s: its group %r has no counts under expect" % (r.name, r.group))
