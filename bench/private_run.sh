# Sourced by benchmark scripts that run the program as root: re-runs the calling
# script inside a private network namespace (loopback peers only) and a private mount
# namespace with a tmpfs over /var/log, where runs as root write their log files.
#
#   . "$here/private_run.sh"; run_privately "$0" "$@"
#
# Returns only once the script already runs there.
run_privately() {
  local script=$1
  shift
  if [ "${ORVANE_IN_NETNS:-}" != 1 ]; then
    exec "$(dirname "${BASH_SOURCE[0]}")/../tests/support/netns-run" "$script" "$@"
  fi
  if [ "${ORVANE_BENCH_MOUNTS:-}" != 1 ]; then
    exec env ORVANE_BENCH_MOUNTS=1 unshare --mount --propagation private -- \
      sh -c 'mount -t tmpfs tmpfs /var/log && exec "$0" "$@"' "$script" "$@"
  fi
}
