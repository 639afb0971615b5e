#!/usr/bin/env bash
# Requests per second of "/api/quality" with wrk (keep-alive, -t2 -c64), beside nginx
# serving the same JSON bytes as a static file, both on loopback in a private network
# namespace. Prints both rates and our share of nginx's.
#
#   bench/api_wrk.sh BUILD_DIR [SECONDS]     (SECONDS defaults to 10)
#
# nginx runs one worker, as our server runs one event loop; NGINX_WORKERS=auto gives
# it one per core.
#
# Builds nothing (needs BUILD_DIR/bench/api_serve). The two servers run one after the
# other, twice each, so that a busy machine weighs on both alike.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SECONDS]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
if [ "${ORVANE_IN_NETNS:-}" != 1 ]; then
  exec "$here/../tests/support/netns-run" "$0" "$@"
fi

build=$(cd "$1" && pwd)
seconds=${2:-10}
serve="$build/bench/api_serve"
[ -x "$serve" ] || { echo "missing $serve: build the api_serve target first" >&2; exit 2; }
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 77; }
done

tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx's worker may run as another user
ours=""
theirs=""
cleanup() {
  [ -n "$ours" ] && kill "$ours" 2>/dev/null
  [ -n "$theirs" ] && kill "$theirs" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Ours: stdin held open by a FIFO until the end.
mkfifo "$tmp/hold"
"$serve" 127.0.0.1:0 <"$tmp/hold" >"$tmp/port" 2>"$tmp/serve.log" &
ours=$!
exec 3>"$tmp/hold"
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port=$(head -n1 "$tmp/port")
[ -n "$port" ] || { echo "api_serve did not start" >&2; cat "$tmp/serve.log" >&2; exit 1; }

mkdir -p "$tmp/root/api"
curl -sf "http://127.0.0.1:$port/api/quality" -o "$tmp/root/api/quality"
bytes=$(wc -c <"$tmp/root/api/quality")

nginx_port=$((port == 18080 ? 18081 : 18080))
cat >"$tmp/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-1};
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/root;
    location = /api/quality { default_type application/json; add_header Access-Control-Allow-Origin *; }
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
theirs=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/api/quality" -o /dev/null && break; sleep 0.05; done
cmp -s "$tmp/root/api/quality" <(curl -sf "http://127.0.0.1:$nginx_port/api/quality") ||
  { echo "nginx does not serve the same bytes" >&2; exit 1; }

rate() {
  wrk -t2 -c64 -d"${seconds}s" --latency "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
echo "/api/quality: $bytes bytes of JSON, wrk -t2 -c64 -d${seconds}s, twice each, nginx workers: ${NGINX_WORKERS:-1}"
ours_total=0
theirs_total=0
for round in 1 2; do
  o=$(rate "http://127.0.0.1:$port/api/quality")
  t=$(rate "http://127.0.0.1:$nginx_port/api/quality")
  printf "round %d: orvane %10.0f req/s   nginx %10.0f req/s\n" "$round" "$o" "$t"
  ours_total=$(awk -v a="$ours_total" -v b="$o" 'BEGIN { print a + b }')
  theirs_total=$(awk -v a="$theirs_total" -v b="$t" 'BEGIN { print a + b }')
done
awk -v o="$ours_total" -v t="$theirs_total" \
  'BEGIN { printf "orvane / nginx: %.2f (goal: at least 0.50)\n", o / t }'
