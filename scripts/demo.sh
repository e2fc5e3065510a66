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
#   KAVRO_LOCAL_ADMIN_TOKEN the admin API's bearer token (default: a random one, kept in the
#                           demo's data directory for scripts/shop.py)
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

# scripts/shop.py sets prices and makes vouchers through the admin API with this token; it stays
# in a file only its owner reads, never on the screen.
token_file="$data/admin-token"
mkdir -p "$data"
if [[ -z "${KAVRO_LOCAL_ADMIN_TOKEN:-}" ]]; then
  if [[ ! -s "$token_file" ]]; then
    (umask 077 && od -An -tx1 -N16 /dev/urandom | tr -d ' \n' > "$token_file")
  fi
  KAVRO_LOCAL_ADMIN_TOKEN="$(cat "$token_file")"
fi

settings=(
  KAVRO_COIN_BOX=simulated KAVRO_ROUTER=mock KAVRO_DATA_DIR="$data"
  KAVRO_PORTAL_DIR="$root/portal" KAVRO_PORTAL_LISTEN="127.0.0.1:$portal_port"
  KAVRO_ADMIN_LISTEN="127.0.0.1:$admin_port" KAVRO_RESET_FLAG="$reset_flag"
  KAVRO_CREDENTIALS_FILE="${KAVRO_CREDENTIALS_FILE:-$data/device-credentials.json}"
  KAVRO_LOCAL_ADMIN_TOKEN="$KAVRO_LOCAL_ADMIN_TOKEN"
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
shop=(env KAVRO_DEMO_DIR="$(printf '%q' "$data")" KAVRO_DEMO_PORT="$portal_port"
  KAVRO_DEMO_ADMIN_PORT="$admin_port" scripts/shop.py)
echo "the shop from another terminal: a package of P15 for 4 hours, then 5 vouchers of 1 hour"
echo "for P20 valid 30 days, printed as cards:"
echo "  ${shop[*]} price 1500 14400 'P15 = 4 hrs'"
echo "  ${shop[*]} vouchers 5 3600 2000 30"
echo "(simulated coin box, mock router, data in $data; Ctrl-C stops the daemon)"

exec env "${settings[@]}" "$kavrod"
