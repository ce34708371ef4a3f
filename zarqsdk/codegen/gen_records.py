#!/usr/bin/env python3
"""Generates the C++ records of one service model.

    gen_records.py --model kvarn.json --out DIR --include-dir zarqsdk/service/kvarn --chunks N

Writes into DIR:
  fwd.h            forward declarations and the accessor interfaces
  records_<i>.h    the class definitions of chunk i (i < N), setters inline
  records.h        includes every chunk header; the registry of descriptors
  records_<i>.cc   descriptors, String, Validate and accessors of chunk i;
                   records_0.cc also the list of all descriptors
  generated.stamp  the counts, rewritten on every run

Records are split into N chunks of about the same number of members, in model
order, so that the chunks compile in parallel. A file is rewritten only when
its content changes, so unchanged chunks are not recompiled.

Python standard library only.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import model as modelmod  # noqa: E402
from cpp import Emitter  # noqa: E402


def split_chunks(records, n):
    """Contiguous chunks balanced by member count (each record counts one
    more, for its own class)."""
    n = max(1, min(n, len(records))) if records else 1
    weights = [len(r.members) + 1 for r in records]
    total = sum(weights)
    chunks = [[] for _ in range(n)]
    acc = 0
    i = 0
    for r, w in zip(records, weights):
        # Move on once this chunk holds its share, keeping every chunk non-empty.
        while i < n - 1 and acc >= total * (i + 1) / n and chunks[i]:
            i += 1
        chunks[i].append(r)
        acc += w
    return chunks


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--include-dir", required=True,
                    help="the include path of the generated headers, e.g. zarqsdk/service/kvarn")
    ap.add_argument("--chunks", type=int, default=4)
    args = ap.parse_args()
    try:
        model = modelmod.load(args.model)
    except (modelmod.ModelError, KeyError, ValueError) as e:
        print("%s: %s" % (args.model, e), file=sys.stderr)
        return 1
    chunks = split_chunks(model.records, args.chunks)
    while len(chunks) < args.chunks:
        chunks.append([])
    os.makedirs(args.out, exist_ok=True)
    em = Emitter(model, args.include_dir, chunks)
    for name, text in em.files():
        write_if_changed(os.path.join(args.out, name), text)
    # The stamp is always written, so the build sees the step done even when
    # no generated file changed (unchanged files keep their times).
    with open(os.path.join(args.out, "generated.stamp"), "w", encoding="utf-8") as f:
        f.write("%(records)d records, %(members)d members, %(validate)d Validate\n" % modelmod.counts(model))
    return 0


if __name__ == "__main__":
    sys.exit(main())
