#!/usr/bin/env bash
# Text transfer latency benchmark: builds a Release tree and runs
# bench/text_latency.py (30 runs unless a number is given).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF >/dev/null
cmake --build build/release --target zelk-wormhole zw-rendezvous-server ws-welcome
python3 bench/text_latency.py build/release "${1:-30}"
