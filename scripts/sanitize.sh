#!/usr/bin/env bash
# Builds the whole test suite with a sanitizer in a build directory of its own and
# runs it with ctest; any report from the sanitizer fails the test that made it.
#
#   scripts/sanitize.sh asan [CTEST ARGS...]   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan)
#   scripts/sanitize.sh tsan [CTEST ARGS...]   ThreadSanitizer (build-tsan)
#
# ORVANE_SANITIZE_BUILD names another build directory. The fuzz targets' corpora are
# replayed under the same sanitizer, as part of the suite. Packages come from
# scripts/setup.sh, as for scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-}
case "$kind" in
  asan)
    # Without the vptr check: it reads an object's type through a pipe probe, which
    # fails in the tests that use up every descriptor on purpose, and then reports
    # every virtual call there as a bad cast.
    flags="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    # The end-to-end tests preload a small library into the program; the ASan runtime
    # then no longer comes first, which is harmless here.
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    ;;
  tsan)
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
    ;;
  *)
    echo "usage: $0 asan|tsan [CTEST ARGS...]" >&2
    exit 2
    ;;
esac
shift
build=${ORVANE_SANITIZE_BUILD:-build-$kind}

bash scripts/setup.sh
if [ -f tests/browser/package.json ]; then
  (cd tests/browser && npm install --no-audit --no-fund --loglevel=error)
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j"$(nproc)"

cd "$build"
run=()
# ThreadSanitizer maps its shadow memory at fixed places, which the wide address
# randomisation of recent kernels can overlap: run without it.
if [ "$kind" = tsan ] && command -v setarch >/dev/null; then run=(setarch "$(uname -m)" -R); fi
"${run[@]}" ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@"
