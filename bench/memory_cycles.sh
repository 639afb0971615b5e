#!/usr/bin/env bash
# The whole program's own memory over many check cycles, beside a reference build of
# an earlier commit: Private_Dirty and Pss from /proc/PID/smaps_rollup after 1, 100
# and 1,000 cycles, each run starting from a score history already at its
# 10,000-entry cap, so that every cycle also trims and rewrites the full file.
#
#   bench/memory_cycles.sh [BASE_COMMIT]     (BASE_COMMIT defaults to ee77886)
#
# The reference is built from BASE_COMMIT in a temporary git worktree under /tmp
# (target orvane only, same build type as the current build); the current build is
# $ORVANE_BUILD/orvane (default: build/ beside this folder), built beforehand.
#
# The settings allow one cycle per 5 s at the fastest, so the timer would take hours:
# the period is set to an hour and cycles are driven by POST /api/check, back to back,
# one at a time; the start-up cycle counts as the first. Both programs run at once,
# each against its own loopback peers, inside a private network namespace (this
# script re-runs itself there) with a private /var/log, where runs as root log.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=private_run.sh
. "$here/private_run.sh"
run_privately "$0" "$@"

root=$(cd "$here/.." && pwd)
# shellcheck source=reference_build.sh
. "$here/reference_build.sh"
base=${1:-ee77886}
build=$(cd "${ORVANE_BUILD:-$root/build}" && pwd)
current="$build/orvane"
[ -x "$current" ] || { echo "missing $current: build the orvane target first" >&2; exit 2; }
for tool in git cmake curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 77; }
done
base_rev=$(git -C "$root" rev-parse --short --verify "$base^{commit}")
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null)

tmp=$(mktemp -d /tmp/orvane-memory.XXXXXX)
pids=()
# Runs on every exit, failed or not: it must go to the end, whatever already died.
cleanup() {
  set +e
  for f in "$tmp"/*.pid; do [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  remove_reference "$root" "$tmp"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

build_reference "$root" "$base_rev" "$build_type" "$tmp" || exit 1

# A compact history at the cap: one entry every 30 s up to now, scores in the Good band.
python3 - "$tmp/score_history.json" <<'PY'
import datetime, json, sys
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
entries = [{"ts": (now - datetime.timedelta(seconds=30 * i)).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "score": round(60 + (i * 7919 % 2000) / 100, 2), "level": "Good"}
           for i in range(10000, 0, -1)]
with open(sys.argv[1], "w") as f:
    f.write(json.dumps(entries, separators=(",", ":")))
PY

# start_peer KIND NAME: a loopback DNS or HTTP peer from the test fixtures; its port
# goes to $tmp/NAME.port.
start_peer() {
  python3 "$root/tests/support/fixtures.py" "$1" >"$tmp/$2.port" &
  pids+=($!)
  for _ in $(seq 200); do grep -q '^PORT' "$tmp/$2.port" 2>/dev/null && break; sleep 0.05; done
  grep -q '^PORT' "$tmp/$2.port" || { echo "peer $1 did not start" >&2; exit 1; }
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# memory PID: "Private_Dirty Pss" in kB.
memory() {
  awk '/^Private_Dirty:/ { d = $2 } /^Pss:/ { p = $2 } END { print d, p }' "/proc/$1/smaps_rollup"
}

# measure NAME BINARY: runs BINARY to 1,000 cycles and writes "NAME CYCLES DIRTY PSS"
# lines to $tmp/NAME.rows.
measure() {
  local name=$1 bin=$2 home="$tmp/home-$1" port
  mkdir -p "$home/.local/share/orvane"
  cp "$tmp/score_history.json" "$home/.local/share/orvane/"
  port=$(free_port)
  HOME=$home "$bin" -no-gui -addr "127.0.0.1:$port" -interval 1h -ping-target 127.0.0.1 \
    -dns-server "127.0.0.1:$(awk '{print $2}' "$tmp/dns-$name.port")" -dns-domain example.test \
    -probe-url "http://127.0.0.1:$(awk '{print $2}' "$tmp/http-$name.port")/generate_204" \
    >"$tmp/$name.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$tmp/$name.pid"
  for _ in $(seq 600); do grep -qs '\[quality\] ' "$tmp/$name.log" && break; sleep 0.05; done
  grep -qs '\[quality\] ' "$tmp/$name.log" || { echo "$name: no first cycle" >&2; cat "$tmp/$name.log" >&2; return 1; }
  # The loaded entries count: a history that failed to load would make the run meaningless.
  local kept
  for _ in $(seq 200); do
    kept=$(curl -sf "http://127.0.0.1:$port/api/history?hours=1000000" |
      python3 -c 'import json, sys; print(len(json.load(sys.stdin)))' 2>/dev/null) && [ "$kept" = 10000 ] && break
    sleep 0.05
  done
  [ "$kept" = 10000 ] || { echo "$name: history holds ${kept:-nothing}, not 10000 entries" >&2; return 1; }
  local cycles=1 code
  echo "$name 1 $(memory "$pid")" >"$tmp/$name.rows"
  for target in 100 1000; do
    while [ "$cycles" -lt "$target" ]; do
      code=$(curl -s -o /dev/null -w '%{http_code}' -X POST --max-time 60 "http://127.0.0.1:$port/api/check")
      [ "$code" = 200 ] || { echo "$name: POST /api/check answered $code" >&2; return 1; }
      cycles=$((cycles + 1))
    done
    echo "$name $cycles $(memory "$pid")" >>"$tmp/$name.rows"
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

for name in reference current; do
  start_peer dns "dns-$name"
  start_peer http "http-$name"
done
echo "driving 1,000 cycles through each build (POST /api/check, one at a time)..." >&2
measure reference "$reference" &
ref_job=$!
pids+=("$ref_job")
measure current "$current" &
cur_job=$!
pids+=("$cur_job")
status=0
wait "$ref_job" || status=1
wait "$cur_job" || status=1
[ "$status" = 0 ] || exit 1

echo "own memory of the program (smaps_rollup), history at 10,000 entries; reference $base_rev, current $current"
printf '%-18s %7s %17s %10s %14s %10s\n' build cycles "Private_Dirty kB" "Pss kB" "dirty cur/ref" "pss cur/ref"
while read -r _ cycles dirty pss; do
  printf '%-18s %7s %17s %10s\n' "reference $base_rev" "$cycles" "$dirty" "$pss"
  read -r _ c2 d2 p2 <&3
  awk -v c="$c2" -v d="$d2" -v p="$p2" -v rd="$dirty" -v rp="$pss" \
    'BEGIN { printf "%-18s %7s %17s %10s %14.2f %10.2f\n", "current", c, d, p, d / rd, p / rp }'
done <"$tmp/reference.rows" 3<"$tmp/current.rows"
