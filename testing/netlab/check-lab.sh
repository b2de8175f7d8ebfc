#!/usr/bin/env bash
# The network lab's accuracy check: brings a lab up (without the servers)
# and measures across site A's WAN link, from host a1 to the public
# namespace, against the link's settings (20 ms one way, 50 Mbit/s):
#   - ping: the round trip is twice the one-way delay;
#   - TCP connect: one round trip;
#   - a plain TCP copy reaches at least 0.9 of the rate (payload bits);
#   - an outage stops every packet, and traffic resumes once it is off;
#   - loss set on one direction is what a ping run loses.
# Prints each figure with the machine's load beside it, and exits 1 if any
# check failed.
#
#   bash testing/netlab/check-lab.sh [--short] [--build DIR]
#
# --short (about 10 s): an 8 MiB copy judged by the rate over its second
# half (a short copy spends a larger share in TCP's slow start; its whole
# goodput is printed too), fewer pings. Without it (about 20 s): a 24 MiB
# copy judged by its whole goodput. DIR holds zw-wan-link (default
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
probe=$(pwd)/testing/netlab/probe.py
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
rate_bps=50000000 rtt_ms=40  # the lab's defaults: 50 Mbit/s, 20 ms one way

failed=0
load() { uptime | sed 's/.*load average: /load /'; }
# check NAME CONDITION FIGURES: prints the figures; a false CONDITION
# (a Python expression over the JSON object r) is a failure.
check() {
  local name=$1 cond=$2 json=$3 verdict
  verdict=$($py -c "import json,sys; r=json.loads(sys.argv[1]); print('ok' if ($cond) else 'FAIL')" "$json" ||
    echo FAIL)
  printf '%-8s %-4s %s  (%s)\n' "$name" "$verdict" "$json" "$(load)"
  if [ "$verdict" != ok ]; then
    echo "  FAILED: $name: expected $cond" >&2
    failed=1
  fi
}
a1() { netlab_exec a1 $py "$probe" "$@"; }

# The round trip: twice the delay, plus next to nothing (the smallest of the
# samples: a busy machine can only add to it).
pings=40
[ $short = 1 ] && pings=20
r=$(a1 ping "$ZW_NETLAB_PUBLIC" $pings 0.05)
check ping "r['received'] == r['sent'] and $rtt_ms <= r['min_ms'] <= $rtt_ms + 2" "$r"

nsenter --net="/var/run/netns/$ZW_NETLAB_NS_PUB" $py "$probe" sink 5001 >"$ZW_NETLAB_DIR/sink.out" 2>&1 &
sink_pid=$!
for _ in $(seq 200); do
  grep -q listening "$ZW_NETLAB_DIR/sink.out" && break
  sleep 0.05
done

# A connect takes one round trip (the smallest of the samples again; the
# median is printed too).
r=$(a1 connect "$ZW_NETLAB_PUBLIC" 5001 5)
check connect "$rtt_ms <= min(r['connect_ms']) <= $rtt_ms * 1.25" "$r"

if [ $short = 1 ]; then
  r=$(a1 copy "$ZW_NETLAB_PUBLIC" 5001 $((8 << 20)))
  check copy "r['second_half_bps'] >= 0.9 * $rate_bps and r['goodput_bps'] <= $rate_bps" "$r"
else
  r=$(a1 copy "$ZW_NETLAB_PUBLIC" 5001 $((24 << 20)))
  check copy "r['goodput_bps'] >= 0.9 * $rate_bps and r['goodput_bps'] <= $rate_bps" "$r"
fi

# An outage drops everything; once off, the first answer comes within a
# round trip or two and nothing is lost after it.
netlab_outage a on
r=$(a1 ping "$ZW_NETLAB_PUBLIC" 10 0.05)
check outage "r['received'] == 0" "$r"
netlab_outage a off
b=$(a1 rtt "$ZW_NETLAB_PUBLIC")
r=$(a1 ping "$ZW_NETLAB_PUBLIC" 10 0.05)
check resumed "r['back']['answered_after_ms'] is not None and r['ping']['received'] == r['ping']['sent']" \
  "{\"back\": $b, \"ping\": $r}"

# Loss on one direction: a ping run loses about that share (three standard
# deviations either way).
loss=0.2
pings=400
[ $short = 1 ] && pings=200
netlab_loss a $loss up
r=$(a1 ping "$ZW_NETLAB_PUBLIC" $pings 0.005)
netlab_loss a 0
check loss "abs(r['loss'] - $loss) <= 3 * ($loss * (1 - $loss) / r['sent']) ** 0.5" "$r"

echo "link a counters:"
netlab_stats a | sed 's/^/  /'
echo "took $((($(date +%s%N) - start) / 1000000)) ms (before the lab is taken down)"
if [ $failed = 1 ]; then
  echo "check-lab: FAILED" >&2
  exit 1
fi
echo "check-lab: ok"
