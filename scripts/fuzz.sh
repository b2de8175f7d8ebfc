#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang-19, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs each one, or the one named, for
# SECONDS on its seed corpus fuzz/corpus/<target>/.
#
#   bash scripts/fuzz.sh [--quick] [TARGET] [SECONDS]   # defaults: every target, 20 s
#
# The fuzz build compiles at -O1 and file by file (ZW_UNITY=OFF), so that
# it also shows that each of its sources compiles on its own. --quick is the
# test command's form: -O0 and unity batches in build/fuzz-quick, which
# builds faster and runs each input more slowly.
#
# New inputs found go to BUILD/scratch/<target>/ (never the committed
# corpus), crash inputs to BUILD/scratch/<target>/artifacts/. Exits
# non-zero on any crash, failed check, leak, timeout (10 s for one input),
# excess memory or sanitizer report. ZW_FUZZ_BUILD_DIR overrides the build
# folder (build/fuzz, build/fuzz-quick).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
only=${1:-}
seconds=${2:-20}
if [ "$quick" = 1 ]; then
  build=${ZW_FUZZ_BUILD_DIR:-build/fuzz-quick}
  flags="-O0 -gline-tables-only"
  unity=ON
else
  build=${ZW_FUZZ_BUILD_DIR:-build/fuzz}
  flags="-O1 -gline-tables-only"
  unity=OFF
fi

# What the build needs, clang 19 and its sanitizer and libFuzzer runtimes
# (Debian's clang-19, libclang-rt-19-dev) among them.
bash scripts/install-deps.sh

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_CXX_COMPILER=clang++-19 \
  -DZW_FUZZ=ON -DZW_TESTS=OFF -DZW_SANITIZE=OFF -DZW_UNITY=$unity >/dev/null
targets=()
for f in fuzz/*.cc; do
  t=$(basename "$f" .cc)
  if [ -z "$only" ] || [ "$only" = "$t" ]; then targets+=("$t"); fi
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no target named '$only' (see fuzz/*.cc)" >&2
  exit 2
fi
start=$(date +%s)
cmake --build "$build" --target "${targets[@]/#/fuzz_}"
echo "fuzz build time: $(( $(date +%s) - start )) s"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# As many targets at a time as there are cores (ZW_FUZZ_JOBS): each one is
# a single process, and runs its full time.
jobs=${ZW_FUZZ_JOBS:-$(nproc)}
start=$(date +%s)
run_target() {  # run_target TARGET: exit status 0 when it found nothing
  local t=$1 scratch="$build/scratch/$1"
  # The scratch folder comes first: libFuzzer writes what it finds there and
  # only reads the committed seeds.
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$scratch/artifacts/" \
    "$scratch/new" "fuzz/corpus/$t" >"$scratch/log.txt" 2>&1
}
for t in "${targets[@]}"; do
  mkdir -p "$build/scratch/$t/new" "$build/scratch/$t/artifacts"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$build/scratch/$t/status"
  (
    status=0
    run_target "$t" || status=$?
    echo "$status" >"$build/scratch/$t/status"
  ) &
done
wait
failed=()
for t in "${targets[@]}"; do
  log="$build/scratch/$t/log.txt"
  echo "== fuzz $t: ${seconds} s"
  if [ "$(cat "$build/scratch/$t/status" 2>/dev/null)" = 0 ]; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | tr '\n' ' '
    echo
  else
    echo "fuzz $t FAILED; the end of $log:"
    tail -40 "$log"
    failed+=("$t")
  fi
done
echo "fuzz run time: $(( $(date +%s) - start )) s ($jobs at a time)"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets passed"
