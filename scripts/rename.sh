#!/usr/bin/env bash
# The rename step: renames the names that break the naming scheme
# (docs/architecture.md, "Names") with clang-tidy's own fixes, which rename
# a declaration and every use of it that the compiler sees.
#
#   bash scripts/rename.sh [REGEX [MAP]]
#
# REGEX keeps only the findings whose message matches (default: all), for
# example "'(oldName|otherName)'" or "constant"; MAP is a file of lines
# "KIND 'OLD' NEW" for new names other than the check's suggestion (the
# suggestion: capitalised, lower camel, "k" or "_" added). Then:
#   1. it exports the fixes of every unit the naming check reads, Windows
#      branches included (scripts/check-names.sh --export-fixes);
#   2. applies those kept (scripts/names.py apply, clang-apply-replacements);
#   3. formats the tree and runs the naming check again, which names what
#      is left.
# What it cannot reach, to do by hand (scripts/check-names.sh, the builds
# and the tests show what is left):
# - comments and docs that name a renamed name (git grep -w OLD);
# - uses the compiler does not resolve: a member named through a template
#   parameter (t.foo() where t's type is a parameter) in a template that is
#   never instantiated with it, and code in a macro's arguments;
# - a name for which clang-tidy offers no fix (it names it but leaves it);
# - generated files (version/version.h.in), and names in strings (event
#   lines, error texts and wire bytes stay as they are, on purpose).
set -euo pipefail
only=${1:-}
map=${2:-}
if [ -n "$map" ]; then map=$(realpath "$map"); fi
cd "$(dirname "$0")/.."

fixes=$(mktemp -d)
trap 'rm -rf "$fixes"' EXIT
bash scripts/check-names.sh --export-fixes "$fixes" || true
args=()
if [ -n "$only" ]; then args+=(--only "$only"); fi
if [ -n "$map" ]; then args+=(--map "$map"); fi
python3 scripts/names.py apply ${args[@]+"${args[@]}"} "$fixes"
bash scripts/check-format.sh --fix
bash scripts/check-names.sh || true
git diff --stat | tail -n1
