#!/usr/bin/env bash
# Builds a Release kavrod for this machine (installing what is missing) and runs it.
#
# Usage: scripts/demo.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

kavrod="$(scripts/build.sh host | tail -n 1)"

echo "== $kavrod version"
"$kavrod" version
