#!/usr/bin/env bash
# Installs what the build needs, then configures, builds (with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/check-names.sh

build=${ZW_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZW_SANITIZE=ON -DZW_TESTS=ON -DZW_WERROR=ON >/dev/null
start=$(date +%s)
cmake --build "$build"
echo "build time: $(( $(date +%s) - start )) s"

start=$(date +%s)
# One more test at a time than there are cores: many tests spend most of
# their time waiting on timers and peers.
ctest --test-dir "$build" --output-on-failure --timeout 180 -j $(( $(nproc) + 1 ))
echo "test time: $(( $(date +%s) - start )) s"
bash scripts/test-examples.sh "$build"

# The network lab (testing/netlab/): its accuracy check and the short form
# of its end-to-end tests (a transfer across sites with --relay-after, a
# peer that vanishes). The full set: bash testing/netlab/lab-tests.sh.
start=$(date +%s)
if [ "$(id -u)" -eq 0 ] && [ -c /dev/net/tun ]; then
  bash testing/netlab/check-lab.sh --short --build "$build"
  bash testing/netlab/lab-tests.sh --short --build "$build"
else
  echo "network lab: skipped (needs root and /dev/net/tun)"
fi
echo "network lab time: $(( $(date +%s) - start )) s"

# The Windows program: its build, its unit tests under Wine, and transfers
# between it and this build's sidecar (scripts/test-windows.sh).
start=$(date +%s)
ZW_LINUX_BUILD_DIR="$build" bash scripts/test-windows.sh
echo "windows time: $(( $(date +%s) - start )) s"

bash scripts/fuzz.sh "" 20
