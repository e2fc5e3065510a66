#!/usr/bin/env bash
# Builds every bench/<name>_bench.cc in a Release tree and runs each one. Arguments go to every
# benchmark binary, e.g. scripts/bench.sh --benchmark_filter=Decode --benchmark_repetitions=5
#
# Benchmarks are never part of scripts/test.sh: timings on a shared machine are figures to read,
# not pass/fail checks.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KAVRO_BENCH_BUILD:-$root/build/bench}"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_BENCH=ON \
  -DKAVRO_TESTS=OFF >/dev/null
ninja -C "$build" -j2 kavro_benchmarks

for source in "$root"/bench/*_bench.cc; do
  [ -e "$source" ] || continue
  name="$(basename "$source" .cc)"
  echo "== $name"
  "$build/bench/$name" "$@"
done
