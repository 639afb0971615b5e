#!/usr/bin/env bash
# Two builds side by side, each with a full score history (10,000 entries), cycles
# driven alternately (each build first in every other round) by POST /api/check on the
# same loopback peers: CPU per cycle and context switches per cycle of each, and B's
# CPU as a ratio of A's. CPU is the sum of the threads' run time in nanoseconds
# (/proc/PID/task/*/schedstat), finer than the 10 ms ticks of /proc/PID/stat; threads
# are not started or ended between cycles.
#
#   bench/cycle_ab.sh BUILD_A BUILD_B      (each a build folder holding orvane)
#   env: CYCLES (200)
#
# Run it twice with the builds swapped: the machine's state moves between runs by
# more than the changes this is meant to see.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=private_run.sh
. "$here/private_run.sh"
run_privately "$0" "$@"

[ $# = 2 ] || { echo "usage: $0 BUILD_A BUILD_B" >&2; exit 2; }
bin_a=$(cd "$1" && pwd)/orvane
bin_b=$(cd "$2" && pwd)/orvane
for b in "$bin_a" "$bin_b"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 2; }; done
for tool in curl python3; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 77; }; done
cycles=${CYCLES:-200}
bin=$bin_a

tmp=$(mktemp -d /tmp/orvane-cycle-ab.XXXXXX)

# shellcheck source=cycle_peers.sh
. "$here/cycle_peers.sh"

cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { print s }'; }
switches() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt/ { v += $2 } /^nonvoluntary_ctxt/ { n += $2 } END { print v, n }'; }

start_orvane a "$tmp/score_history.json" "$bin_a"
start_orvane b "$tmp/score_history.json" "$bin_b"
read -r a_pid a_port <"$tmp/a.id"
read -r b_pid b_port <"$tmp/b.id"
echo "warming up..." >&2
for _ in $(seq 10); do check "$a_port"; check "$b_port"; done

threads() { ls /proc/"$1"/task | wc -l; }
a_threads=$(threads "$a_pid"); b_threads=$(threads "$b_pid")
a0=$(cpu_ns "$a_pid"); b0=$(cpu_ns "$b_pid")
read -r av0 an0 <<<"$(switches "$a_pid")"; read -r bv0 bn0 <<<"$(switches "$b_pid")"
echo "$cycles cycles each, alternately..." >&2
# Each build runs first in every other round: the one that runs second read about 4%
# cheaper when the order was fixed.
for i in $(seq "$cycles"); do
  if [ $((i % 2)) = 0 ]; then check "$a_port"; check "$b_port"; else check "$b_port"; check "$a_port"; fi
done
a1=$(cpu_ns "$a_pid"); b1=$(cpu_ns "$b_pid")
read -r av1 an1 <<<"$(switches "$a_pid")"; read -r bv1 bn1 <<<"$(switches "$b_pid")"
[ "$(threads "$a_pid")" = "$a_threads" ] && [ "$(threads "$b_pid")" = "$b_threads" ] ||
  echo "note: a thread started or ended during the run; its time may be missing" >&2

awk -v n="$cycles" -v a=$((a1 - a0)) -v b=$((b1 - b0)) -v av=$((av1 - av0)) -v an=$((an1 - an0)) \
  -v bv=$((bv1 - bv0)) -v bn=$((bn1 - bn0)) -v A="$1" -v B="$2" 'BEGIN {
  printf "A %s: %.3f ms CPU per cycle, %.2f voluntary and %.2f involuntary switches\n", A, a / n / 1e6, av / n, an / n
  printf "B %s: %.3f ms CPU per cycle, %.2f voluntary and %.2f involuntary switches\n", B, b / n / 1e6, bv / n, bn / n
  printf "B/A CPU per cycle: %.3f\n", b / a
}'
