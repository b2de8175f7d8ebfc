#!/usr/bin/env bash
# A receiver on a disk whose every sync takes SECONDS (default 5): the
# receiver gets SIGTERM once it is in its "syncing" step (every byte has
# arrived; the file is being flushed and put in place). Prints, per run,
# the time from the signal to the receiver's exit, its last line, and what
# is left in its --out. The slow disk is a small library loaded into the
# receiver (LD_PRELOAD) whose fsync, fdatasync and syncfs sleep first.
#
#   bash bench/run-slow-disk.sh [BUILD_DIR [RUNS [SECONDS]]]
#
# BUILD_DIR holds the sidecar and the local servers (default
# build/release, built here when missing). Runs inside a private network
# namespace (needs root).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release}")
runs=${2:-3}
seconds=${3:-5}
if [ -z "${ZW_BENCH_IN_NETNS:-}" ]; then
  if [ ! -x "$bin/sidecars/zelk-wormhole/zelk-wormhole" ]; then
    bash scripts/install-deps.sh
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF >/dev/null
    cmake --build build/release --target zelk-wormhole zw-rendezvous-server zw-transit-relay
  fi
  exec unshare -n env ZW_BENCH_IN_NETNS=1 bash "$0" "$bin" "$runs" "$seconds"
fi
ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/zw-slow-disk.XXXXXX")
source scripts/local-servers.sh
trap 'zw_stop_servers; rm -rf "$work"' EXIT

cat >"$work/slow_sync.cc" <<'SHIM'
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace {
void slowDown() {
  const char* s = std::getenv("ZW_SLOW_SYNC_SECONDS");
  ::usleep(static_cast<useconds_t>((s != nullptr ? std::atof(s) : 5.0) * 1e6));
}
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fsync(int fd) {
  slowDown();
  return next<int (*)(int)>("fsync")(fd);
}
extern "C" int fdatasync(int fd) {
  slowDown();
  return next<int (*)(int)>("fdatasync")(fd);
}
extern "C" int syncfs(int fd) {
  slowDown();
  return next<int (*)(int)>("syncfs")(fd);
}
SHIM
g++ -shared -fPIC -O2 -o "$work/slow_sync.so" "$work/slow_sync.cc" -ldl

zw_start_server "$work/rendezvous.out" "$bin/devserver/rendezvous/zw-rendezvous-server" --port 0
zw_start_server "$work/relay.out" "$bin/devserver/relay/zw-transit-relay" --port 0
common=(--rendezvous "$(head -n1 "$work/rendezvous.out")" --transit "$(head -n1 "$work/relay.out")"
  --appid bench.zelk.app/slow-disk)
sidecar=$bin/sidecars/zelk-wormhole/zelk-wormhole
head -c $((20 * 1024 * 1024)) /dev/urandom >"$work/file.bin"

for run in $(seq "$runs"); do
  out=$work/out-$run
  mkdir "$out"
  "$sidecar" send-file "${common[@]}" --path "$work/file.bin" >"$work/send.lines" 2>&1 &
  sender=$!
  for _ in $(seq 200); do grep -q '"code"' "$work/send.lines" && break; sleep 0.05; done
  code=$(sed -n 's/.*"code":"\([^"]*\)".*/\1/p' "$work/send.lines" | head -n1)
  # (An AddressSanitizer build would refuse a library loaded before it.)
  LD_PRELOAD=$work/slow_sync.so ZW_SLOW_SYNC_SECONDS=$seconds ASAN_OPTIONS=verify_asan_link_order=0 \
    "$sidecar" recv "${common[@]}" --code "$code" --out "$out" --events extended >"$work/recv.lines" 2>&1 &
  receiver=$!
  for _ in $(seq 1200); do grep -q '"phase":"syncing"' "$work/recv.lines" && break; sleep 0.05; done
  sleep 0.3
  start=$(date +%s.%N)
  kill -TERM "$receiver"
  wait "$receiver" || true
  end=$(date +%s.%N)
  printf 'run %d: exit %.2f s after SIGTERM (syncs of %s s); last line %s; left in --out: [%s]\n' "$run" \
    "$(echo "$end - $start" | bc)" "$seconds" "$(tail -n1 "$work/recv.lines")" "$(ls -A "$out" | tr '\n' ' ')"
  wait "$sender" 2>/dev/null || true
done
