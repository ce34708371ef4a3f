#!/usr/bin/env python3
"""Reference computation of ZARQ4-HMAC-SHA256 signatures for the signer's tests.

Written from the signing rules alone (hashlib and hmac only); it shares no
code with the C++ signer, and keeps the rules' own steps and data: the query
is a dictionary from key to an ordered list of values, the header collection
one from canonical name to an ordered list of values. Reads a JSON list of
requests on standard input and prints, for each, what a correct signer
produces:

  in:  {"method", "url" (as it is sent, path and query escaped),
        "headers": [[name, value], ...] (canonical names, added in this
        order), "body" (text or null), "service", "region", "access_key",
        "secret", "token", "time" ("20240506T070809Z": the time the signing
        is given), "later" (what the clock reads when a request that is
        already signed is signed again), "expires" (seconds, or null for the
        header form), "unsigned_payload", "disable_hoisting",
        "signings" (how many times the same request is signed in turn, 1 or
        more: a retry, or a presigned URL presigned again)}
  out: {"canonical_request", "string_to_sign", "signature", "raw_query" (the
        query the request is sent with), "authorization" (header form) or
        "url" (presign form), "added_headers": {name: value} the signer must
        have set} of the last signing.
"""
import hashlib
import hmac
import json
import sys
import urllib.parse

ALGORITHM = "ZARQ4-HMAC-SHA256"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
DIGEST_HEADER_SERVICES = {"kvarn", "kvarn-object-fuvio", "frostel", "kvarn-lodras"}
OBJECT_STORE = {"kvarn", "kvarn-object-fuvio"}
NEVER_SIGNED = {"Authorization", "User-Agent", "X-Qvon-Trace-Id"}
PRESIGN_KEYS = ("X-Qvo-Algorithm", "X-Qvo-Signature", "X-Qvo-Security-Token", "X-Qvo-Date",
                "X-Qvo-Expires", "X-Qvo-Credential", "X-Qvo-SignedHeaders")
REQUIRED = {
    "Cache-Control", "Content-Disposition", "Content-Encoding", "Content-Language",
    "Content-Md5", "Content-Type", "Expires", "If-Match", "If-Modified-Since",
    "If-None-Match", "If-Unmodified-Since", "Range", "X-Qvo-Acl", "X-Qvo-Copy-Source",
    "X-Qvo-Copy-Source-If-Match", "X-Qvo-Copy-Source-If-Modified-Since",
    "X-Qvo-Copy-Source-If-None-Match", "X-Qvo-Copy-Source-If-Unmodified-Since",
    "X-Qvo-Copy-Source-Range",
    "X-Qvo-Copy-Source-Server-Side-Encryption-Customer-Algorithm",
    "X-Qvo-Copy-Source-Server-Side-Encryption-Customer-Key",
    "X-Qvo-Copy-Source-Server-Side-Encryption-Customer-Key-Md5",
    "X-Qvo-Expected-Bucket-Owner", "X-Qvo-Grant-Full-Control", "X-Qvo-Grant-Read",
    "X-Qvo-Grant-Read-Acp", "X-Qvo-Grant-Write", "X-Qvo-Grant-Write-Acp",
    "X-Qvo-Metadata-Directive", "X-Qvo-Mfa", "X-Qvo-Request-Payer",
    "X-Qvo-Server-Side-Encryption", "X-Qvo-Server-Side-Encryption-Zarq-Kms-Key-Id",
    "X-Qvo-Server-Side-Encryption-Context",
    "X-Qvo-Server-Side-Encryption-Customer-Algorithm",
    "X-Qvo-Server-Side-Encryption-Customer-Key",
    "X-Qvo-Server-Side-Encryption-Customer-Key-Md5", "X-Qvo-Storage-Class",
    "X-Qvo-Tagging", "X-Qvo-Website-Redirect-Location", "X-Qvo-Content-Sha256",
}
assert len(REQUIRED) == 41
# Letters, digits, "-", "_", ".", "~": the bytes that escaping keeps.
UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~")
# Unicode White_Space: what a header value is trimmed of.
WHITE_SPACE = frozenset(
    [chr(c) for c in range(0x09, 0x0E)] + ["\u0020", "\u0085", "\u00a0", "\u1680"] +
    [chr(c) for c in range(0x2000, 0x200B)] + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"])


# The header rules.
def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def pattern(name, prefix):
    return len(name) >= len(prefix) and ascii_lower(name[:len(prefix)]) == ascii_lower(prefix)


def required_header(name):
    return name in REQUIRED or pattern(name, "X-Qvo-Meta-") or pattern(name, "X-Qvo-Object-Lock-")


def query_hoisting(name):
    return not required_header(name) and pattern(name, "X-Qvo-")


def ignored_header_valid(name):
    return name not in NEVER_SIGNED


# The query: key -> ordered list of values, texts as bytes.
def is_hex(pair):
    return len(pair) == 2 and all(chr(h) in "0123456789abcdefABCDEF" for h in pair)


def form_unescape(text):
    """A query component decoded: "+" is a blank, "%XX" a byte; a "%" that
    starts no escape stays as it is (nothing of the caller's URL is lost)."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == ord("+"):
            out.append(0x20)
        elif c == ord("%") and is_hex(text[i + 1:i + 3]):
            out.append(int(text[i + 1:i + 3], 16))
            i += 2
        else:
            out.append(c)
        i += 1
    return bytes(out)


def parse_query(raw):
    """The raw query split at "&" only (a ";" is text); a part without "="
    is a key with an empty value; empty parts are skipped."""
    query = {}
    for part in raw.encode().split(b"&"):
        if not part:
            continue
        key, _, value = part.partition(b"=")
        query.setdefault(form_unescape(key), []).append(form_unescape(value))
    return query


def escape(text, space, keep=b""):
    """Unreserved bytes (and those of `keep`) stay, a blank is `space`,
    every other byte "%XX" in upper-case hex."""
    out = []
    for b in text:
        if b in UNRESERVED or b in keep:
            out.append(chr(b))
        elif b == 0x20:
            out.append(space)
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def encode_query(query, space):
    """Keys in byte order, each value as key=value, the values of one key in
    their list order."""
    pairs = []
    for key in sorted(query):
        for value in query[key]:
            pairs.append(escape(key, space) + "=" + escape(value, space))
    return "&".join(pairs)


def canonical_query(query):
    return encode_query(query, "+").replace("+", "%20")


def trim_white_space(text):
    start, end = 0, len(text)
    while start < end and text[start] in WHITE_SPACE:
        start += 1
    while end > start and text[end - 1] in WHITE_SPACE:
        end -= 1
    return text[start:end]


def strip_excess_spaces(line):
    line = line.strip(" ")
    while "  " in line:
        line = line.replace("  ", " ")
    return line


def hmac256(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def host_for_header(url):
    """The Host line: the URL's host without the scheme's default port."""
    host = url.netloc
    if "]:" in host:
        port = host.split("]:", 1)[1]
    elif "]" in host or ":" not in host:
        port = ""
    else:
        port = host.split(":", 1)[1]
    default = {"http": "80", "https": "443"}.get(url.scheme.lower())
    if port and port == default:
        host = host[:host.index("]") + 1] if "]" in host else host.split(":", 1)[0]
    return host


def first_value(values, empty):
    return values[0] if values else empty


def sign(req, state, first_signing):
    """One signing of the request whose URL and header collection `state`
    holds ({"url": text, "headers": {name: [values]}}); changes them as the
    signer changes the request."""
    service, region = req["service"], req["region"]
    presign = req.get("expires") is not None
    token = req.get("token", "")
    headers = state["headers"]
    url = urllib.parse.urlsplit(state["url"])
    when = req["time"] if first_signing else req["later"]

    # The query parsed, the values of every key sorted.
    query = parse_query(url.query)
    for values in query.values():
        values.sort()
    # A signed request is signed at the clock's time, its presign keys gone.
    if (presign and first_value(query.get(b"X-Qvo-Signature"), b"")) or first_value(
            headers.get("Authorization"), ""):
        when = req["later"]
        if presign:
            for key in PRESIGN_KEYS:
                query.pop(key.encode(), None)
    short = when[:8]
    scope = "/".join([short, region, service, "zarq4_request"])
    added = {}

    def set_header(name, value):
        headers[name] = [value]
        added[name] = value

    # The presign parameters, or the session token header.
    if presign:
        query[b"X-Qvo-Algorithm"] = [ALGORITHM.encode()]
        if token:
            query[b"X-Qvo-Security-Token"] = [token.encode()]
        else:
            query.pop(b"X-Qvo-Security-Token", None)
    elif token:
        set_header("X-Qvo-Security-Token", token)

    # The time and the credential.
    if presign:
        query[b"X-Qvo-Date"] = [when.encode()]
        query[b"X-Qvo-Expires"] = [str(int(req["expires"])).encode()]
        query[b"X-Qvo-Credential"] = [(req["access_key"] + "/" + scope).encode()]
    else:
        set_header("X-Qvo-Date", when)

    # The body digest.
    existing = first_value(headers.get("X-Qvo-Content-Sha256"), "")
    if existing:
        digest = existing
    else:
        include = req.get("unsigned_payload", False) or service in DIGEST_HEADER_SERVICES
        object_presign = presign and service in OBJECT_STORE
        if req.get("unsigned_payload", False) or object_presign:
            digest = "UNSIGNED-PAYLOAD"
            include = not object_presign
        elif req.get("body") is None:
            digest = EMPTY_SHA256
        else:
            digest = hashlib.sha256(req["body"].encode()).hexdigest()
        if include:
            set_header("X-Qvo-Content-Sha256", digest)

    # A presign puts the hoisted headers into the query, each under
    # its name with its list of values; the others are the headers to sign.
    to_sign = {}
    for name, values in headers.items():
        if presign and not req.get("disable_hoisting") and query_hoisting(name):
            query[name.encode()] = [v.encode() for v in values]
        else:
            to_sign[name] = values

    # The signed headers and their lines.
    names = ["host"]
    lower_values = {"host": [host_for_header(url)]}
    for name, values in to_sign.items():
        if not ignored_header_valid(name):
            continue
        lower = ascii_lower(name)
        if lower in lower_values:
            lower_values[lower].extend(values)
        else:
            names.append(lower)
            lower_values[lower] = list(values)
    names.sort(key=lambda n: n.encode())
    signed_headers = ";".join(names)
    if presign:
        query[b"X-Qvo-SignedHeaders"] = [signed_headers.encode()]
    lines = []
    for name in names:
        if name == "host":
            line = "host:" + lower_values[name][0]
        else:
            line = name + ":" + ",".join(trim_white_space(v) for v in lower_values[name])
        lines.append(strip_excess_spaces(line))
    canonical_headers = "\n".join(lines)

    # The canonical request, the string to sign and the signature.
    raw_query = canonical_query(query)
    path = url.path or "/"
    # The pipeline's signer leaves the object store's path unescaped.
    if service != "kvarn":
        path = escape(path.encode(), "%20", keep=b"/")
    canonical = "\n".join(
        [req["method"], path, raw_query, canonical_headers + "\n", signed_headers, digest])
    string_to_sign = "\n".join(
        [ALGORITHM, when, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("ZARQ4" + req["secret"]).encode()
    for part in (short, region, service, "zarq4_request"):
        key = hmac256(key, part)
    signature = hmac.new(key, string_to_sign.encode(), hashlib.sha256).hexdigest()

    # The signature into the URL, or the Authorization header.
    out = {"canonical_request": canonical, "string_to_sign": string_to_sign,
           "signature": signature, "added_headers": added}
    if presign:
        raw_query += "&X-Qvo-Signature=" + signature
        out["url"] = urllib.parse.urlunsplit((url.scheme, url.netloc, url.path, raw_query, ""))
    else:
        authorization = "%s Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
            ALGORITHM, req["access_key"], scope, signed_headers, signature)
        headers["Authorization"] = [authorization]
        out["authorization"] = authorization
    out["raw_query"] = raw_query
    state["url"] = urllib.parse.urlunsplit((url.scheme, url.netloc, url.path, raw_query, ""))
    return out


def sign_case(req):
    headers = {}
    for name, value in req.get("headers", []):
        headers.setdefault(name, []).append(value)
    state = {"url": req["url"], "headers": headers}
    added = {}
    for i in range(req.get("signings", 1)):
        out = sign(req, state, i == 0)
        added.update(out["added_headers"])
    out["added_headers"] = added
    return out


if __name__ == "__main__":
    json.dump([sign_case(r) for r in json.load(sys.stdin)], sys.stdout, indent=1)
