#!/usr/bin/env python3
"""Prints what an independent ZIP reader sees in an archive, one entry a line:
name (as hex of the stored bytes)|method|size|mode (octal)|utf8 flag|date time.
Exits 1 when the archive fails zipfile's CRC test."""
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        print("bad entry", bad)
        sys.exit(1)
    for i in z.infolist():
        utf8 = bool(i.flag_bits & 0x800)
        raw = i.filename.encode("utf-8" if utf8 else "cp437")
        print("%s|%d|%d|%o|%d|%04d-%02d-%02d %02d:%02d:%02d" % (
            raw.hex(), i.compress_type, i.file_size, i.external_attr >> 16, utf8, *i.date_time))
    if len(sys.argv) > 2:
        sys.stdout.write("content:" + z.read(sys.argv[2]).decode("latin-1") + "\n")
