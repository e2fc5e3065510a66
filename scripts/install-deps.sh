#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages. Safe to run again: it only
# calls apt when a package or the mipsel package lists are missing. Runs as root (CI) or through
# sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config python3 clang-format
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev libre2-dev libqrencode-dev libpng-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # The mipsel cross build: compiler and user-mode emulator (the libraries are unpacked into a
  # sysroot by scripts/mipsel-sysroot.sh, not installed).
  g++-mipsel-linux-gnu qemu-user
  # The router's C library for mipsel: the check that the cross-built kavrod imports only C
  # functions musl has (scripts/router-abi.py) reads its libc.so.
  musl:mipsel musl-dev:mipsel
  # Fuzzing: clang 19 compiles our C++23 against libstdc++ 12 (clang 14 and 16 cannot use its
  # std::expected); libclang-rt-19-dev holds libFuzzer and the sanitizer runtimes.
  clang-19 libclang-rt-19-dev
  # The OpenWrt init script is checked with shellcheck (tests/packaging).
  shellcheck
  # Browser tests of the customer page: Debian's chromium, driven from node (below), and a font.
  chromium fonts-dejavu-core
  # The cloud kill test stops the daemon between two journal writes at a breakpoint.
  gdb
)
# Node and npm from Debian only when the machine has none: an installed node (of any origin)
# runs the browser tests as well.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

source "$(dirname "${BASH_SOURCE[0]}")/apt-lib.sh"
find_missing "${packages[@]}"

need_update=""
# The mipsel package lists are what scripts/mipsel-sysroot.sh downloads from.
if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
  $sudo dpkg --add-architecture mipsel
  need_update=1
fi
if ! compgen -G '/var/lib/apt/lists/*_binary-mipsel_Packages*' >/dev/null; then
  need_update=1
fi

if [ "${#missing[@]}" -gt 0 ] || [ -n "$need_update" ]; then
  $sudo apt-get update -q
fi
if [ "${#missing[@]}" -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# playwright-core at the version tests/browser/package-lock.json pins, installed again only when
# the lock file is newer than the installed tree. It drives /usr/bin/chromium and never
# downloads a browser of its own.
browser_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/browser"
if [ ! -f "$browser_dir/node_modules/.package-lock.json" ] ||
  [ "$browser_dir/package-lock.json" -nt "$browser_dir/node_modules/.package-lock.json" ]; then
  (cd "$browser_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi
