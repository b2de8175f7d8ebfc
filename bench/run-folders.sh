#!/usr/bin/env bash
# Folder transfer benchmark (long; not part of the tests): builds a Release
# tree and runs bench/folders.py inside a private network namespace:
# sidecar to sidecar over the local rendezvous server on loopback, a folder
# received with recv --extract against one file of the same total size,
# in alternating pairs. Arguments: the number of pairs per case (default
# 5), the large folder's files and its size in MiB (default 64 1024), the
# number of small files and their size in KiB (default 10000 10), and
# optionally an older tree's Release build folder whose receiver is timed
# too (the figure before a change).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${ZW_BENCH_IN_NETNS:-}" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF >/dev/null
  cmake --build build/release --target zelk-wormhole zw-rendezvous-server
  exec unshare -n env ZW_BENCH_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
ip addr add 10.99.0.1/32 dev lo
work=$(mktemp -d "${TMPDIR:-/tmp}/zw-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 bench/folders.py build/release "$work" "${1:-5}" "${2:-64}" "${3:-1024}" "${4:-10000}" "${5:-10}" ${6:+"$6"}
