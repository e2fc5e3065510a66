#!/usr/bin/env bash
# Time of one owner password derivation (PBKDF2-HMAC-SHA256 with the rounds and length that
# owner.json's format fixes), on this machine and under qemu-mipsel with Debian's mipsel libcrypto.
# Usage: bench/owner_key_mipsel.sh [derivations]     (needs scripts/mipsel-sysroot.sh run first)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sysroot="${KAVRO_SYSROOT:-$root/.sysroot/mipsel}"
count="${1:-20}"
rounds="$(sed -n 's/.*kKeyIterations = \([0-9]*\);.*/\1/p' "$root/src/owner/store.h")"
bytes="$(sed -n 's/.*kKeyBytes = \([0-9]*\);.*/\1/p' "$root/src/owner/store.h")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/derive.c" <<C
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
int main(int argc, char** argv) {
  int n = atoi(argv[1]);
  unsigned char out[$bytes];
  const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (int i = 0; i < n; ++i) {
    if (!PKCS5_PBKDF2_HMAC("a long owner passphrase", 23, salt, 16, $rounds, EVP_sha256(),
                           sizeof out, out)) return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  double ms = ((b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6) / n;
  printf("%.1f ms per derivation (%d rounds, %d bytes, %d derivations)\n", ms, $rounds, $bytes, n);
  return 0;
}
C
gcc -O2 -o "$work/derive-host" "$work/derive.c" -lcrypto
printf 'x86-64:      '; "$work/derive-host" "$count"
libs="$sysroot/usr/lib/mipsel-linux-gnu:$sysroot/lib/mipsel-linux-gnu"
mipsel-linux-gnu-gcc -O2 -o "$work/derive-mipsel" "$work/derive.c" \
  -isystem "$sysroot/usr/include/mipsel-linux-gnu" -isystem "$sysroot/usr/include" \
  -L "$sysroot/usr/lib/mipsel-linux-gnu" -Wl,-rpath-link,"$libs" -lcrypto
printf 'qemu-mipsel: '
qemu-mipsel -L /usr/mipsel-linux-gnu -E LD_LIBRARY_PATH="$libs" "$work/derive-mipsel" "$count"
