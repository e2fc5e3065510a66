#!/usr/bin/env bash
# Builds a Release kavrod for this machine (installing what is missing) and runs it as a demo:
# a simulated coin box, the mock router (no network is touched), a ledger in data/demo and the
# portal page from portal/, on loopback only. Stop it with Ctrl-C.
#
# Usage: scripts/demo.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

kavrod="$(scripts/build.sh host | tail -n 1)"

echo "== $("$kavrod" version)"
echo "open http://127.0.0.1:8080/"
echo "(simulated coin box, mock router, ledger in data/demo; Ctrl-C stops the daemon)"

mkdir -p "$root/data"
exec env KAVRO_COIN_BOX=simulated KAVRO_ROUTER=mock KAVRO_DATA_DIR="$root/data/demo" \
  KAVRO_PORTAL_DIR="$root/portal" KAVRO_PORTAL_LISTEN=127.0.0.1:8080 \
  KAVRO_ADMIN_LISTEN=127.0.0.1:8081 "$kavrod"
