#!/usr/bin/env bash
# Resume benchmark (long; not part of the tests): builds a Release tree and
# runs bench/resume.py inside a private network namespace: a file (1 GiB, or
# the size in MiB given) sent whole through the local relay, then cut at
# 60 % and resumed; RUNS (default 1) rounds. See bench/resume.py.
#   bash bench/run-resume.sh [SIZE_MIB [RUNS]]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${ZW_BENCH_IN_NETNS:-}" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF >/dev/null
  cmake --build build/release --target zelk-wormhole zw-rendezvous-server zw-transit-relay
  exec unshare -n env ZW_BENCH_IN_NETNS=1 bash "$0" "$@"
fi
# Only lo, without extra addresses: the sender has no direct hint, so every
# byte goes through the relay, which counts them.
ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/zw-bench-resume.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 bench/resume.py build/release "$work" "${1:-1024}" "${2:-1}"
