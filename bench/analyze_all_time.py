#!/usr/bin/env python3
"""Measures analyze-all over a stand-in server with many applications.

Usage: bench/analyze_all_time.py BAXTREL_BINARY [COUNT]

Lays out a server with COUNT Windows services (default 500) through
testing/winhost/make-host, runs `baxtrel analyze-all` on it once, and
reports the tool's own processor time per application: the user and
system time of the baxtrel process itself, without the stand-in scripts it
starts. The kernel adds reaped children to what wait4 reports, so the own
time is sampled from /proc/<pid>/stat (fields utime and stime count the
process alone) every few milliseconds until the process ends; the last
sample misses at most one interval. The wall time is reported beside it.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def main():
    binary = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    tmp = tempfile.mkdtemp(prefix="bx-bench-")
    try:
        fixture = {"machineGuid": "6f1c7e0a-1111-2222-3333-444455556666", "iis": {"sites": []},
                   "services": [{"name": "Service%04d" % i} for i in range(count)]}
        fx = os.path.join(tmp, "fixture.json")
        with open(fx, "w") as f:
            json.dump(fixture, f)
        host = os.path.join(tmp, "host")
        subprocess.run([os.path.join(ROOT, "testing", "winhost", "make-host"), fx, host,
                        "--program", binary, "--settings"], check=True)
        env = dict(os.environ, SystemRoot=os.path.join(host, "Windows"),
                   LOCALAPPDATA=os.path.join(host, "LocalAppData"), HOME=tmp,
                   ZARQ_NODRA_METADATA_DISABLED="true")
        start = time.monotonic()
        proc = subprocess.Popen([os.path.join(host, "bin", "baxtrel"), "analyze-all"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ticks = os.sysconf("SC_CLK_TCK")
        own = 0.0
        while proc.poll() is None:
            try:
                with open("/proc/%d/stat" % proc.pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                own = (int(fields[11]) + int(fields[12])) / ticks
            except (OSError, IndexError, ValueError):
                pass
            time.sleep(0.005)
        wall = time.monotonic() - start
        if proc.returncode != 0:
            sys.exit("analyze-all failed")
        print("applications: %d" % count)
        print("wall time: %.2f s (%.2f ms per application, stand-in scripts included)"
              % (wall, 1000 * wall / count))
        print("tool's own processor time: %.3f s (%.3f ms per application)" % (own, 1000 * own / count))
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
