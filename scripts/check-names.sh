#!/usr/bin/env bash
# Checks the names of the whole tree against the scheme in
# docs/architecture.md ("Names"): types, enumerators, functions, methods,
# data members, constants and namespace-scope variables, with clang-tidy's
# naming check and the rules in .clang-tidy. Exits 1 naming each name that
# breaks them (and its place).
#
#   bash scripts/check-names.sh                  # every unit (the test command)
#   bash scripts/check-names.sh --changed [BASE] # before a commit: only the units that
#                                                # include a file changed since BASE (HEAD)
#   bash scripts/check-names.sh --linux-only     # without the Windows build's pass
#   bash scripts/check-names.sh --export-fixes DIR   # also write clang-tidy's renames
#                                                # (scripts/rename.sh applies them)
#
# It reads the sources as two configured builds compile them, without
# building either:
# - the Linux build in unity batches (CMake's unity build: one unit per
#   batch of up to 16 sources, so the heavy headers are parsed once per
#   batch), configured with clang and the fuzz targets (ZW_NAMES_BUILD_DIR,
#   default build/names): the libraries, programs, tests, local servers,
#   benchmarks and fuzz targets;
# - the Windows build (scripts/build-windows.sh, configured only; its
#   folder is ZW_WIN_BUILD_DIR as there), for the units that reach a
#   Windows-only branch (a file that mentions _WIN32), read by clang as the
#   mingw-w64 compiler would (target and C++ headers).
# Left out: third_party_impl/ (Asio and Beast, compiled once) and the forced
# precompiled header. The work is done by scripts/names.py.
set -euo pipefail

changed=()
windows=1
fixes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --changed)
      if [ $# -gt 1 ] && [ "${2#-}" = "$2" ]; then changed=(--changed "$2"); shift; else changed=(--changed HEAD); fi ;;
    --linux-only) windows=0 ;;
    --export-fixes) fixes=(--export-fixes "$(realpath -m "$2")"); shift ;;
    *) echo "usage: bash scripts/check-names.sh [--changed [BASE]] [--linux-only] [--export-fixes DIR]" >&2; exit 2 ;;
  esac
  shift
done
cd "$(dirname "$0")/.."

# clang-tidy 19 (with clang 19 and clang-apply-replacements), and the
# fuzz targets' libFuzzer header (libclang-rt-19-dev), among the
# project's packages.
bash scripts/install-deps.sh

build=${ZW_NAMES_BUILD_DIR:-build/names}
# (A folder configured for another compiler is started afresh.)
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-19$' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 \
  -DZW_TESTS=ON -DZW_FUZZ=ON -DZW_UNITY=ON >/dev/null
dbs=("$build/compile_commands.json")

if [ "$windows" = 1 ]; then
  log=$(mktemp)
  if ! ZW_WIN_CONFIGURE_ONLY=1 bash scripts/build-windows.sh >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  dbs+=("$(tail -n1 "$log")/compile_commands.json")
  rm -f "$log"
fi

exec python3 scripts/names.py check --times "$build/names-times.json" ${changed[@]+"${changed[@]}"} \
  ${fixes[@]+"${fixes[@]}"} "${dbs[@]}"
