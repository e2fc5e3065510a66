#!/usr/bin/env bash
# The vendo's life of bench/year_bench.cc (one year by default) on the 32-bit target build:
# cross-builds year_bench for mipsel (Release, the router's flags) and runs it under qemu-mipsel,
# its child processes too.
# Resident sizes are the program's own mappings; peaks are the emulator's whole process.
# Usage: bench/year_mipsel.sh [days]       (365 by default; takes far longer than on the host)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KAVRO_BENCH_BUILD:-$root/build/bench-mipsel}"
sysroot="${KAVRO_SYSROOT:-$root/.sysroot/mipsel}"

"$root/scripts/install-deps.sh"
"$root/scripts/mipsel-sysroot.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mipsel-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKAVRO_BENCH=ON -DKAVRO_TESTS=OFF >/dev/null
ninja -C "$build" -j2 year_bench

# G_SLICE keeps a forked emulator from waiting on a lock (cmake/mipsel-toolchain.cmake says why).
libs="$sysroot/usr/lib/mipsel-linux-gnu:$sysroot/lib/mipsel-linux-gnu"
export KAVRO_BENCH_EMULATOR="env G_SLICE=always-malloc qemu-mipsel -L /usr/mipsel-linux-gnu -E LD_LIBRARY_PATH=$libs"
# shellcheck disable=SC2086  # the emulator's words
exec $KAVRO_BENCH_EMULATOR "$build/bench/year_bench" "${1:-365}"
