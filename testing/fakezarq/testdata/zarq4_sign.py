#!/usr/bin/env python3
"""A small independent ZARQ4-HMAC-SHA256 signer for the fake's tests.

Reads one JSON request description on standard input and prints what to send.
With --serve it stays up and answers one request per line, each answer on a
line of its own ({"error": text} when a request cannot be signed), until its
input ends: a test program starts it once rather than once per request.

  in:  {"method", "host", "path" (raw, as sent), "query" (raw, may be unsorted),
        "headers": [[name, value], ...], "body_hex", "access_key", "secret",
        "token", "region", "service", "time" ("20240102T030405Z", default now),
        "unsigned_payload": bool, "presign_expires": int or null}
  out: {"headers": [[name, value], ...] to add, "query": the query to send,
        "canonical_request": ..., "signature": ...}
"""
import datetime
import hashlib
import hmac
import json
import sys
import urllib.parse

ALGORITHM = "ZARQ4-HMAC-SHA256"
KVARN = ("kvarn", "kvarn-object-fuvio", "frostel", "kvarn-lodra")


def enc(s):
    return urllib.parse.quote(s, safe="-_.~")


def canonical_query(pairs):
    pairs = sorted(pairs)
    return "&".join(enc(k) + "=" + enc(v) for k, v in pairs)


def sign(req):
    method = req["method"]
    service = req["service"]
    region = req["region"]
    when = req.get("time") or datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    date = when[:8]
    scope = f"{date}/{region}/{service}/zarq4_request"
    body = bytes.fromhex(req.get("body_hex", ""))
    presign = req.get("presign_expires") is not None
    headers = [list(h) for h in req.get("headers", [])]
    added = []
    query = urllib.parse.parse_qsl(req.get("query", ""), keep_blank_values=True)

    def header(name):
        return [v for n, v in headers + added if n.lower() == name.lower()]

    if header("X-Qvo-Content-Sha256"):
        digest = header("X-Qvo-Content-Sha256")[0]
    elif req.get("unsigned_payload") or (presign and service in ("kvarn", "kvarn-object-fuvio")):
        digest = "UNSIGNED-PAYLOAD"
        if not presign:
            added.append(["X-Qvo-Content-Sha256", digest])
    else:
        digest = hashlib.sha256(body).hexdigest()
        if service in KVARN and not presign:
            added.append(["X-Qvo-Content-Sha256", digest])

    if presign:
        query = [(k, v) for k, v in query if not k.startswith("X-Qvo-")]
        query += [("X-Qvo-Algorithm", ALGORITHM), ("X-Qvo-Credential", req["access_key"] + "/" + scope),
                  ("X-Qvo-Date", when), ("X-Qvo-Expires", str(req["presign_expires"]))]
        if req.get("token"):
            query.append(("X-Qvo-Security-Token", req["token"]))
    else:
        added.append(["X-Qvo-Date", when])
        if req.get("token"):
            added.append(["X-Qvo-Security-Token", req["token"]])

    names = {"host": [req["host"]]}
    for n, v in headers + added:
        low = n.lower()
        if low in ("authorization", "user-agent", "x-qvon-trace-id"):
            continue
        names.setdefault(low, []).append(v)
    signed = sorted(names)
    signed_list = ";".join(signed)
    if presign:
        query.append(("X-Qvo-SignedHeaders", signed_list))

    def line(name):
        value = ",".join(v.strip() for v in names[name])
        text = (name + ":" + value).strip(" ")
        while "  " in text:
            text = text.replace("  ", " ")
        return text

    path = req["path"] or "/"
    uri = path if service.startswith("kvarn") else urllib.parse.quote(path, safe="/-_.~")
    cq = canonical_query(query)
    canonical = "\n".join([method, uri, cq, "\n".join(line(n) for n in signed) + "\n",
                           signed_list, digest])
    to_sign = "\n".join([ALGORITHM, when, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("ZARQ4" + req["secret"]).encode()
    for part in (date, region, service, "zarq4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    if presign:
        cq += "&X-Qvo-Signature=" + signature
    else:
        added.append(["Authorization", f"{ALGORITHM} Credential={req['access_key']}/{scope}, "
                                       f"SignedHeaders={signed_list}, Signature={signature}"])
    return {"headers": added, "query": cq, "canonical_request": canonical, "signature": signature}


def serve():
    for line in sys.stdin.buffer:
        try:
            out = sign(json.loads(line))
        except Exception as e:  # the caller fails its test with the text
            out = {"error": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve()
    else:
        json.dump(sign(json.load(sys.stdin)), sys.stdout)
