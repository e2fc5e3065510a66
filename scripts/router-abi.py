#!/usr/bin/env python3
"""Checks what the cross-built kavrod needs from a router's libraries, before any router runs it.

The test build links Debian's glibc; the router has musl. Every C library function the binary
imports must also be in musl's libc.so: a glibc-only function would leave the package unable to
start. glibc's own link names (64-bit time and file offsets, ISO C and XPG variants) are mapped to
the functions they stand for first. And the binary must need nothing from OpenSSL's TLS library:
the router's libcurl is built on another TLS library, so code that reaches into OpenSSL's TLS
objects through libcurl would be wrong there.

Usage: scripts/router-abi.py <kavrod> [--libc /usr/lib/mipsel-linux-musl/libc.so] [--list]
Exits 1 and names each problem when there is one.
"""

import argparse
import re
import subprocess
import sys

MUSL_LIBC = "/usr/lib/mipsel-linux-musl/libc.so"

# Imported from glibc by code its start files or libstdc++'s headers add, with nothing to call on
# musl: a musl toolchain emits none of them.
NOT_CALLS = {"__gmon_start__", "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable",
             "__libc_single_threaded"}
# libgcc's helpers for 64-bit arithmetic (__divdi3, __popcountsi2, ...), which glibc for MIPS
# happens to export as well: a musl toolchain links them from libgcc.
LIBGCC_HELPER = re.compile(r"^__[a-z]+[sdt]i[23]$")
# Calls that libstdc++'s headers make only when the C library they were configured for has them;
# configured for musl, they make the older call instead (which waits on the wall clock).
LIBSTDCXX_FALLBACKS = {
    "pthread_cond_clockwait": "pthread_cond_timedwait",
    "pthread_mutex_clocklock": "pthread_mutex_timedlock",
    "pthread_rwlock_clockrdlock": "pthread_rwlock_timedrdlock",
    "pthread_rwlock_clockwrlock": "pthread_rwlock_timedwrlock",
    "sem_clockwait": "sem_timedwait",
}


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True,
                          text=True).stdout


def glibc_imports(binary):
    """Names of the undefined dynamic symbols bound to a glibc version."""
    names = set()
    for line in readelf("--dyn-syms", binary).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            m = re.match(r"^([^@]+)@GLIBC_[0-9.]+", fields[7])
            if m:
                names.add(m.group(1))
    return names


def exports(library):
    names = set()
    for line in readelf("--dyn-syms", library).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] != "UND" and fields[4] in ("GLOBAL", "WEAK"):
            names.add(fields[7].split("@")[0])
    return names


def needed(binary):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", binary))


def meanings(name):
    """The name itself, then the functions a glibc link name stands for."""
    out = [name]
    base = name
    for prefix in ("__isoc99_", "__isoc23_", "__xpg_"):
        if base.startswith(prefix):
            base = base[len(prefix):]
    m = re.match(r"^__(\w+?)(_time64|64)$", base)
    if m:
        base = m.group(1)
        if base.endswith("64"):
            base = base[:-2]
    if base.endswith("64"):
        out.append(base)
        base = base[:-2]
    out.append(base)
    if base in LIBSTDCXX_FALLBACKS:
        out.append(LIBSTDCXX_FALLBACKS[base])
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--libc", default=MUSL_LIBC)
    parser.add_argument("--list", action="store_true", help="print every imported C function")
    args = parser.parse_args()

    musl = exports(args.libc)
    imported = sorted(n for n in glibc_imports(args.binary) - NOT_CALLS
                      if not LIBGCC_HELPER.match(n))
    problems = []
    for name in imported:
        found = next((n for n in meanings(name) if n in musl), None)
        if args.list:
            print(name if found == name else "%s (musl: %s)" % (name, found))
        if found is None:
            problems.append("%s: not in %s" % (name, args.libc))
    for lib in needed(args.binary):
        if lib.startswith("libssl."):
            problems.append("%s: needed, but the router's libcurl uses another TLS library" % lib)
    for p in problems:
        print("router-abi: " + p)
    if problems:
        return 1
    print("router-abi: %d C library functions, all in musl; no TLS library needed"
          % len(imported))
    return 0


if __name__ == "__main__":
    sys.exit(main())
