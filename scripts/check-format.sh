#!/usr/bin/env bash
# Checks that every C++ source in the tree is formatted as .clang-format says.
# Prints the files that are not; exits 1 if there is one.
# `bash scripts/check-format.sh --fix` formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h' '*.h.in')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
# One clang-format for every file: it reports each place that is off as
# FILE:LINE:COL: error: ...
if out=$(clang-format --dry-run --Werror "${files[@]}" 2>&1); then
  echo "format: ${#files[@]} files formatted"
  exit 0
fi
mapfile -t bad < <(grep -oE '^[^:]+:[0-9]+:[0-9]+: (error|warning)' <<<"$out" | cut -d: -f1 | sort -u)
if [ ${#bad[@]} -eq 0 ]; then
  echo "$out"  # clang-format failed without naming a place
  exit 1
fi
echo "not formatted (run: bash scripts/check-format.sh --fix):"
printf '  %s\n' "${bad[@]}"
exit 1
