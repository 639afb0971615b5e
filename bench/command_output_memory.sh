#!/usr/bin/env bash
# The whole program's resident memory while an on-poor command writes without end
# (`yes`, its output going to /dev/null through the program's own standard output),
# beside a reference build of an earlier commit run the same way at the same time:
# VmRSS of each every second for SECONDS seconds, then the ratio of the last figures.
#
#   bench/command_output_memory.sh [BASE_COMMIT [SECONDS]]   (defaults: 8a6e933, 10)
#
# The reference is built from BASE_COMMIT in a temporary git worktree under /tmp
# (target orvane only, same build type as the current build); the current build is
# $ORVANE_BUILD/orvane (default: build/ beside this folder), built beforehand. Both
# programs run inside a private network namespace (this script re-runs itself there)
# with a private /var/log, aim at closed loopback ports and weigh only DNS and TTFB,
# so the first cycle is Poor and starts the command at once.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=private_run.sh
. "$here/private_run.sh"
run_privately "$0" "$@"

root=$(cd "$here/.." && pwd)
# shellcheck source=reference_build.sh
. "$here/reference_build.sh"
base=${1:-8a6e933}
seconds=${2:-10}
build=$(cd "${ORVANE_BUILD:-$root/build}" && pwd)
current="$build/orvane"
[ -x "$current" ] || { echo "missing $current: build the orvane target first" >&2; exit 2; }
base_rev=$(git -C "$root" rev-parse --short --verify "$base^{commit}")
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null)

tmp=$(mktemp -d /tmp/orvane-cmdmem.XXXXXX)
groups=()
# Runs on every exit: the programs and the commands they started go with their groups.
cleanup() {
  set +e
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null; done
  wait 2>/dev/null
  remove_reference "$root" "$tmp"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

build_reference "$root" "$base_rev" "$build_type" "$tmp" || exit 1

# start NAME BINARY PORT: the program in a process group of its own; the group id goes
# to $NAME_pid.
start() {
  local home="$tmp/$1"
  mkdir -p "$home/.config/orvane"
  printf '[weights]\nlatency = 0\njitter = 0\npacket_loss = 0\ndns = 1\nttfb = 1\n' >"$home/.config/orvane/config.toml"
  HOME="$home" setsid "$2" -no-gui -addr "127.0.0.1:$3" -interval 1h -ping-target 127.0.0.1 \
    -dns-server 127.0.0.1:9 -dns-domain example.test -probe-url http://127.0.0.1:9/ \
    -on-poor yes >/dev/null 2>&1 &
  groups+=($!)
  printf -v "${1}_pid" %s "$!"
}
rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status" 2>/dev/null || echo 0; }

start current "$current" 19871
start reference "$reference" 19872
printf '%8s %16s %16s\n' seconds "current KiB" "reference KiB"
for ((t = 1; t <= seconds; t++)); do
  sleep 1
  cur=$(rss "$current_pid")
  ref=$(rss "$reference_pid")
  printf '%8d %16s %16s\n' "$t" "$cur" "$ref"
done
awk -v c="$cur" -v r="$ref" 'BEGIN { if (c > 0) printf "reference / current after the last second: %.1f\n", r / c }'
