#!/usr/bin/env python3
"""Reference computation of ZARQ4-HMAC-SHA256 signatures for the signer's tests.

Written from the signing rules alone (hashlib and hmac only); it shares no
code with the C++ signer. Reads a JSON list of requests on standard input and
prints, for each, what a correct signer produces:

  in:  {"method", "url" (as it is sent, path and query escaped),
        "headers": [[name, value], ...] (canonical names, as in the header
        table), "body" (text or null), "service", "region", "access_key",
        "secret", "token", "time" ("20240506T070809Z"), "expires" (seconds,
        or null for the header form), "unsigned_payload", "disable_hoisting"}
  out: {"canonical_request", "string_to_sign", "signature",
        "authorization" (header form) or "url" (presign form),
        "added_headers": {name: value} the signer must have set}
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


def starts_with_fold(name, prefix):
    return name.lower().startswith(prefix.lower())


def required(name):
    return (name in REQUIRED or starts_with_fold(name, "X-Qvo-Meta-")
            or starts_with_fold(name, "X-Qvo-Object-Lock-"))


def hoisted(name):
    return not required(name) and starts_with_fold(name, "X-Qvo-")


def pct(text):
    # Unreserved bytes stay; everything else, the blank too, is %XX.
    return urllib.parse.quote(text, safe="-_.~")


def canonical_query(params):
    by_key = {}
    for key, value in params:
        by_key.setdefault(key, []).append(value)
    parts = []
    for key in sorted(by_key, key=lambda k: k.encode()):
        for value in by_key[key]:
            parts.append(pct(key) + "=" + pct(value))
    return "&".join(parts)


def fold_spaces(line):
    line = line.strip(" ")
    while "  " in line:
        line = line.replace("  ", " ")
    return line


def hmac256(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def sign(req):
    method = req["method"]
    service, region = req["service"], req["region"]
    when = req["time"]
    scope = "/".join([when[:8], region, service, "zarq4_request"])
    presign = req.get("expires") is not None
    token = req.get("token", "")
    url = urllib.parse.urlsplit(req["url"])
    host = url.netloc
    default_port = {"http": ":80", "https": ":443"}.get(url.scheme.lower())
    if default_port and host.endswith(default_port):
        host = host[: -len(default_port)]

    headers = [list(h) for h in req.get("headers", [])]
    params = [tuple(p) for p in urllib.parse.parse_qsl(url.query, keep_blank_values=True)]
    params = [(k, v) for k, v in sorted(params, key=lambda p: (p[0].encode(), p[1].encode()))]
    added = {}

    if presign:
        params = [(k, v) for k, v in params if k not in (
            "X-Qvo-Algorithm", "X-Qvo-Signature", "X-Qvo-Security-Token", "X-Qvo-Date",
            "X-Qvo-Expires", "X-Qvo-Credential", "X-Qvo-SignedHeaders")]
        params.append(("X-Qvo-Algorithm", ALGORITHM))
        if token:
            params.append(("X-Qvo-Security-Token", token))
        params.append(("X-Qvo-Date", when))
        params.append(("X-Qvo-Expires", str(int(req["expires"]))))
        params.append(("X-Qvo-Credential", req["access_key"] + "/" + scope))
    else:
        if token:
            added["X-Qvo-Security-Token"] = token
        added["X-Qvo-Date"] = when

    # The payload digest.
    existing = [v for n, v in headers if n == "X-Qvo-Content-Sha256"]
    if existing and existing[0]:
        digest = existing[0]
    else:
        unsigned = req.get("unsigned_payload", False)
        object_presign = presign and service in OBJECT_STORE
        with_header = unsigned or service in DIGEST_HEADER_SERVICES
        if unsigned or object_presign:
            digest = "UNSIGNED-PAYLOAD"
            with_header = not object_presign
        elif req.get("body") is None:
            digest = EMPTY_SHA256
        else:
            digest = hashlib.sha256(req["body"].encode()).hexdigest()
        if with_header:
            added["X-Qvo-Content-Sha256"] = digest

    for name, value in added.items():
        headers = [h for h in headers if h[0] != name] + [[name, value]]

    # Headers to sign; a presign moves the hoisted ones into the query.
    to_sign = []
    hoist = {}
    for name, value in headers:
        if presign and not req.get("disable_hoisting") and hoisted(name):
            hoist.setdefault(name, []).append(value)
        else:
            to_sign.append((name, value))
    for name, values in hoist.items():
        params = [(k, v) for k, v in params if k != name] + [(name, v) for v in values]

    values = {"host": [host]}
    for name, value in to_sign:
        if name in NEVER_SIGNED:
            continue
        values.setdefault(name.lower(), []).append(value)
    names = sorted(values, key=lambda n: n.encode())
    signed_headers = ";".join(names)
    if presign:
        params.append(("X-Qvo-SignedHeaders", signed_headers))
    lines = [fold_spaces(n + ":" + ",".join(v.strip() for v in values[n])) for n in names]

    path = url.path or "/"
    if service != "kvarn":
        path = urllib.parse.quote(path, safe="/-_.~")
    query = canonical_query(params)
    canonical = "\n".join([method, path, query, "\n".join(lines) + "\n", signed_headers, digest])
    string_to_sign = "\n".join(
        [ALGORITHM, when, scope, hashlib.sha256(canonical.encode()).hexdigest()])

    key = ("ZARQ4" + req["secret"]).encode()
    for part in (when[:8], region, service, "zarq4_request"):
        key = hmac256(key, part)
    signature = hmac.new(key, string_to_sign.encode(), hashlib.sha256).hexdigest()

    out = {"canonical_request": canonical, "string_to_sign": string_to_sign,
           "signature": signature, "added_headers": added}
    if presign:
        out["url"] = "%s://%s%s?%s&X-Qvo-Signature=%s" % (
            url.scheme, url.netloc, url.path, query, signature)
    else:
        out["authorization"] = "%s Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
            ALGORITHM, req["access_key"], scope, signed_headers, signature)
    return out


if __name__ == "__main__":
    json.dump([sign(r) for r in json.load(sys.stdin)], sys.stdout, indent=1)
