#!/usr/bin/env bash
# End-to-end tests of the example hosts (examples/python-host, examples/node-host)
# against the sidecar and the local servers of a build folder:
#
#   bash scripts/test-examples.sh [BUILD]      # default build/test
#
# Both hosts' tests run inside a private network namespace made here
# (`unshare -n`, lo up, the test address 10.99.0.1 on lo), so the sidecars
# can only reach each other and the servers on 127.0.0.1. The servers are
# started once for both suites and stopped by process id.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build/test}" && pwd)

if [ -z "${ZW_EXAMPLES_IN_NETNS:-}" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo -n"; fi
  if ! $SUDO unshare -n true 2>/dev/null; then
    echo "example hosts: skipped, cannot create a private network namespace (unshare -n needs root)"
    exit 0
  fi
  exec $SUDO unshare -n env ZW_EXAMPLES_IN_NETNS=1 bash "$0" "$build"
fi

ip link set lo up
ip addr add 10.99.0.1/32 dev lo

work=$(mktemp -d)
source scripts/local-servers.sh
cleanup() {
  zw_stop_servers
  rm -rf "$work"
}
trap cleanup EXIT

zw_start_server "$work/rendezvous.out" "$build/devserver/rendezvous/zw-rendezvous-server" --port 0
zw_start_server "$work/relay.out" "$build/devserver/relay/zw-transit-relay" --port 0
export ZW_SIDECAR="$build/sidecars/zelk-wormhole/zelk-wormhole"
ZW_RENDEZVOUS=$(head -n1 "$work/rendezvous.out")
ZW_TRANSIT=$(head -n1 "$work/relay.out")
export ZW_RENDEZVOUS ZW_TRANSIT

status=0
start=$(date +%s%N)
(cd "$root/examples/python-host" && PYTHONDONTWRITEBYTECODE=1 python3 -m unittest -v test_host) || status=1
echo "python host tests: $(( ($(date +%s%N) - start) / 1000000 )) ms"

start=$(date +%s%N)
(cd "$root/examples/node-host" && node --test --test-reporter=spec test/host.test.js) || status=1
echo "node host tests: $(( ($(date +%s%N) - start) / 1000000 )) ms"
exit $status
