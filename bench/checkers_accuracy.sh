#!/usr/bin/env bash
# Accuracy of the three checkers beside the standard tools, against the same loopback
# peer with an injected delay of 0, 5 and 50 ms: iputils ping vs the ping checker
# (echo replies from a raw-socket responder, the kernel's own echo switched off), dig
# vs the DNS checker, curl's time_starttransfer vs the HTTP checker. For each tool and
# delay it prints the median of (reported - injected) over the runs, in microseconds.
#
#   bench/checkers_accuracy.sh BUILD_DIR [RUNS]     (RUNS defaults to 30)
#
# Builds nothing (needs BUILD_DIR/bench/checkers_accuracy), and runs itself inside a
# private network namespace: nothing leaves loopback. dig reports whole milliseconds
# and ping 2 or 3 significant decimals, so their medians carry that resolution.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [RUNS]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
if [ "${ORVANE_IN_NETNS:-}" != 1 ]; then
  exec "$here/../tests/support/netns-run" "$0" "$@"
fi

build=$(cd "$1" && pwd)
runs=${2:-30}
helper="$build/bench/checkers_accuracy"
[ -x "$helper" ] || { echo "missing $helper: build the checkers_accuracy target first" >&2; exit 2; }
for tool in ping dig curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 77; }
done

tmp=$(mktemp -d)
peer=""
cleanup() {
  [ -n "$peer" ] && kill "$peer" 2>/dev/null && wait "$peer" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# start_peer KIND DELAY_MS: starts the helper's peer, sets $peer and $port.
start_peer() {
  "$helper" serve "$1" "$2" >"$tmp/port" &
  peer=$!
  for _ in $(seq 100); do
    [ -s "$tmp/port" ] && break
    sleep 0.05
  done
  port=$(awk '/^PORT/ {print $2}' "$tmp/port")
  [ -n "$port" ] || { echo "peer $1 did not start" >&2; exit 1; }
}

stop_peer() {
  kill "$peer"
  wait "$peer" 2>/dev/null || true
  peer=""
}

# median_offset INJECTED_MS: reads times in microseconds, one a line, prints the
# number of values and the median of (value - injected) in microseconds.
median_offset() {
  sort -n | awk -v inj="$1" '{ v[NR] = $1 - inj * 1000 }
    END {
      if (NR == 0) { print "0 n/a"; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%d %+.1f\n", NR, m
    }'
}

ns_to_us() { awk '{ printf "%.3f\n", $1 / 1000 }'; }

printf '%-8s %-14s %6s %5s %16s\n' check tool delay runs "median-inj (µs)"
row() {  # row CHECK TOOL DELAY "N MEDIAN"
  set -- "$1" "$2" "$3" $4
  printf '%-8s %-14s %4sms %5s %16s\n' "$1" "$2" "$3" "$4" "$5"
}

for delay in 0 5 50; do
  start_peer icmp "$delay"
  peerTool=$(ping -n -q -c 1 -W 2 127.0.0.1 >/dev/null 2>&1; ping -n -c "$runs" -i 0.05 -W 2 127.0.0.1 |
    sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | awk '{ printf "%.3f\n", $1 * 1000 }' | median_offset "$delay")
  ours=$("$helper" run ping 127.0.0.1 "$runs" 2>/dev/null | ns_to_us | median_offset "$delay")
  stop_peer
  row ping "ping" "$delay" "$peerTool"
  row ping "PingChecker" "$delay" "$ours"

  start_peer dns "$delay"
  peerTool=$(for _ in $(seq "$runs"); do
      dig @127.0.0.1 -p "$port" example.test A +tries=1 +time=3 | sed -n 's/^;; Query time: \([0-9]*\) msec/\1/p'
    done | awk '{ print $1 * 1000 }' | median_offset "$delay")
  ours=$("$helper" run dns "127.0.0.1:$port" "$runs" | ns_to_us | median_offset "$delay")
  stop_peer
  row dns "dig" "$delay" "$peerTool"
  row dns "DNSChecker" "$delay" "$ours"

  start_peer http "$delay"
  url="http://127.0.0.1:$port/generate_204"
  urls=()
  for _ in $(seq "$runs"); do urls+=("$url"); done
  # One curl for all runs, so that it reuses its connection as the checker does.
  peerTool=$(curl -s -o /dev/null -w '%{time_starttransfer}\n' "${urls[@]}" |
    awk '{ printf "%.3f\n", $1 * 1e6 }' | median_offset "$delay")
  ours=$("$helper" run http "$url" "$runs" | ns_to_us | median_offset "$delay")
  stop_peer
  row http "curl" "$delay" "$peerTool"
  row http "HTTPChecker" "$delay" "$ours"
done
