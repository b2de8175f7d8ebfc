#!/usr/bin/env bash
# Installs what the build needs, checks the sources (format, names), then
# configures, builds (with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs every test, the network lab's short tests, the Windows program's
# tests under Wine and every fuzz target for 5 s (the long fuzz run is
# scripts/fuzz.sh on its own). Ends with the time of each step and the
# machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."

steps=()
# The CPU time (user and system) of the children this shell has waited for,
# in clock ticks: a step's share is the difference across it.
cpu_ticks() { local f; read -ra f </proc/$$/stat; echo $(( f[15] + f[16] )); }
tick=$(getconf CLK_TCK)
step() {  # step NAME COMMAND...: runs COMMAND, noting its time and CPU time
  local name=$1 start cpu
  shift
  start=$(date +%s)
  cpu=$(cpu_ticks)
  "$@"
  steps+=("$(printf '  %-24s %5d s %6d CPU-s' "$name" $(( $(date +%s) - start )) $(( ($(cpu_ticks) - cpu) / tick )))")
}
all=$(date +%s)
allcpu=$(cpu_ticks)

step "packages" bash scripts/install-deps.sh
step "format check" bash scripts/check-format.sh
step "naming check" bash scripts/check-names.sh

build=${ZW_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZW_SANITIZE=ON -DZW_TESTS=ON -DZW_WERROR=ON >/dev/null
step "build" cmake --build "$build"

# One more test at a time than there are cores: many tests spend most of
# their time waiting on timers and peers.
step "tests" ctest --test-dir "$build" --output-on-failure --timeout 180 -j $(( $(nproc) + 1 ))

# The fuzz step (scripts/fuzz.sh --quick: the fuzz build at -O0 in unity
# batches, then every target for 5 s, two at a time) runs beside the steps
# that follow, at the lowest priority: they spend much of their time
# waiting on peers, Wine and the lab's links, and the Windows build leaves
# a core idle at times. It runs in a session of its own (so a process
# group to stop if the command ends first); where the kernel schedules
# sessions as groups of equal share (autogroup), that group's own nice
# value is set too, or the step would take half the machine from the
# others. Its output is shown when it is waited for.
fuzzlog=$(mktemp)
setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true; exec nice -n 19 bash scripts/fuzz.sh --quick "" 5' \
  >"$fuzzlog" 2>&1 &
fuzzpid=$!
fuzzstart=$(date +%s)
stop_fuzz() {
  if kill -0 "$fuzzpid" 2>/dev/null; then kill -- -"$fuzzpid" 2>/dev/null || true; fi
  rm -f "$fuzzlog"
}
trap stop_fuzz EXIT
trap 'exit 130' INT TERM
wait_fuzz() {
  local status=0
  wait "$fuzzpid" || status=$?
  cat "$fuzzlog"
  echo "fuzz: $(( $(date +%s) - fuzzstart )) s from its start"
  return "$status"
}

step "example hosts" bash scripts/test-examples.sh "$build"

# The network lab (testing/netlab/): its accuracy check and the short form
# of its end-to-end tests (a transfer across sites with --relay-after, a
# peer that vanishes). The full set: bash testing/netlab/lab-tests.sh.
netlab() {
  if [ "$(id -u)" -eq 0 ] && [ -c /dev/net/tun ]; then
    bash testing/netlab/check-lab.sh --short --build "$build"
    bash testing/netlab/lab-tests.sh --short --build "$build"
  else
    echo "network lab: skipped (needs root and /dev/net/tun)"
  fi
}
step "network lab" netlab

# The Windows program: its build, its unit tests under Wine, and transfers
# between it and this build's sidecar (scripts/test-windows.sh).
ZW_LINUX_BUILD_DIR="$build" step "windows" bash scripts/test-windows.sh

step "fuzz (the rest of it)" wait_fuzz

echo "test command: every step passed"
printf '%s\n' "${steps[@]}"
echo "  total                    $(printf '%5d s %6d CPU-s' $(( $(date +%s) - all )) $(( ($(cpu_ticks) - allcpu) / tick )))   (load: $(cut -d' ' -f1-3 /proc/loadavg))"
