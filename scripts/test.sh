#!/usr/bin/env bash
# Installs what the build needs, checks the sources (format, names), then
# configures, builds (with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs every test, the network lab's short tests, the Windows program's
# tests under Wine and every fuzz target for 20 s. Ends with the time of
# each step and the machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."

steps=()
step() {  # step NAME COMMAND...: runs COMMAND, noting its time
  local name=$1 start
  shift
  start=$(date +%s)
  "$@"
  steps+=("$(printf '  %-24s %5d s' "$name" $(( $(date +%s) - start )))")
}
all=$(date +%s)

step "packages" bash scripts/install-deps.sh
step "format check" bash scripts/check-format.sh
step "naming check" bash scripts/check-names.sh

build=${ZW_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZW_SANITIZE=ON -DZW_TESTS=ON -DZW_WERROR=ON >/dev/null
step "build" cmake --build "$build"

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

# The Windows program: its build, its unit tests under Wine, and transfers
# between it and this build's sidecar (scripts/test-windows.sh).
ZW_LINUX_BUILD_DIR="$build" step "windows" bash scripts/test-windows.sh

step "fuzz (build and run)" bash scripts/fuzz.sh "" 20

echo "test command: every step passed"
printf '%s\n' "${steps[@]}"
echo "  total                    $(printf '%5d' $(( $(date +%s) - all ))) s   (load: $(cut -d' ' -f1-3 /proc/loadavg))"
