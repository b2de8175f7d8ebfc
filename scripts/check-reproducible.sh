#!/usr/bin/env bash
# Shows that both release programs are reproducible: copies this tree (its
# tracked files, as they are in the working tree) into two folders of
# different names and depths, builds in each the Linux Release program and
# the Windows exe (scripts/build-windows.sh, program only), without ccache,
# and compares the two builds of each program byte for byte. Prints their
# SHA-256; exits 1 if a program's two builds differ. Both builds use the
# same cross-built Windows libraries (scripts/build-windows.sh's cache) and
# the same static libzip (scripts/build-libzip.sh's).
#
# Not part of the test command (four builds from scratch: 672 s on the
# 2-core development machine at load 4 to 8).
#
#   ZW_REPRO_KEEP=1   keep the copies (their folder is printed)
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d /tmp/zw-repro.XXXXXX)
if [ "${ZW_REPRO_KEEP:-}" != 1 ]; then trap 'rm -rf "$work"' EXIT; fi
echo "copies in $work"
export CCACHE_DISABLE=1
copies=("$work/a" "$work/second/zelk-wormhole-copy")
for c in "${copies[@]}"; do
  mkdir -p "$c"
  git ls-files -z | xargs -0 cp --parents -d -t "$c"
done

linux=()
windows=()
for c in "${copies[@]}"; do
  start=$(date +%s)
  log="$work/build.log"
  if ! { cmake -S "$c" -B "$c/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF &&
         cmake --build "$c/build/release" --target zelk-wormhole; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    exit 1
  fi
  linux+=("$c/build/release/sidecars/zelk-wormhole/zelk-wormhole")
  exe=$(ZW_WIN_TESTS=OFF bash "$c/scripts/build-windows.sh" | tail -n1)
  windows+=("$exe")
  echo "built in $c: $(( $(date +%s) - start )) s"
done

bad=0
for program in linux windows; do
  declare -n builds=$program
  sha256sum "${builds[@]}"
  if cmp "${builds[0]}" "${builds[1]}"; then
    echo "$program: the two builds are byte-identical"
  else
    echo "$program: the two builds differ" >&2
    bad=1
  fi
done
exit $bad
