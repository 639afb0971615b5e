#!/usr/bin/env bash
# What one client may cost the HTTP interface, for the current build beside a reference
# build of an earlier commit, run the same way at the same time (control_bounds.py says
# what is measured). Runs inside a private network namespace (it re-runs itself there).
#
#   bench/control_bounds.sh [BASE_COMMIT [PART...]]   (default base: main's parent of
#   this work, 0022d19; parts: streams commands puts history)
#
# ORVANE_REFERENCE=path/to/orvane uses that binary as the reference instead of building
# one; the current build is $ORVANE_BUILD/orvane (default: build/ beside this folder).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=private_run.sh
. "$here/private_run.sh"
run_privately "$0" "$@"

root=$(cd "$here/.." && pwd)
# shellcheck source=reference_build.sh
. "$here/reference_build.sh"
base=${1:-0022d19}
shift || true
build=$(cd "${ORVANE_BUILD:-$root/build}" && pwd)
current="$build/orvane"
[ -x "$current" ] || { echo "missing $current: build the orvane target first" >&2; exit 2; }

tmp=$(mktemp -d /tmp/orvane-bounds.XXXXXX)
cleanup() {
  set +e
  remove_reference "$root" "$tmp"
  rm -rf "$tmp"
}
trap cleanup EXIT
if [ -n "${ORVANE_REFERENCE:-}" ]; then
  reference=$ORVANE_REFERENCE
else
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null)
  build_reference "$root" "$(git -C "$root" rev-parse --short --verify "$base^{commit}")" "$build_type" "$tmp" || exit 1
fi
python3 "$here/control_bounds.py" "$current" "$reference" "$@"
