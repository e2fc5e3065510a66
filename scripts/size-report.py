#!/usr/bin/env python3
"""Where the bytes of a cross-built kavrod go: sections of the stripped file, code and data by
namespace and by symbol, and the size of every object file that goes into it.

Usage: scripts/size-report.py [build dir] [--top N] [--check] [--idle-rss]
  build dir   a cross build tree (default build/mipsel)
  --top N     how many of the largest symbols to list (default 40)
  --check     exit with status 1 when the stripped file is larger than LIMIT
  --idle-rss  also start the daemon under KAVRO_E2E_EMULATOR (simulated box, mock router) and
              report its resident memory once it has started and answered
Reads <dir>/kavrod (stripped) and <dir>/kavrod.symbols (the same link with its symbol table),
writes <dir>/size-report.txt and prints it. The binutils are those of the build tree's compiler
(mipsel-linux-gnu- unless KAVRO_BINUTILS_PREFIX says otherwise).
"""

import argparse
import collections
import glob
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The stripped binary must fit in this many bytes (the mipsel stage of scripts/test.sh checks it).
LIMIT = 1_572_864


def tool(name):
    return os.environ.get("KAVRO_BINUTILS_PREFIX", "mipsel-linux-gnu-") + name


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def sections(binary):
    """[(name, bytes)] of the allocated sections, largest first."""
    rows = []
    for line in run(tool("size"), "-A", binary).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0].startswith(".") and parts[1].isdigit():
            rows.append((parts[0], int(parts[1])))
    return sorted(rows, key=lambda r: -r[1])


_SPECIAL = re.compile(r"^_Z(?:T[VITS]|GV|Th[n0-9_]*|Tv[n0-9_]*)?")


def origin(mangled):
    """The first two levels of a mangled name's namespace ("boost::beast", "kavro::engine", "std"),
    or "(C and runtime)" for names that are not C++."""
    if not mangled.startswith("_Z"):
        return "(C and runtime)"
    rest = _SPECIAL.sub("", mangled, count=1)
    rest = rest.lstrip("Z")  # local statics: the enclosing function's name comes next
    if rest.startswith("N"):
        rest = rest[1:].lstrip("rVKRO")
    if rest.startswith("St") or rest.startswith("Sa") or rest.startswith("Ss"):
        return "std"
    parts = []
    while len(parts) < 2:
        m = re.match(r"(\d+)", rest)
        if not m:
            break
        n = int(m.group(1))
        start = len(m.group(1))
        parts.append(rest[start:start + n])
        rest = rest[start + n:]
    if not parts:
        return "(other C++)"
    if parts[0] == "kavro":
        # Components are lower-case namespaces; the rest is the core's own names.
        if len(parts) == 2 and parts[1][:1].islower():
            return "kavro::" + parts[1]
        return "kavro (core)"
    if parts[0] == "boost" and len(parts) == 2:
        return "boost::" + parts[1]
    return parts[0]


def symbols(binary):
    """[(size, mangled name)] of every sized symbol with code or data."""
    out = []
    for line in run(tool("nm"), "--size-sort", "-S", binary).splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in "TtWwDdBbRrVvu":
            out.append((int(parts[1], 16), parts[3]))
    return out


def demangle(names):
    if not names:
        return []
    text = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                          text=True).stdout
    return text.splitlines()


def objects(build_dir):
    """[(bytes of text + data, path)] of every object file of kavrod and its libraries."""
    found = glob.glob(os.path.join(build_dir, "CMakeFiles", "kavrod.dir", "**", "*.o"),
                      recursive=True)
    found += glob.glob(os.path.join(build_dir, "src", "*", "CMakeFiles", "kavro_*.dir", "*.o"))
    rows = []
    for path in found:
        lines = run(tool("size"), path).splitlines()
        text, data = (int(v) for v in lines[1].split()[:2])
        rows.append((text + data, os.path.relpath(path, build_dir)))
    return sorted(rows, reverse=True)


def idle_rss(binary):
    """(guest kB, emulator process kB) resident a few seconds after the daemon answered. A
    user-mode emulator maps the 32-bit guest's memory below 4 GiB and its own above, so the
    mappings that start below 4 GiB are the daemon's (its shared libraries included)."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    from daemon import Daemon  # pylint: disable=import-outside-toplevel

    with Daemon(binary) as d:
        d.wait_for("kavrod.started", timeout=60)
        d.wait_http("/api/portal/status", timeout=60)
        time.sleep(5)
        guest = total = 0
        low = False
        with open("/proc/%d/smaps" % d.proc.pid, encoding="ascii") as f:
            for line in f:
                if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                    low = int(line.split("-", 1)[0], 16) < (1 << 32)
                elif line.startswith("Rss:"):
                    kb = int(line.split()[1])
                    total += kb
                    guest += kb if low else 0
    return guest, total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build", "mipsel"))
    parser.add_argument("--top", type=int, default=40)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--idle-rss", action="store_true")
    args = parser.parse_args()
    stripped = os.path.join(args.build_dir, "kavrod")
    full = stripped + ".symbols"
    for path in (stripped, full):
        if not os.path.isfile(path):
            sys.exit("no %s: build the kavrod target of a cross build tree first" % path)

    size = os.path.getsize(stripped)
    lines = ["kavrod stripped: %d bytes (%.2f MB); limit %d bytes, %d left"
             % (size, size / 1e6, LIMIT, LIMIT - size), "", "== sections"]
    lines += ["%10d  %s" % (n, name) for name, n in sections(stripped)]

    if args.idle_rss:
        guest, total = idle_rss(stripped)
        lines += ["", "== resident at idle after start-up under %r"
                  % os.environ.get("KAVRO_E2E_EMULATOR", ""),
                  "%10d kB  the daemon (guest mappings, shared libraries included)" % guest,
                  "%10d kB  the emulator's whole process" % total]

    syms = symbols(full)
    by_origin = collections.Counter()
    for n, name in syms:
        by_origin[origin(name)] += n
    lines += ["", "== code and data by namespace (sum of symbol sizes, %d bytes)"
              % sum(by_origin.values())]
    lines += ["%10d  %s" % (n, name) for name, n in by_origin.most_common()]

    top = sorted(syms, reverse=True)[: args.top]
    lines += ["", "== largest %d symbols" % len(top)]
    for (n, _), name in zip(top, demangle([s for _, s in top])):
        lines.append("%10d  %s" % (n, name if len(name) <= 150 else name[:147] + "..."))

    objs = objects(args.build_dir)
    lines += ["", "== object files (text + data before the link drops unused sections, %d bytes)"
              % sum(n for n, _ in objs)]
    lines += ["%10d  %s" % row for row in objs]

    report = "\n".join(lines) + "\n"
    with open(os.path.join(args.build_dir, "size-report.txt"), "w", encoding="utf-8") as f:
        f.write(report)
    sys.stdout.write(report)
    if args.check and size > LIMIT:
        sys.exit("kavrod is %d bytes stripped, over the limit of %d" % (size, LIMIT))


if __name__ == "__main__":
    main()
