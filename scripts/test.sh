#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tables, component tests
# against loopback fixtures and end-to-end runs of build/orvane (inside private network
# namespaces; skipped without root), and the dashboard in headless Chromium.
# The tests are switched on whatever an earlier configure cached (scripts/run.sh turns
# them off), and a run that finds no test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
if [ -f tests/browser/package.json ]; then
  (cd tests/browser && npm install --no-audit --no-fund --loglevel=error)
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure --no-tests=error -j"$(nproc)" --timeout 600
