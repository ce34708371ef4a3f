#!/usr/bin/env python3
"""Prints the installed headers that a change reaches, one a line, for
zarqsdk.HeadersCompileAlone to compile alone.

A change counts from the commit that scripts/tidy.base records, as
scripts/tidy counts it (what changed since its merge-base with HEAD,
committed or not), and reaches an installed header when the header, or
anything it includes, directly or not, is among:
- the changed files;
- the code a generator step writes, for a changed model of it, and for
  every step when a file of the generator's folder changed;
- the headers installed from a folder, hand-written and generated, when a
  file of it that is neither a header nor a source changed (its
  CMakeLists.txt, a template such as version.h.in).
Every installed header is printed, with the reason on the first line
("all: ..."), when no base is recorded or it is not in the history, when
the last commit or the working tree records a new base (the base
stands for "everything was checked"; the headers are checked whole with
it), when the headers' compile
command may have changed (the files of tests/package that give it, the
compiler that scripts/setup installs) or what the SDK installs from where
(its top CMakeLists.txt and cmake/ folder). This script and its test are
not among them: what they choose, reached_test.py checks on repositories
of its own, and a change to them reaches no header.
Otherwise the first line is "some: <what was compared>".

--base REV counts the change from REV instead of the recorded base.

Usage: reached.py --root SOURCE_DIR --build BUILD_DIR --include PREFIX/include [--base REV]
"""

import argparse
import importlib.machinery
import importlib.util
import os
import sys

# What gives the headers' compile command, and what the SDK installs from
# where: a change to any of these compiles every header again.
FLAGS = ("tests/package/headers/CMakeLists.txt", "tests/package/headers.cmake",
         "tests/package/project.cmake", "tests/package/CMakeLists.txt", "scripts/setup")
SDK_BUILD = ("zarqsdk/CMakeLists.txt", "zarqsdk/cmake")
SOURCES = (".h", ".hh", ".hpp", ".cc", ".cpp", ".c")


def load_tidy(root):
    sys.dont_write_bytecode = True
    loader = importlib.machinery.SourceFileLoader("tidy", os.path.join(root, "scripts", "tidy"))
    module_spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


def inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def installed(include):
    """The installed headers, by their path below the include folder."""
    out = []
    for d, _, files in os.walk(include):
        out += [os.path.relpath(os.path.join(d, f), include) for f in files if f.endswith(".h")]
    return sorted(out)


def closure(path, tidy, search, memo):
    """PATH and every file it includes, directly or not, that lies below the
    repository or the build's include folders."""
    if path in memo:
        return memo[path]
    memo[path] = {path}  # a cycle of includes ends here
    found = {path}
    try:
        with open(path, errors="replace") as f:
            text = f.read()
    except OSError:
        return found
    for form, name in tidy.INCLUDE.findall(text):
        header = tidy.resolve(name, form == '"', search)
        if header:
            found |= closure(header, tidy, search, memo)
    memo[path] = found
    return found


def base_moved(tidy):
    """Whether the last commit, or the working tree, records a new base:
    scripts/tidy.base differs from that of HEAD's first parent, or from
    HEAD's."""
    name = "scripts/tidy.base"
    before = tidy.git("show", "HEAD~1:" + name)
    head = tidy.git("show", "HEAD:" + name)
    return tidy.git("diff", "--quiet", "HEAD", "--", name) is None or head != before


def choose(root, build, include, base=None):
    """(reason, headers): the installed headers to compile and why, for the
    change since BASE (default the recorded one)."""
    tidy = load_tidy(root)
    headers = installed(include)
    base = base or tidy.recorded_base()
    if base is None:
        return "all: no base recorded in scripts/tidy.base", headers
    point, changed = tidy.changed_files(base)
    if changed is None:
        return "all: the base %s is not in the history" % base[:12], headers
    rel = sorted(os.path.relpath(p, root) for p in changed)
    if base_moved(tidy):
        return "all: the base in scripts/tidy.base is new (%s)" % base[:12], headers
    for p in rel:
        if any(inside(p, f) for f in FLAGS + SDK_BUILD):
            return "all: %s changed since %s" % (p, base[:12]), headers

    _, search = tidy.units(build)
    steps = tidy.generator_steps(build)
    dirty = {os.path.join(root, p) for p in rel}
    outputs = set()
    for tool, model, out in steps:
        if model in dirty or any(inside(d, tool) for d in dirty):
            outputs.add(out)
    folders = {os.path.dirname(p) for p in rel
               if p.startswith("zarqsdk/") and not p.endswith(SOURCES + (".md",))}

    def source(name):
        """The file an installed header was copied from: in the repository,
        else in the build's include folders (generated)."""
        for folder in [root] + search:
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                return tidy.in_repo(path)
        return None

    sources = {name: source(name) for name in headers}
    # What a folder's build or template makes of its headers reaches their users too.
    dirty |= {path for name, path in sources.items() if path and os.path.dirname(name) in folders}
    memo, picked = {}, []
    for name, path in sources.items():
        if path is None:
            picked.append(name)
            continue
        reach = closure(path, tidy, search, memo)
        if reach & dirty or any(inside(p, out) for p in reach for out in outputs):
            picked.append(name)
    return "some: the change since %s" % base[:12], picked


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--include", required=True)
    ap.add_argument("--base")
    args = ap.parse_args()
    reason, headers = choose(os.path.abspath(args.root), os.path.abspath(args.build),
                             os.path.abspath(args.include), args.base)
    print(reason)
    for h in headers:
        print(h)
    return 0


if __name__ == "__main__":
    sys.exit(main())
