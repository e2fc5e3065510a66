#!/usr/bin/env bash
# Builds a Release kavrod for this machine (installing what is missing) and runs it as a demo:
# a simulated coin box, the mock router (no network is touched), a ledger in data/demo, the
# portal page from portal/ and the owner page, on loopback only. Stop it with Ctrl-C.
#
# Usage: scripts/demo.sh
# Environment, all optional:
#   KAVRO_CLOUD_URL         a cloud to set the vendo up with: the portal shows its setup code
#   KAVRO_CREDENTIALS_FILE  the device credentials (default: device-credentials.json in the
#                           demo's data directory)
#   KAVRO_CLOUD_CA          CA certificates that the cloud's HTTPS certificate must chain to
#   KAVRO_DEMO_DIR          the demo's data directory (default: data/demo in the checkout)
#   KAVRO_DEMO_PORT         the portal's port on 127.0.0.1 (default 8080)
#   KAVRO_DEMO_ADMIN_PORT   the owner page's port on 127.0.0.1 (default 8081)
#   KAVRO_DEMO_BINARY       run this kavrod instead of building one
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

data="${KAVRO_DEMO_DIR:-$root/data/demo}"
portal_port="${KAVRO_DEMO_PORT:-8080}"
admin_port="${KAVRO_DEMO_ADMIN_PORT:-8081}"
for port in "$portal_port" "$admin_port"; do
  if ! [[ "$port" =~ ^[1-9][0-9]{0,4}$ ]] || ((port > 65535)); then
    echo "demo: not a port: $port" >&2
    exit 2
  fi
done
# The owner page sets its first password only after the reset button; here the button is this
# file holding the current Unix time, writable by nobody but its owner.
reset_flag="$data/reset/owner-reset"

kavrod="${KAVRO_DEMO_BINARY:-}"
if [[ -z "$kavrod" ]]; then
  kavrod="$(scripts/build.sh host | tail -n 1)"
fi

settings=(
  KAVRO_COIN_BOX=simulated KAVRO_ROUTER=mock KAVRO_DATA_DIR="$data"
  KAVRO_PORTAL_DIR="$root/portal" KAVRO_PORTAL_LISTEN="127.0.0.1:$portal_port"
  KAVRO_ADMIN_LISTEN="127.0.0.1:$admin_port" KAVRO_RESET_FLAG="$reset_flag"
  KAVRO_CREDENTIALS_FILE="${KAVRO_CREDENTIALS_FILE:-$data/device-credentials.json}"
)
for name in KAVRO_CLOUD_URL KAVRO_CLOUD_CA; do
  if [[ -n "${!name:-}" ]]; then settings+=("$name=${!name}"); fi
done

echo "== $("$kavrod" version)"
echo "customer portal: http://127.0.0.1:$portal_port/"
echo "owner page:      http://127.0.0.1:$admin_port/"
echo "to press the reset button (then set the owner password within 10 minutes):"
echo "  (umask 077 && date +%s > $(printf '%q' "$reset_flag"))"
if [[ -n "${KAVRO_CLOUD_URL:-}" ]]; then
  echo "cloud: $KAVRO_CLOUD_URL (until the vendo is claimed, the portal shows its setup code)"
fi
echo "(simulated coin box, mock router, data in $data; Ctrl-C stops the daemon)"

mkdir -p "$data"
exec env "${settings[@]}" "$kavrod"
