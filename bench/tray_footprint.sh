#!/usr/bin/env bash
# What the tray costs beside a headless run: CPU per cycle and memory, side by side in
# one run (bench/tray_footprint.py). Needs the orvane and tray_peer targets built.
#
#   bench/tray_footprint.sh [CYCLES] [changing]     (default 300, steady peers)
#
# Runs inside a private network namespace (loopback peers only) and a private mount
# namespace with a tmpfs over /var/log, where runs as root write their log files.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=private_run.sh
. "$here/private_run.sh"
run_privately "$0" "$@"
build=$(cd "${ORVANE_BUILD:-$root/build}" && pwd)
export ORVANE_BIN="$build/orvane" ORVANE_TRAY_PEER="$build/tests/tray_peer"
for f in "$ORVANE_BIN" "$ORVANE_TRAY_PEER"; do
  [ -x "$f" ] || { echo "missing $f: build the orvane and tray_peer targets first" >&2; exit 2; }
done
exec python3 "$here/tray_footprint.py" "$@"
