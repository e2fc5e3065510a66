#!/usr/bin/env python3
"""What files take on a router's flash, estimated on this machine.

A package installed on a running router lands on the overlay, a JFFS2 file system that
compresses each 4 KiB page on its own (zlib, or LZMA where the kernel prefers it); a package
built into the firmware lands on the squashfs, which compresses 256 KiB blocks with xz. Each file
is stripped of what the dynamic linker does not need (a copy; as the SDK strips packages), then
its stripped size and the three compressed estimates are printed, with a total.

Usage: scripts/flash-footprint.py FILE...
The binutils are mipsel-linux-gnu- ones unless KAVRO_BINUTILS_PREFIX says otherwise.
"""

import lzma
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

PAGE = 4096
SQUASHFS_BLOCK = 256 * 1024


def stripped(path, tmp):
    copy = os.path.join(tmp, os.path.basename(path))
    shutil.copyfile(path, copy)
    strip = os.environ.get("KAVRO_BINUTILS_PREFIX", "mipsel-linux-gnu-") + "strip"
    subprocess.run([strip, "--strip-unneeded", "-R", ".comment", copy], check=True)
    with open(copy, "rb") as f:
        return f.read()


def per_block(data, size, compress):
    return sum(min(len(compress(data[i:i + size])), len(data[i:i + size]))
               for i in range(0, len(data), size))


def lzma_raw(chunk):
    return lzma.compress(chunk, format=lzma.FORMAT_RAW,
                         filters=[{"id": lzma.FILTER_LZMA1, "preset": 6}])


def xz(chunk):
    return lzma.compress(chunk, format=lzma.FORMAT_XZ, check=lzma.CHECK_NONE, preset=9)


def main():
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for path in sys.argv[1:]:
            data = stripped(path, tmp)
            rows.append((os.path.basename(path), len(data),
                         per_block(data, PAGE, lambda c: zlib.compress(c, 9)),
                         per_block(data, PAGE, lzma_raw),
                         per_block(data, SQUASHFS_BLOCK, xz)))
    header = ("file", "stripped", "jffs2 zlib", "jffs2 lzma", "squashfs xz")
    print("%-32s %10s %11s %11s %12s" % header)
    for row in rows:
        print("%-32s %10d %11d %11d %12d" % row)
    total = [sum(r[i] for r in rows) for i in range(1, 5)]
    print("%-32s %10d %11d %11d %12d" % ("total", *total))


if __name__ == "__main__":
    main()
