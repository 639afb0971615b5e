#!/usr/bin/env bash
# Soak: the program at its fastest check interval for a long while under steady load
# (1,000 open event streams, wrk on /api/quality and /api/history, settings PUTs,
# bursts of immediate checks) while its ping, DNS and HTTP peers fail and recover.
# Prints errors, resident memory and open descriptors at the start and the end, and
# whether the history and settings files read back whole at the end.
#
#   bench/soak.sh BINARY [SECONDS] [STREAMS]     (defaults: 600 s, 1000 streams)
#
# Runs inside a private network namespace (loopback only) and a private mount
# namespace with fresh tmpfs over /var/log and /tmp; needs root, wrk and python3.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 BINARY [SECONDS] [STREAMS]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -x "$bin" ] || { echo "not an executable: $1" >&2; exit 2; }
command -v wrk >/dev/null || { echo "missing wrk" >&2; exit 77; }
exec "$here/../tests/support/netns-run" env ORVANE_BIN="$bin" python3 "$here/soak.py" "${2:-600}" "${3:-1000}"
