#!/usr/bin/env bash
# Folder transfer benchmark (long; not part of the tests): builds a Release
# tree and runs bench/folders.py inside a private network namespace: a
# folder of many small files and a folder of one large file, each against
# one file of the same total size. Arguments: the number of small files,
# their size in KiB, the large file's size in MiB (default 10000 10 1024).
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
python3 bench/folders.py build/release "$work" "${1:-10000}" "${2:-10}" "${3:-1024}"
