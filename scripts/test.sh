#!/usr/bin/env bash
# The whole test suite. Installs what is missing, then runs four stages:
#   host    every test, built with g++ and AddressSanitizer + UndefinedBehaviorSanitizer (Debug)
#   tsan    the unit tests of the components that run threads (engine, coinlink, http, web, app, sync,
#           owner, netdiag, watchdog), built with ThreadSanitizer
#   mipsel  the unit tests cross-built for 32-bit MIPS (Release, -Os) and run under qemu-mipsel,
#           one ctest entry per test program; tests labelled "host" (they need this machine, e.g.
#           browser runs) are left out, while the end-to-end tests that matter most run the mipsel
#           kavrod under qemu-mipsel (label "emulated"), all with the 128 KiB thread stacks of
#           musl (see cmake/mipsel-toolchain.cmake); then the stripped kavrod must fit in
#           1.5 MB (scripts/size-report.py writes where its bytes go to
#           build/test-mipsel/size-report.txt), and may import only C functions that musl's
#           libc.so has and nothing from OpenSSL's TLS library (scripts/router-abi.py)
#   fuzz    every fuzz/*_fuzz.cc target, built with clang 19 + libFuzzer, for a short run each
#           (clang 19 because Debian's clang 14 and 16 cannot compile libstdc++ 12's
#           std::expected; see scripts/fuzz.sh)
# Every stage runs even when an earlier one failed. The last line reads "N passed, M failed",
# counting ctest's tests of every build and the fuzz targets; a build that does not compile
# counts as one failure. Exits non-zero when anything failed.
#
# What keeps it fast on a 2-core machine, without checking less:
#   - the mipsel sysroot downloads in the background while the host and tsan stages build;
#   - the test programs share one precompiled GoogleTest header (KAVRO_PCH);
#   - the long end-to-end and browser tests carry a ctest COST, so they start first instead of
#     ending alone (tests/e2e/CMakeLists.txt);
#   - under qemu a process start costs about as much as a test, so the mipsel stage runs each
#     test program as one ctest entry (KAVRO_TEST_PER_PROGRAM), still labelled by component;
#   - the fuzz targets run two at a time (scripts/fuzz.sh).
# ctest runs two tests at a time and no more: tests that wait on each other fail under more load.
# The sanitizer stages stay at -O0: -O1 doubles their compile time, while the tests spend their
# time starting processes and waiting, not running our code.
#
# Usage: scripts/test.sh [host] [tsan] [mipsel] [fuzz]    (default: all four)
# Env:   KAVRO_FUZZ_SECONDS  seconds per fuzz target (default 20)
#
# Build trees: build/test-host, build/test-tsan, build/test-mipsel, build/fuzz (kept between runs, so a second run
# only rebuilds what changed). Benchmarks are not run here: see scripts/bench.sh.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root" || exit 1

stages=("$@")
[ "${#stages[@]}" -gt 0 ] || stages=(host tsan mipsel fuzz)
# The components whose tests run threads against each other; the tsan stage builds only these.
tsan_components=(engine coinlink http web app sync owner netdiag watchdog)
fuzz_seconds="${KAVRO_FUZZ_SECONDS:-20}"

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"

passed=0
failed=0
report=()
targets=()

# Adds one stage's counts to the totals and to the closing report.
record() {  # <stage> <passed> <failed> <detail>
  passed=$((passed + $2))
  failed=$((failed + $3))
  report+=("$(printf '%-8s %4d passed, %d failed  (%s)' "$1" "$2" "$3" "$4")")
}

# Runs ctest in a build tree and sets ct_passed/ct_failed from its summary line, e.g.
# "93% tests passed, 1 tests failed out of 14". No summary at all counts as one failure.
run_ctest() {  # <build dir> [ctest args...]
  local dir="$1"
  shift
  local log="$dir/ctest.log"
  (cd "$dir" && ctest -j2 --output-on-failure "$@") 2>&1 | tee "$log"
  local line
  line="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)"
  if [ -n "$line" ]; then
    local total
    total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")"
    ct_failed="$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")"
    ct_passed=$((total - ct_failed))
  elif grep -q 'No tests were found' "$log"; then
    ct_passed=0
    ct_failed=0
  else
    ct_passed=0
    ct_failed=1
  fi
}

# Configures and builds one tree (only `targets` when that array is set, else everything); on
# failure records the stage as one failure and returns 1.
build_tree() {  # <stage> <build dir> [cmake args...]
  local stage="$1" dir="$2"
  shift 2
  mkdir -p "$dir"
  if ! cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir/cmake.log" 2>&1; then
    cat "$dir/cmake.log"
    record "$stage" 0 1 "cmake failed"
    return 1
  fi
  if ! ninja -C "$dir" -j2 "${targets[@]}"; then
    record "$stage" 0 1 "build failed"
    return 1
  fi
}

stage_host() {
  local dir="$root/build/test-host" start=$SECONDS built
  build_tree host "$dir" -DCMAKE_BUILD_TYPE=Debug -DKAVRO_SANITIZE=ON -DKAVRO_PCH=ON || return 0
  built=$SECONDS
  run_ctest "$dir"
  record host "$ct_passed" "$ct_failed" \
    "ASan+UBSan; build $((built - start)) s, tests $((SECONDS - built)) s"
}

stage_tsan() {
  local dir="$root/build/test-tsan" start=$SECONDS built labels
  local targets=("${tsan_components[@]/%/_test}")
  build_tree tsan "$dir" -DCMAKE_BUILD_TYPE=Debug -DKAVRO_TSAN=ON -DKAVRO_PCH=ON || return 0
  built=$SECONDS
  labels="$(IFS='|'; echo "^(${tsan_components[*]})\$")"
  run_ctest "$dir" -L "$labels" -LE '^host$'
  record tsan "$ct_passed" "$ct_failed" \
    "ThreadSanitizer; build $((built - start)) s, tests $((SECONDS - built)) s"
}

# The sysroot is mostly a download: it runs while the host and tsan stages build, and the mipsel
# stage waits for it. Its output goes to a log, shown when it failed.
sysroot_log="$root/build/mipsel-sysroot.log"
sysroot_pid=""
start_sysroot() {
  mkdir -p "$root/build"
  scripts/mipsel-sysroot.sh >"$sysroot_log" 2>&1 &
  sysroot_pid=$!
}

stage_mipsel() {
  local dir="$root/build/test-mipsel" start=$SECONDS made built
  [ -n "$sysroot_pid" ] || start_sysroot
  if ! wait "$sysroot_pid"; then
    cat "$sysroot_log"
    record mipsel 0 1 "sysroot failed (log: $sysroot_log)"
    return 0
  fi
  made=$SECONDS
  build_tree mipsel "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mipsel-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKAVRO_PCH=ON -DKAVRO_TEST_PER_PROGRAM=ON || return 0
  built=$SECONDS
  run_ctest "$dir" -LE '^host$'
  record mipsel "$ct_passed" "$ct_failed" \
    "qemu; sysroot $((made - start)) s, build $((built - made)) s, tests $((SECONDS - built)) s"
  # The size limit of the stripped daemon, with the report of where its bytes go.
  if python3 scripts/size-report.py "$dir" --check >"$dir/size-check.log" 2>&1; then
    record size 1 0 "$(head -n 1 "$dir/size-report.txt")"
  else
    tail -n 1 "$dir/size-check.log"
    record size 0 1 "see $dir/size-report.txt"
  fi
  # What the daemon needs from the router: only C functions musl has, no OpenSSL TLS library.
  if python3 scripts/router-abi.py "$dir/kavrod" --list >"$dir/router-abi.log" 2>&1; then
    record router 1 0 "$(tail -n 1 "$dir/router-abi.log")"
  else
    grep '^router-abi: ' "$dir/router-abi.log"
    record router 0 1 "see $dir/router-abi.log"
  fi
}

stage_fuzz() {
  local start=$SECONDS log="$root/build/fuzz.log" line
  mkdir -p "$root/build"
  scripts/fuzz.sh "$fuzz_seconds" 2>&1 | tee "$log"
  line="$(tail -n 1 "$log")"
  if [[ "$line" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
    record fuzz "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" \
      "libFuzzer ${fuzz_seconds} s each; $((SECONDS - start)) s"
  else
    record fuzz 0 1 "fuzz build failed"
  fi
}

begin=$SECONDS
if ! scripts/install-deps.sh; then
  echo "installing dependencies failed"
  echo "0 passed, 1 failed"
  exit 1
fi

if [[ " ${stages[*]} " == *" mipsel "* ]]; then
  start_sysroot
fi

for stage in "${stages[@]}"; do
  case "$stage" in
    host | tsan | mipsel | fuzz)
      echo "==== $stage"
      "stage_$stage"
      ;;
    *)
      echo "unknown stage '$stage' (host, tsan, mipsel, fuzz)"
      record "$stage" 0 1 "unknown stage"
      ;;
  esac
done

echo "==== summary ($((SECONDS - begin)) s)"
printf '%s\n' "${report[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
