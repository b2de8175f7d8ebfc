#!/usr/bin/env bash
# The network lab's accuracy check: brings a lab up (without the servers)
# and measures across site A's WAN link, from host a1 to the public
# namespace, against the link's settings (20 ms one way, 50 Mbit/s):
#   - ping: the round trip is twice the one-way delay;
#   - TCP connect: one round trip;
#   - a plain TCP copy reaches at least 0.9 of the rate (payload bits);
#   - an outage stops every packet, and traffic resumes once it is off;
#   - loss set on one direction is what a ping run loses.
# The checks are in check_lab.py. Prints each figure with the machine's
# load beside it, and exits 1 if any check failed.
#
#   bash testing/netlab/check-lab.sh [--short] [--build DIR]
#
# --short (about 10 s on a quiet machine, 14 s on a busy one): an 8 MiB
# copy judged by the rate over its second half (a short copy spends a
# larger share in TCP's slow start; its whole goodput is printed too), fewer
# pings. Without it (about 15 s, 27 s): a 24 MiB copy judged by its whole
# goodput. DIR holds zw-wan-link (default
# build/release; the target is built there when missing). Needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."
short=0
build=build/release
while [ $# -gt 0 ]; do
  case $1 in
    --short) short=1; shift ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: check-lab.sh [--short] [--build DIR]" >&2; exit 2 ;;
  esac
done
if [ ! -x "$build/testing/netlab/zw-wan-link" ]; then
  bash scripts/install-deps.sh
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF >/dev/null
  nice ninja -C "$build" zw-wan-link >/dev/null
fi

# shellcheck source=testing/netlab/lab.sh
source testing/netlab/lab.sh
# Debian's own Python: a version manager's shim on the PATH can take
# seconds to start on a busy machine.
py=/usr/bin/python3
[ -x $py ] || py=python3
sink_pid=
cleanup() {
  [ -z "$sink_pid" ] || kill "$sink_pid" 2>/dev/null || true
  netlab_down
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start=$(date +%s%N)
netlab_up --build "$build" --no-servers
echo "lab $ZW_NETLAB_ID up in $((($(date +%s%N) - start) / 1000000)) ms"
nsenter --net="/var/run/netns/$ZW_NETLAB_NS_PUB" $py testing/netlab/probe.py sink 5001 >"$ZW_NETLAB_DIR/sink.out" 2>&1 &
sink_pid=$!
for _ in $(seq 200); do
  grep -q listening "$ZW_NETLAB_DIR/sink.out" && break
  sleep 0.05
done
status=0
short_flag=()
[ $short = 1 ] && short_flag=(--short)
netlab_exec a1 $py testing/netlab/check_lab.py "${short_flag[@]}" "$ZW_NETLAB_PUBLIC" 5001 \
  "$ZW_NETLAB_DIR/link-a.ctl" "$ZW_NETLAB_DELAY" "$ZW_NETLAB_RATE" || status=1
echo "link a counters:"
netlab_stats a | sed 's/^/  /'
echo "took $((($(date +%s%N) - start) / 1000000)) ms (before the lab is taken down)"
if [ $status != 0 ]; then
  echo "check-lab: FAILED" >&2
  exit 1
fi
echo "check-lab: ok"
