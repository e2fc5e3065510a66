#!/usr/bin/env bash
# Installs the tools only the load benchmarks use (the test command needs neither): wrk, the HTTP
# load generator, and nginx, the static file server the portal is compared with. Safe to run
# again: apt is called only when one is missing. The package's own nginx service is not started
# here; bench/static_vs_nginx.py runs its own on a loopback port.
set -euo pipefail

packages=(wrk nginx)

source "$(dirname "${BASH_SOURCE[0]}")/apt-lib.sh"
find_missing "${packages[@]}"

if [ "${#missing[@]}" -gt 0 ]; then
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
