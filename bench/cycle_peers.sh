# Sourced by the benchmarks that drive check cycles: loopback DNS and HTTP peers, a
# score history of 10,000 entries in $tmp/score_history.json, and helpers to start the
# program against them and to run one cycle. Needs $root, $tmp (removed on exit, with
# every process started here and in pids) and $bin, and runs inside the private
# namespace that private_run.sh makes.

pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
start_peer() {  # KIND NAME: the port goes to $tmp/NAME.port
  python3 "$root/tests/support/fixtures.py" "$1" >"$tmp/$2.out" &
  pids+=($!)
  for _ in $(seq 200); do grep -q '^PORT' "$tmp/$2.out" 2>/dev/null && break; sleep 0.05; done
  grep -q '^PORT' "$tmp/$2.out" || { echo "peer $1 did not start" >&2; exit 1; }
  awk '{ print $2 }' "$tmp/$2.out" >"$tmp/$2.port"
}
start_peer dns dns
start_peer http http
dns_port=$(cat "$tmp/dns.port")
http_port=$(cat "$tmp/http.port")
url="http://127.0.0.1:$http_port/generate_204"

# 10,000 entries, one every 30 s up to now, each as the program writes them.
python3 - "$tmp/score_history.json" <<'PY'
import datetime, json, sys
now = datetime.datetime.now().astimezone()
levels = ["Excellent", "Good", "Fair", "Poor"]
out = []
for i in range(10000, 0, -1):
    t = now - datetime.timedelta(seconds=30 * i, microseconds=(i * 7919) % 1000000)
    ts = t.isoformat(timespec="microseconds")
    out.append('{"ts":%s,"score":%s,"level":"%s"}' % (json.dumps(ts), round(40 + (i * 7919 % 6000) / 100, 2), levels[i % 4]))
open(sys.argv[1], "w").write("[" + ",".join(out) + "]")
PY

start_orvane() {  # NAME [HISTORY_FILE] [BINARY]: "pid port" go to $tmp/NAME.id
  local name=$1 home="$tmp/home-$1" port
  mkdir -p "$home/.local/share/orvane"
  [ -n "${2:-}" ] && cp "$2" "$home/.local/share/orvane/score_history.json"
  port=$(free_port)
  HOME=$home "${3:-$bin}" -no-gui -addr "127.0.0.1:$port" -interval 1h -ping-target 127.0.0.1 \
    -dns-server "127.0.0.1:$dns_port" -dns-domain example.test -probe-url "$url" >"$tmp/$name.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 600); do grep -qs '\[quality\] ' "$tmp/$name.log" && break; sleep 0.05; done
  grep -qs '\[quality\] ' "$tmp/$name.log" || { echo "$name: no first cycle" >&2; cat "$tmp/$name.log" >&2; exit 1; }
  echo "$pid $port" >"$tmp/$name.id"
}
check() {  # PORT
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -X POST --max-time 60 "http://127.0.0.1:$1/api/check")
  [ "$code" = 200 ] || { echo "POST /api/check on $1 answered $code" >&2; exit 1; }
}

