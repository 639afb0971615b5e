#!/usr/bin/env bash
# What a full score history costs the whole program, in one run of one binary, as
# ratios against references measured side by side:
#   1. CPU per cycle with 10,000 entries  /  CPU per cycle with an empty history
#   2. CPU per cycle  /  blackbox_exporter's CPU per round of the same three probes
#      (ICMP echo, DNS over UDP, HTTP GET) against the same loopback peers
#   3. bytes written per cycle at 10,000 entries, over CYCLES cycles (/proc/PID/io)
#   4. GET /api/history?hours=72  /  nginx serving the same bytes as a static file
#   5. own memory (Private_Dirty, Pss from smaps_rollup) after 100 and CYCLES cycles
#      at a full history
#   6. threads of the program at rest and at most while cycles run (/proc/PID/task,
#      sampled every 5 ms over THREAD_CYCLES cycles)
#
#   bench/history_cycles.sh [BUILD_DIR]      (default: build/ beside this folder)
#   env: CYCLES (2000), CPU_CYCLES (400), WRK_SECONDS (5), THREAD_CYCLES (20),
#        GATEWAY (127.0.0.1; "none" leaves the gateway's echoes out, as before they came)
#
# Cycles are driven by POST /api/check, one at a time (the timer is set to an hour).
# Each cycle also sends its gateway echoes, to 127.0.0.1 (the namespace has no route),
# unless GATEWAY=none.
# Everything runs inside a private network namespace with a private /var/log (this
# script re-runs itself there); the data directories are on the disk under /tmp, so
# that write_bytes counts what reaches storage. blackbox_exporter comes from Debian's
# prometheus-blackbox-exporter, installed here first when missing (needs root).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
if [ "${ORVANE_IN_NETNS:-}" != 1 ]; then
  if ! command -v prometheus-blackbox-exporter >/dev/null; then
    [ "$(id -u)" = 0 ] || { echo "prometheus-blackbox-exporter is missing; install it (root)" >&2; exit 77; }
    echo "installing prometheus-blackbox-exporter..." >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends prometheus-blackbox-exporter >/dev/null
  fi
fi
# shellcheck source=private_run.sh
. "$here/private_run.sh"
run_privately "$0" "$@"

build=$(cd "${1:-$root/build}" && pwd)
bin="$build/orvane"
[ -x "$bin" ] || { echo "missing $bin: build the orvane target first" >&2; exit 2; }
for tool in curl python3 wrk nginx prometheus-blackbox-exporter; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 77; }
done
cycles=${CYCLES:-2000}
cpu_cycles=${CPU_CYCLES:-400}
wrk_seconds=${WRK_SECONDS:-5}
thread_cycles=${THREAD_CYCLES:-20}
tick=$(getconf CLK_TCK)

tmp=$(mktemp -d /tmp/orvane-history-cycles.XXXXXX)
chmod 755 "$tmp"  # nginx's worker may run as another user
# shellcheck source=cycle_peers.sh
. "$here/cycle_peers.sh"
# The program as cycle_peers.sh starts it, with the gateway check on loopback: the
# wrapper execs it, so the pid measured is the program's own.
gateway=${GATEWAY:-127.0.0.1}
printf '#!/bin/sh\nexec %q -gateway %q "$@"\n' "$bin" "$gateway" >"$tmp/orvane-with-gateway"
chmod 755 "$tmp/orvane-with-gateway"
bin="$tmp/orvane-with-gateway"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
memory() { awk '/^Private_Dirty:/ { d = $2 } /^Pss:/ { p = $2 } END { print d, p }' "/proc/$1/smaps_rollup"; }
written() { awk '/^write_bytes:/ { print $2 }' "/proc/$1/io"; }
written_calls() { awk '/^wchar:/ { print $2 }' "/proc/$1/io"; }

start_orvane full "$tmp/score_history.json"
start_orvane empty
read -r full_pid full_port <"$tmp/full.id"
read -r empty_pid empty_port <"$tmp/empty.id"
kept=$(curl -sf "http://127.0.0.1:$full_port/api/history?hours=1000000" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
[ "$kept" = 10000 ] || { echo "the full history holds $kept entries, not 10000" >&2; exit 1; }

bb_port=$(free_port)
cat >"$tmp/blackbox.yml" <<YML
modules:
  icmp:
    prober: icmp
    timeout: 5s
    icmp:
      preferred_ip_protocol: ip4
  dns:
    prober: dns
    timeout: 5s
    dns:
      transport_protocol: udp
      preferred_ip_protocol: ip4
      query_name: example.test
      query_type: A
  http:
    prober: http
    timeout: 5s
    http:
      preferred_ip_protocol: ip4
      valid_status_codes: [204]
YML
prometheus-blackbox-exporter --config.file="$tmp/blackbox.yml" --web.listen-address="127.0.0.1:$bb_port" \
  >"$tmp/blackbox.log" 2>&1 &
bb_pid=$!
pids+=("$bb_pid")
probe() {  # MODULE TARGET
  curl -sf "http://127.0.0.1:$bb_port/probe?module=$1&target=$2" | grep -q '^probe_success 1' ||
    { echo "blackbox $1 probe of $2 failed" >&2; exit 1; }
}
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$bb_port/metrics" -o /dev/null && break; sleep 0.05; done
round() {
  probe icmp 127.0.0.1
  probe dns "127.0.0.1:$dns_port"
  probe http "$url"
}

echo "warming up..." >&2
for _ in $(seq 20); do check "$full_port"; check "$empty_port"; round; done
done_cycles=21

# 1 and 2: the three programs in turn, cycle by cycle, so they share the machine's state.
echo "CPU: $cpu_cycles cycles of each orvane, $cpu_cycles blackbox rounds, interleaved..." >&2
f0=$(cpu_ticks "$full_pid"); e0=$(cpu_ticks "$empty_pid"); b0=$(cpu_ticks "$bb_pid")
mem100=""
for i in $(seq "$cpu_cycles"); do
  check "$full_port"
  done_cycles=$((done_cycles + 1))
  [ "$done_cycles" = 100 ] && mem100=$(memory "$full_pid")
  check "$empty_port"
  round
done
f1=$(cpu_ticks "$full_pid"); e1=$(cpu_ticks "$empty_pid"); b1=$(cpu_ticks "$bb_pid")

# 3 and 5: the full history on to CYCLES cycles.
echo "bytes and memory: the full history on to $cycles cycles..." >&2
[ -n "$mem100" ] || { while [ "$done_cycles" -lt 100 ]; do check "$full_port"; done_cycles=$((done_cycles + 1)); done; mem100=$(memory "$full_pid"); }
w0=$(written "$full_pid"); c0=$(written_calls "$full_pid"); n0=$done_cycles
while [ "$done_cycles" -lt "$cycles" ]; do check "$full_port"; done_cycles=$((done_cycles + 1)); done
w1=$(written "$full_pid"); c1=$(written_calls "$full_pid"); n1=$done_cycles
mem_end=$(memory "$full_pid")

# 4: the history route beside nginx serving its bytes.
mkdir -p "$tmp/www/api"
curl -sf "http://127.0.0.1:$full_port/api/history?hours=72" -o "$tmp/www/api/history"
bytes=$(wc -c <"$tmp/www/api/history")
nginx_port=$(free_port)
cat >"$tmp/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    location = /api/history { default_type application/json; add_header Access-Control-Allow-Origin *; }
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/api/history" -o /dev/null && break; sleep 0.05; done
cmp -s "$tmp/www/api/history" <(curl -sf "http://127.0.0.1:$nginx_port/api/history") ||
  { echo "nginx does not serve the same bytes" >&2; exit 1; }
rate() { wrk -t1 -c1 -d"${wrk_seconds}s" "$1" | awk '/^Requests\/sec:/ { print $2 }'; }
ours_rate=0
nginx_rate=0
for _ in 1 2; do
  ours_rate=$(awk -v a="$ours_rate" -v b="$(rate "http://127.0.0.1:$full_port/api/history?hours=72")" 'BEGIN { print a + b }')
  nginx_rate=$(awk -v a="$nginx_rate" -v b="$(rate "http://127.0.0.1:$nginx_port/api/history")" 'BEGIN { print a + b }')
done

# 6: threads, sampled while cycles run one after another.
threads() { ls "/proc/$1/task" | wc -l; }
rest_threads=$(threads "$full_pid")
( while :; do threads "$full_pid"; sleep 0.005; done ) >"$tmp/threads" &
sampler=$!
pids+=("$sampler")
for _ in $(seq "$thread_cycles"); do check "$full_port"; done
kill "$sampler"
wait "$sampler" 2>/dev/null || true
cycle_threads=$(sort -n "$tmp/threads" | tail -n 1)
# The target and the gateway each log a line per cycle.
echo_runs=$(grep -c '\[ping\] 127.0.0.1:' "$tmp/full.log" || true)
checks=$(grep -c '\[scheduler\] check complete' "$tmp/full.log" || true)
[ "$gateway" = none ] || [ "$echo_runs" -ge $((2 * checks)) ] || { echo "$echo_runs echo runs in $checks cycles: the gateway was not probed" >&2; exit 1; }

gateway_label="its gateway echoes included"
[ "$gateway" = none ] && gateway_label="no gateway echoes"
read -r d100 p100 <<<"$mem100"
read -r dend pend <<<"$mem_end"
awk -v tick="$tick" -v n="$cpu_cycles" -v f="$((f1 - f0))" -v e="$((e1 - e0))" -v b="$((b1 - b0))" \
  -v w="$((w1 - w0))" -v c="$((c1 - c0))" -v cyc="$((n1 - n0))" -v bytes="$bytes" \
  -v ours="$ours_rate" -v ng="$nginx_rate" -v d100="$d100" -v p100="$p100" -v dend="$dend" -v pend="$pend" \
  -v total="$n1" -v gw="$gateway_label" -v wrk="$wrk_seconds" -v rest="$rest_threads" -v busy="$cycle_threads" -v tc="$thread_cycles" 'BEGIN {
  ms = 1000 / tick
  fc = f * ms / n; ec = e * ms / n; bc = b * ms / n
  printf "score history at 10,000 entries, %d cycles driven one at a time\n", total
  printf "1. CPU per cycle: full %.2f ms, empty %.2f ms: full/empty %.2f (goal: at most 1.2)\n", fc, ec, fc / ec
  printf "2. blackbox_exporter %.2f ms per round of 3 probes: orvane (%s) /blackbox %.2f (goal: at most 0.3)\n", bc, gw, fc / bc
  if (cyc > 0) {
    printf "3. written per cycle over %d cycles: %.0f bytes to storage (write_bytes), %.0f bytes in all write calls of the process (wchar) (goal: at most 4096)\n", cyc, w / cyc, c / cyc
  } else {
    printf "3. written per cycle: not measured, no cycles were left after the CPU rounds (raise CYCLES above %d)\n", total
  }
  printf "4. GET /api/history?hours=72 (%d bytes), wrk -t1 -c1 %ds twice: orvane %.0f req/s, nginx %.0f req/s: time orvane/nginx %.2f (goal: at most 2)\n", bytes, wrk, ours / 2, ng / 2, ng / ours
  printf "5. own memory after 100 / %d cycles: Private_Dirty %d / %d kB (%+.2f%%), Pss %d / %d kB (%+.2f%%) (goal: growth under 1%%, dirty under 3072 kB)\n", total, d100, dend, (dend - d100) * 100 / d100, p100, pend, (pend - p100) * 100 / p100
  printf "6. threads: %d at rest, at most %d while %d cycles ran\n", rest, busy, tc
}'
