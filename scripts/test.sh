#!/usr/bin/env bash
# Installs what the build needs, checks the sources (format, names), then
# configures, builds (with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs every test, the network lab's short tests, the Windows program's
# tests under Wine and every fuzz target for 5 s (the long fuzz run is
# scripts/fuzz.sh on its own). The fuzz step and the Windows build run in
# the background, beside the others. Ends with the time and CPU time of
# each step and the machine's load.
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

# Two steps run in the background, beside the others, each in a session of
# its own (a process group to stop if the command ends first) and at a low
# priority. Where the kernel schedules sessions as groups of equal share
# (autogroup), that group's own nice value is set too, or a background step
# would take half the machine from the steps in front. Their output is
# shown when they are waited for.
declare -A bgpid bglog bgstart
background() {  # background NAME NICE COMMAND...
  local name=$1 level=$2
  shift 2
  bglog[$name]=$(mktemp)
  # shellcheck disable=SC2016
  setsid bash -c 'echo "$0" >/proc/self/autogroup 2>/dev/null || true; exec nice -n "$0" "$@"' "$level" "$@" \
    >"${bglog[$name]}" 2>&1 &
  bgpid[$name]=$!
  bgstart[$name]=$(date +%s)
}
wait_background() {  # wait_background NAME: its output, and its exit status
  local name=$1 status=0
  wait "${bgpid[$name]}" || status=$?
  cat "${bglog[$name]}"
  echo "$name: $(( $(date +%s) - bgstart[$name] )) s from its start"
  return "$status"
}
stop_background() {
  local name
  for name in "${!bgpid[@]}"; do
    if kill -0 "${bgpid[$name]}" 2>/dev/null; then kill -- -"${bgpid[$name]}" 2>/dev/null || true; fi
    rm -f "${bglog[$name]}"
  done
}
trap stop_background EXIT
trap 'exit 130' INT TERM

# The fuzz step (scripts/fuzz.sh --quick: the fuzz build at -O0 in unity
# batches, then every target for 5 s, two at a time), at the lowest
# priority from the start: it takes the time the other steps leave idle
# (the tests, the example hosts and the network lab spend much of theirs
# waiting on timers, peers and the lab's links).
background fuzz 19 bash scripts/fuzz.sh --quick "" 5
step "format check" bash scripts/check-format.sh
step "naming check" bash scripts/check-names.sh

build=${ZW_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZW_SANITIZE=ON -DZW_TESTS=ON -DZW_WERROR=ON >/dev/null
step "build" cmake --build "$build"

# The Windows build (scripts/build-windows.sh) starts with the tests and
# runs beside them, the example hosts and the network lab at a priority
# between theirs and the fuzz step's; the Windows step waits for it.
background "windows build" 10 bash scripts/build-windows.sh

# One more test at a time than there are cores: many tests spend most of
# their time waiting on timers and peers.
step "tests" ctest --test-dir "$build" --output-on-failure --timeout 180 -j $(( $(nproc) + 1 ))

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

# The Windows program: the rest of its build, its unit tests under Wine,
# and transfers between it and this build's sidecar (scripts/test-windows.sh,
# whose own build call then finds nothing left to do).
windows() {
  wait_background "windows build"
  ZW_LINUX_BUILD_DIR="$build" bash scripts/test-windows.sh
}
step "windows" windows

step "fuzz (the rest of it)" wait_background fuzz

echo "test command: every step passed"
printf '%s\n' "${steps[@]}"
echo "  total                    $(printf '%5d s %6d CPU-s' $(( $(date +%s) - all )) $(( ($(cpu_ticks) - allcpu) / tick )))   (load: $(cut -d' ' -f1-3 /proc/loadavg))"
