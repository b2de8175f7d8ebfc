#!/usr/bin/env bash
# End-to-end tests in the network lab: sidecar to sidecar across the lab's
# sites, each checking what a user sees (lab_tests.py lists the cases).
# Brings a lab up with its servers, runs the cases, takes the lab down.
#
#   bash testing/netlab/lab-tests.sh [--short] [--build DIR] [CASE...]
#
# --short: the cross-site transfer with --relay-after and the peer that
# vanishes (what scripts/test.sh runs). DIR holds the sidecar, the local
# servers and zw-wan-link (default build/release; missing targets are built
# there, a missing build folder is configured as Release). Needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/release
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --short) args+=(--short); shift ;;
    -*) echo "usage: lab-tests.sh [--short] [--build DIR] [CASE...]" >&2; exit 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
targets=(zelk-wormhole zw-rendezvous-server zw-transit-relay zw-wan-link)
if [ ! -x "$build/sidecars/zelk-wormhole/zelk-wormhole" ] || [ ! -x "$build/testing/netlab/zw-wan-link" ] ||
  [ ! -x "$build/devserver/relay/zw-transit-relay" ] || [ ! -x "$build/devserver/rendezvous/zw-rendezvous-server" ]; then
  bash scripts/install-deps.sh
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF >/dev/null
  nice ninja -C "$build" "${targets[@]}" >/dev/null
fi
sidecar=$(cd "$build" && pwd)/sidecars/zelk-wormhole/zelk-wormhole

# shellcheck source=testing/netlab/lab.sh
source testing/netlab/lab.sh
trap netlab_down EXIT
trap 'exit 130' INT TERM
py=/usr/bin/python3  # Debian's: a version manager's shim can take seconds to start
[ -x $py ] || py=python3

start=$(date +%s%N)
netlab_up --build "$build"
echo "lab $ZW_NETLAB_ID up in $((($(date +%s%N) - start) / 1000000)) ms"
status=0
$py testing/netlab/lab_tests.py "$sidecar" "${args[@]}" || status=1
if [ $status != 0 ]; then
  echo "lab tests: FAILED (event lines: $ZW_NETLAB_DIR/lab-tests.log, kept in /tmp/zw-lab-tests.log)" >&2
  cp "$ZW_NETLAB_DIR/lab-tests.log" /tmp/zw-lab-tests.log 2>/dev/null || true
fi
exit $status
