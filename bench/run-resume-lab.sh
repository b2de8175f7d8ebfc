#!/usr/bin/env bash
# Resuming across sites in the network lab (testing/netlab/: two sites behind
# NAT, WAN links of 20 ms one way at 50 Mbit/s). Long; not part of the tests.
# Builds a Release tree, brings a lab up, makes a random file of MIB MiB
# (default 256) and runs ROUNDS rounds (default 3) of, each a1 -> b1:
#   plain    a whole run received without --resume into a fresh folder
#            (left out when PLAIN is 0)
#   whole    a whole run received with recv --resume into a fresh folder
#   cut      a run into folder D with --resume, site a (the sender's) cut
#            off for good once the receiver reports 60 % of the file
#            written; both sides with --stall-timeout 5s so that they end
#            promptly; the receiver's "error" line says what it kept
#   resumed  a new sender (new code) and recv --resume into D: where it went
#            on from (its "resume" line), so the share of the file it moved,
#            and whether the file that landed is the one sent
# Prints each round and the medians: resumed/whole total time (receiver's
# start to its exit), the share of the file moved, the time from the
# receiver's "transit" line to its "resume" line and to its first new byte.
#
#   bash bench/run-resume-lab.sh [MIB [ROUNDS [PLAIN]]]   e.g. bash bench/run-resume-lab.sh 1024 1 0
# ZW_RESUME_LAB_NO_BUILD=1: use build/release as it is (no install, no
# build). Every event line is kept in $ZW_NETLAB_BENCH_LOG (default
# /tmp/zw-resume-lab.log). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-256}
rounds=${2:-3}
plain=${3:-1}
if [ "${ZW_RESUME_LAB_NO_BUILD:-}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF >/dev/null
  nice cmake --build build/release --target zelk-wormhole zw-rendezvous-server zw-transit-relay zw-wan-link
fi

# shellcheck source=testing/netlab/lab.sh
source testing/netlab/lab.sh
trap netlab_down EXIT
trap 'exit 130' INT TERM
netlab_up --build build/release

py=/usr/bin/python3  # Debian's: a version manager's shim can take seconds to start
[ -x $py ] || py=python3
sidecar=$(pwd)/build/release/sidecars/zelk-wormhole/zelk-wormhole
log=${ZW_NETLAB_BENCH_LOG:-/tmp/zw-resume-lab.log}
: >"$log"
file=$ZW_NETLAB_DIR/resume-${mib}MiB.bin
head -c $((mib << 20)) /dev/urandom >"$file"
results=$ZW_NETLAB_DIR/results
timeout=$((300 + mib))  # a whole GiB takes about 3 minutes at 50 Mbit/s
run() {  # run STEP ROUND ARGS...: one transfer; its JSON line goes to $results
  local step=$1 round=$2
  shift 2
  echo "$step $round" >>"$log"
  local r
  r=$($py testing/netlab/transfer.py "$sidecar" a1 b1 --file "$file" --log "$log" --timeout "$timeout" "$@")
  echo "$round $step $r $(uptime | sed 's/.*load average: /load /')" | tee -a "$results"
}

echo "lab $ZW_NETLAB_ID: WAN links $ZW_NETLAB_DELAY one way, $ZW_NETLAB_RATE, buffer $ZW_NETLAB_BUFFER; file $mib MiB"
for ((round = 1; round <= rounds; round++)); do
  if [ "$plain" != 0 ]; then
    run plain "$round"
  fi
  run whole "$round" --recv-flags=--resume
  d=$ZW_NETLAB_DIR/kept-$round
  mkdir -p "$d"
  run cut "$round" --out "$d" --recv-flags="--resume --stall-timeout 5s" --send-flags="--stall-timeout 5s" \
    --outage a --outage-at-share 0.6 --outage-for 0
  run resumed "$round" --out "$d" --recv-flags=--resume
  left=$(find "$d" -mindepth 1 | wc -l)
  [ "$left" = 0 ] || echo "round $round: $left entries left in $d: $(find "$d" -mindepth 1 | head -5)" | tee -a "$results"
done

# Per round and the medians.
$py - "$results" "$mib" <<'EOF'
import json, statistics, sys
rounds = {}
for line in open(sys.argv[1]):
    parts = line.split(" ", 2)
    if len(parts) < 3 or not parts[2].startswith("{"):
        continue
    rounds.setdefault(int(parts[0]), {})[parts[1]] = json.loads(parts[2][:parts[2].rindex("}") + 1])
cols = {"ratio": [], "ratio_plain": [], "moved": [], "kept": [], "resume": [], "first": []}
def f(v, spec):
    return "-" if v is None else format(v, spec)
print()
print(f"file {sys.argv[2]} MiB, a1 -> b1")
print(f"{'round':>5} {'plain':>7} {'whole':>7} {'kept':>6} {'resumed':>7} {'ok':>3} {'from':>6} {'moved':>6} "
      f"{'res/whole':>9} {'res/plain':>9} {'tr->resume':>10} {'tr->1st byte':>12} {'via':>6}")
for n in sorted(rounds):
    r = rounds[n]
    p, w, c, s = (r.get(k, {}) for k in ("plain", "whole", "cut", "resumed"))
    size = s.get("bytes") or w.get("bytes")
    ok = s.get("recv_exit") == 0 and s.get("send_exit") == 0 and s.get("identical") is True
    kept = c.get("kept") / size if c.get("kept") is not None and size else None
    start = s.get("resume_bytes", 0) / size if size else None
    ratio = s["total_s"] / w["total_s"] if s.get("total_s") and w.get("total_s") else None
    ratio_plain = s["total_s"] / p["total_s"] if s.get("total_s") and p.get("total_s") else None
    for k, v in (("ratio", ratio), ("ratio_plain", ratio_plain), ("moved", s.get("moved_share")), ("kept", kept),
                 ("resume", s.get("resume_from_transit_s")), ("first", s.get("first_byte_from_transit_s"))):
        if v is not None:
            cols[k].append(v)
    print(f"{n:>5} {f(p.get('total_s'), '.2f'):>7} {f(w.get('total_s'), '.2f'):>7} {f(kept, '.3f'):>6} "
          f"{f(s.get('total_s'), '.2f'):>7} {'yes' if ok else 'NO':>3} {f(start, '.3f'):>6} "
          f"{f(s.get('moved_share'), '.3f'):>6} {f(ratio, '.3f'):>9} {f(ratio_plain, '.3f'):>9} "
          f"{f(s.get('resume_from_transit_s'), '.3f'):>10} {f(s.get('first_byte_from_transit_s'), '.3f'):>12} "
          f"{str(s.get('via')):>6}")
med = {k: statistics.median(v) if v else None for k, v in cols.items()}
print(f"{'med':>5} {'':>7} {'':>7} {f(med['kept'], '.3f'):>6} {'':>7} {'':>3} {'':>6} {f(med['moved'], '.3f'):>6} "
      f"{f(med['ratio'], '.3f'):>9} {f(med['ratio_plain'], '.3f'):>9} {f(med['resume'], '.3f'):>10} "
      f"{f(med['first'], '.3f'):>12}")
print("(seconds, each the receiver's start to its exit; kept: the cut run's kept bytes, from: the resumed run's")
print(" offset, moved: the share it moved, all as shares of the file; res/whole: resumed over the whole run")
print(" received with --resume, res/plain: over the one without; tr->: from the resumed receiver's \"transit\"")
print(" line to its \"resume\" line and to its first \"progress\" line; ok: the resumed run succeeded and the")
print(" file that landed is the one sent)")
EOF
