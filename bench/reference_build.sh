# Sourced by benchmark scripts that compare the current build with an earlier commit.
#
# build_reference ROOT BASE_REV BUILD_TYPE TMP: builds the orvane target of BASE_REV in
# a temporary git worktree at TMP/reference (log in TMP/cmake.log) and sets $reference
# to the binary. remove_reference ROOT TMP removes the worktree again; call it from the
# script's exit trap.

build_reference() {
  local root=$1 rev=$2 type=$3 tmp=$4
  local worktree="$tmp/reference"
  echo "building the reference ($rev) in a temporary worktree..." >&2
  git -C "$root" worktree add --detach "$worktree" "$rev" >/dev/null 2>&1
  cmake -S "$worktree" -B "$worktree/build" -DCMAKE_BUILD_TYPE="${type:-Release}" \
    -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF >"$tmp/cmake.log" 2>&1 ||
    { cat "$tmp/cmake.log" >&2; return 1; }
  cmake --build "$worktree/build" -j2 --target orvane >>"$tmp/cmake.log" 2>&1 ||
    { tail -n 40 "$tmp/cmake.log" >&2; return 1; }
  reference="$worktree/build/orvane"
}

remove_reference() {
  local root=$1 tmp=$2
  [ -d "$tmp/reference" ] && git -C "$root" worktree remove --force "$tmp/reference" 2>/dev/null
  git -C "$root" worktree prune 2>/dev/null
}
