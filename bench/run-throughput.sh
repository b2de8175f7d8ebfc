#!/usr/bin/env bash
# Throughput benchmark (long; not part of the tests): builds a Release tree
# and runs bench/throughput.py inside a private network namespace for a
# 64 MiB and a 1 GiB file (or the sizes in MiB given as arguments).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${ZW_BENCH_IN_NETNS:-}" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF >/dev/null
  cmake --build build/release --target zelk-wormhole zw-rendezvous-server crypto-floor tcp-copy
  exec unshare -n env ZW_BENCH_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
ip addr add 10.99.0.1/32 dev lo
work=$(mktemp -d "${TMPDIR:-/tmp}/zw-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 1024)
python3 bench/throughput.py build/release "$work" "${sizes[@]}"
