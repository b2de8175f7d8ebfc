#!/usr/bin/env bash
# Transfers between sidecars in the network lab (testing/netlab/: two sites
# behind NAT, a public namespace with the rendezvous server and the relay,
# WAN links of 20 ms one way at 50 Mbit/s). Long; not part of the tests.
# Builds a Release tree, brings a lab up, and runs each case RUNS times
# (default 1):
#   a  a 24 MiB file within one site (a1 -> a2)
#   b  the same file across sites (a1 -> b1)
#   c  a text across sites (a1 -> b1)
#   d  b with a 20 s outage of site b's WAN link, 2 s into the transfer
#   e  b with 1 % loss each way on both sites' WAN links
#   f  b with the sender's site cut off for good 1 s into the transfer: a
#      peer that vanishes (not run by default; give both sides a
#      --stall-timeout, or each waits for its --timeout, 30 minutes)
# For each: how it connected, the time to connect (from the receiver's
# start, and from its "transit" line, to its "transferring" line), the
# transfer time, goodput as a fraction of the link rate, the receiver's
# whole run, and for the text its latency in round trips of a WAN link;
# for d and f, how long after the outage began the receiver ended.
#
#   bash bench/run-netlab.sh [RUNS [CASES]]      e.g. bash bench/run-netlab.sh 3 abc
# ZW_NETLAB_RECV_FLAGS, ZW_NETLAB_SEND_FLAGS: more flags for the receivers
# or the senders, e.g.
#   ZW_NETLAB_RECV_FLAGS="--relay-after 250ms --stall-timeout 10s" \
#   ZW_NETLAB_SEND_FLAGS="--stall-timeout 10s" bash bench/run-netlab.sh 3 abcdef
# Every event line is kept in $ZW_NETLAB_BENCH_LOG (default
# /tmp/zw-netlab-bench.log). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-1}
cases=${2:-abcde}
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF >/dev/null
nice cmake --build build/release --target zelk-wormhole zw-rendezvous-server zw-transit-relay zw-wan-link

# shellcheck source=testing/netlab/lab.sh
source testing/netlab/lab.sh
trap netlab_down EXIT
trap 'exit 130' INT TERM
netlab_up --build build/release

py=/usr/bin/python3  # Debian's: a version manager's shim can take seconds to start
[ -x $py ] || py=python3
sidecar=$(pwd)/build/release/sidecars/zelk-wormhole/zelk-wormhole
log=${ZW_NETLAB_BENCH_LOG:-/tmp/zw-netlab-bench.log}
: >"$log"
file=$ZW_NETLAB_DIR/bench-24MiB.bin
head -c $((24 << 20)) /dev/urandom >"$file"
results=$ZW_NETLAB_DIR/results
flags=(--recv-flags "${ZW_NETLAB_RECV_FLAGS:-}" --send-flags "${ZW_NETLAB_SEND_FLAGS:-}" --log "$log")

echo "lab $ZW_NETLAB_ID: WAN links $ZW_NETLAB_DELAY one way, $ZW_NETLAB_RATE, buffer $ZW_NETLAB_BUFFER;" \
  "receiver flags: ${ZW_NETLAB_RECV_FLAGS:-none}; sender flags: ${ZW_NETLAB_SEND_FLAGS:-none}"
for ((run = 1; run <= runs; run++)); do
  for c in $(echo "$cases" | grep -o .); do
    case $c in
      a) args=(a1 a2 --file "$file") ;;
      b) args=(a1 b1 --file "$file") ;;
      c) args=(a1 b1 --text "Hello from the other site") ;;
      d) args=(a1 b1 --file "$file" --outage b --outage-after 2 --outage-for 20) ;;
      e) args=(a1 b1 --file "$file" --loss 0.01) ;;
      f) args=(a1 b1 --file "$file" --outage a --outage-after 1 --outage-for 0) ;;
      *) echo "unknown case $c" >&2; exit 2 ;;
    esac
    echo "$c $run" >>"$log"
    r=$($py testing/netlab/transfer.py "$sidecar" "${args[@]}" "${flags[@]}")
    echo "$c $run $r $(uptime | sed 's/.*load average: /load /')" | tee -a "$results"
  done
done

# The summary: medians over the runs.
$py - "$results" <<'EOF'
import json, statistics, sys
names = {"a": "24 MiB within one site", "b": "24 MiB across sites", "c": "text across sites",
         "d": "24 MiB across sites, 20 s outage", "e": "24 MiB across sites, 1 % loss each way",
         "f": "24 MiB across sites, the sender vanishes"}
rows = {}
for line in open(sys.argv[1]):
    c, _, rest = line.split(" ", 2)
    rows.setdefault(c, []).append(json.loads(rest[:rest.rindex("}") + 1]))
def med(rs, k):
    v = [r[k] for r in rs if r.get(k) is not None]
    return f"{statistics.median(v):.3f}" if v else "-"
print()
print(f"{'case':40} {'runs':>4} {'ok':>3} {'via':>7} {'connect':>8} {'from transit':>12} {'transfer':>9} "
      f"{'goodput':>8} {'total':>8} {'text RTTs':>9} {'end after outage':>16}")
for c in sorted(rows):
    rs = rows[c]
    ok = sum(r["recv_exit"] == 0 and r["send_exit"] == 0 and r.get("identical", True) for r in rs)
    via = ",".join(sorted({str(r["via"]) for r in rs if r.get("via")})) or "-"
    print(f"{c + ' ' + names[c]:40} {len(rs):>4} {ok:>3} {via:>7} {med(rs, 'connect_s'):>8} "
          f"{med(rs, 'connect_from_transit_s'):>12} {med(rs, 'transfer_s'):>9} {med(rs, 'goodput'):>8} "
          f"{med(rs, 'total_s'):>8} {med(rs, 'text_rtts'):>9} {med(rs, 'recv_end_after_outage_s'):>16}")
print("(seconds; goodput: file bits over the transfer time, over the link rate; text RTTs: the receiver's")
print(" start to its message line, in round trips of one WAN link; end after outage: from the start of")
print(" the outage (d, f) to the receiver's end; ok counts runs that succeeded, which f never does)")
EOF
