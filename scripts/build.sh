#!/usr/bin/env bash
# Builds a Release kavrod and prints its path on the last line.
#
# Usage: scripts/build.sh [host|mipsel]
#   host    build/release/kavrod for this machine (default)
#   mipsel  build/mipsel/kavrod: 32-bit little-endian MIPS, -Os, link-time optimised, unused
#           sections dropped, stripped (build/mipsel/kavrod.symbols keeps the symbols for
#           scripts/size-report.py); run it with qemu-mipsel -L /usr/mipsel-linux-gnu (README.md)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
target="${1:-host}"

"$root/scripts/install-deps.sh" >&2

case "$target" in
  host)
    dir="$root/build/release"
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF >&2
    ;;
  mipsel)
    "$root/scripts/mipsel-sysroot.sh" >&2
    dir="$root/build/mipsel"
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mipsel-toolchain.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DKAVRO_TESTS=OFF >&2
    ;;
  *)
    echo "usage: $0 [host|mipsel]" >&2
    exit 2
    ;;
esac

ninja -C "$dir" -j2 kavrod >&2
echo "$dir/kavrod"
