#!/usr/bin/env bash
# Installs what is missing, builds, and runs Orvane. Extra arguments go to the program,
# e.g. scripts/run.sh -no-gui -addr 127.0.0.1:9876. Without a display it runs headless.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target orvane
exec ./build/orvane "$@"
