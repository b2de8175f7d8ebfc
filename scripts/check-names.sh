#!/usr/bin/env bash
# Checks the names of functions and methods in every source the build
# compiles against the scheme in docs/architecture.md ("Names"), with
# clang-tidy's naming check (scripts/names.clang-tidy). Types, data members
# and constants follow the same scheme by review. Exits 1 naming each name
# that breaks it.
#
# The check reads the sources as a file-by-file build compiles them, so it
# configures one (ZW_NAMES_BUILD_DIR, default build/names) without building
# it. The fuzz targets (built by clang alone) and the Windows-only branches
# are not read; their names are those of the code they call.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v run-clang-tidy-19 >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends clang-tidy-19
fi

build=${ZW_NAMES_BUILD_DIR:-build/names}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZW_TESTS=ON -DZW_UNITY=OFF >/dev/null
start=$(date +%s)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if run-clang-tidy-19 -p "$build" -config-file=scripts/names.clang-tidy -j "$(nproc)" -quiet >"$log" 2>&1; then
  echo "names: every function and method follows the scheme ($(( $(date +%s) - start )) s)"
else
  grep -E "warning: invalid case style|error:" "$log" | sed -E 's/ \[readability-identifier-naming.*//' | sort -u >&2 || cat "$log" >&2
  echo "names: see docs/architecture.md (\"Names\") and scripts/names.clang-tidy" >&2
  exit 1
fi
