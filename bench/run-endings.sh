#!/usr/bin/env bash
# How long each side of a failing transfer takes to end: the receiver that
# cannot save, no path between the peers, a failed final rename, a cancel
# while waiting and while streaming, a killed sender, a cut relay, an
# oversized server record, a silent direct hint. Each side's time, exit
# status and last line, and the partial files left.
#
#   bash bench/run-endings.sh [BUILD_DIR [TEST_PEER]]
#
# Without arguments it builds the Release programs into build/release;
# the silent-hint case needs a test peer (built with the tests), e.g.
# build/test/sidecars/zelk-wormhole/e2e/zw-test-peer. Runs inside a private
# network namespace (needs root).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${ZW_BENCH_IN_NETNS:-}" ]; then
  if [ $# -eq 0 ]; then
    bash scripts/install-deps.sh
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF >/dev/null
    cmake --build build/release --target zelk-wormhole zw-rendezvous-server zw-transit-relay
  fi
  exec unshare -n env ZW_BENCH_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
ip addr add 10.99.0.1/32 dev lo
work=$(mktemp -d "${TMPDIR:-/tmp}/zw-endings.XXXXXX")
trap 'chattr -R -i "$work" 2>/dev/null; rm -rf "$work"' EXIT
python3 bench/endings.py "${1:-build/release}" "$work" ${2:+"$2"}
