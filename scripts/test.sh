#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tables, component tests
# against loopback fixtures and end-to-end runs of build/orvane (inside private network
# namespaces), and the dashboard in headless Chromium.
# The tests are switched on whatever an earlier configure cached (scripts/run.sh turns
# them off), and a run that finds no test fails.
#
# Run as root (as CI runs it), every test must run: ORVANE_TESTS_REQUIRE=all turns a
# test that would skip (a missing tool, no namespace) into a failure that names what is
# missing. Run as another user, tests that need root are reported as skipped. Set
# ORVANE_TESTS_REQUIRE yourself (empty to allow skips) to choose otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then
  export ORVANE_TESTS_REQUIRE="${ORVANE_TESTS_REQUIRE-all}"
fi
bash scripts/setup.sh test
if [ -f tests/browser/package.json ]; then
  (cd tests/browser && npm install --no-audit --no-fund --loglevel=error)
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure --no-tests=error -j"$(nproc)" --timeout 600
