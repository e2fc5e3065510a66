#!/usr/bin/env bash
# Builds every fuzz/<name>_fuzz.cc as a libFuzzer target and runs each for a while.
#
# Usage: scripts/fuzz.sh [seconds-per-target] [name...]     (default 60 s; all targets)
#        KAVRO_FUZZ_RUNS=N scripts/fuzz.sh ...   also stops each target after N executions, the
#                                                 time limit still holding
#        KAVRO_FUZZ_JOBS=N scripts/fuzz.sh ...   runs N targets at a time (default 2)
#
# Compiler: clang 19 from Debian (clang-19, libclang-rt-19-dev for the libFuzzer runtime). The
# code is C++23 with std::expected from libstdc++ 12, whose <expected> needs __cpp_concepts >=
# 202002L. Debian's default clang 14 and clang 16 still report 201907L and see an empty
# <expected>; clang 19 reports 202002L and compiles the code against the same libstdc++ g++ uses,
# so Debian's Boost and OpenSSL link unchanged. libFuzzer is the coverage-guided engine; the
# targets also run under AddressSanitizer and UndefinedBehaviorSanitizer.
#
# Seeds come from fuzz/corpus/<name>/ when it exists; the working corpus grows in
# build/fuzz/corpus/<name>/ across runs. A dictionary fuzz/<name>.dict is used when present.
# Crashing inputs land in build/fuzz/artifacts/. Exits non-zero if any target failed; the last
# line reads "N passed, M failed".
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="${KAVRO_FUZZ_BUILD:-$root/build/fuzz}"
cxx="${KAVRO_FUZZ_CXX:-clang++-19}"
runs="${KAVRO_FUZZ_RUNS:-}"
if [ -n "$runs" ] && ! [[ "$runs" =~ ^[0-9]+$ ]]; then
  echo "KAVRO_FUZZ_RUNS must be a number of executions, not '$runs'" >&2
  exit 2
fi

if ! command -v "$cxx" >/dev/null; then
  "$root/scripts/install-deps.sh" || exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DKAVRO_FUZZ=ON -DKAVRO_TESTS=OFF >/dev/null || exit 1
ninja -C "$build" -j2 kavro_fuzzers || exit 1

if [ "$#" -gt 0 ]; then
  names=("$@")
else
  names=()
  for f in "$root"/fuzz/*_fuzz.cc; do
    [ -e "$f" ] && names+=("$(basename "$f" .cc)")
  done
fi

# A target runs alone on one core, so two run at a time; each still gets its full seconds. A
# target's lines are printed together once it ends.
jobs="${KAVRO_FUZZ_JOBS:-2}"

# Runs one target; its exit status is the target's, its report lands in <log>.report.
fuzz_one() {  # <name>
  local name="$1" corpus="$build/corpus/$1" log="$build/$1.log"
  mkdir -p "$corpus"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$build/artifacts/$name-")
  [ -n "$runs" ] && args+=(-runs="$runs")
  [ -f "$root/fuzz/$name.dict" ] && args+=(-dict="$root/fuzz/$name.dict")
  local seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  {
    echo "== fuzz $name (${seconds}s${runs:+ or $runs runs})"
    if "$build/fuzz/$name" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
      grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb|stat::new_units_added)' "$log" || true
      echo "   $name: passed"
    else
      tail -n 60 "$log"
      echo "   $name: FAILED (log: $log; inputs: $build/artifacts/$name-*)"
      return 1
    fi
  } >"$log.report"
}

passed=0
failed=0
declare -A running=()  # pid -> target name
# Waits for one running target and counts it.
reap() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  cat "$build/${running[$pid]}.log.report"
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  unset "running[$pid]"
}
mkdir -p "$build/artifacts"
for name in "${names[@]}"; do
  [ "${#running[@]}" -lt "$jobs" ] || reap
  fuzz_one "$name" &
  running[$!]="$name"
done
while [ "${#running[@]}" -gt 0 ]; do reap; done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
