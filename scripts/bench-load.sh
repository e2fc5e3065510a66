#!/usr/bin/env bash
# Runs the portal's load benchmarks against one Release build, each printing its figures:
# static file throughput against nginx, status latency with 200 phones, and status latency under
# a slow-header flood. Arguments go to every script (e.g. --binary build/release/kavrod).
#
# Like scripts/bench.sh this is never part of scripts/test.sh: the figures depend on the machine
# and on whatever else runs on it (each script prints the load average next to its figures).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

for script in static_vs_nginx status_p99 slowloris; do
  python3 "$root/bench/$script.py" "$@"
done
