#!/usr/bin/env bash
# The Windows program, tested on this machine: cross-builds it
# (scripts/build-windows.sh), runs the Windows unit tests under Wine, then
# runs zelk-wormhole.exe under Wine against the Linux sidecar, both on the
# Linux local servers on loopback, and compares the Windows run's event
# lines with a Linux run's, byte for byte where they must be equal.
#
# Everything after the build runs inside a private network namespace
# (unshare -n, so root is needed), Wine's server included: a sending
# sidecar advertises its interface addresses, and there the only ones are
# loopback and, for the direct transfers, the test address 10.99.0.1 on lo.
#
#   ZW_LINUX_BUILD_DIR  Linux build with the sidecar and the local servers
#                       (default build/win-linux, configured and built here)
#   ZW_WINEPREFIX       Wine's prefix (default build/win-wineprefix); made
#                       once, then reused
# The Windows build's own variables: see scripts/build-windows.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ -z "${ZW_WIN_IN_NETNS:-}" ]; then
  start=$(date +%s)
  log=$(mktemp)
  bash scripts/build-windows.sh | tee "$log"
  exe=$(tail -n1 "$log")
  rm -f "$log"
  windir=$(dirname "$(dirname "$(dirname "$exe")")")

  linux=${ZW_LINUX_BUILD_DIR:-build/win-linux}
  if [ -z "${ZW_LINUX_BUILD_DIR:-}" ]; then
    export CCACHE_BASEDIR=$root
    cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZW_SANITIZE=OFF -DZW_TESTS=OFF >/dev/null
  fi
  cmake --build "$linux" --target zelk-wormhole zw-rendezvous-server zw-transit-relay
  echo "builds: $(( $(date +%s) - start )) s"

  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  exec $SUDO unshare -n env ZW_WIN_IN_NETNS=1 ZW_WIN_EXE="$exe" ZW_WIN_BUILD="$windir" \
    ZW_LINUX_BIN="$(realpath "$linux")" bash "$0" "$@"
fi

ip link set lo up

exe=$ZW_WIN_EXE
lbin=$ZW_LINUX_BIN
export WINEPREFIX=$(realpath -m "${ZW_WINEPREFIX:-build/win-wineprefix}")
export WINEDEBUG=-all
# Wine turns Unix arguments and file names into UTF-16 by the locale's
# character set: UTF-8 here, whatever the caller's environment says.
export LC_ALL=C.UTF-8
# No Mono or Gecko installers: the programs here need neither, and there is
# no network to fetch them from.
export WINEDLLOVERRIDES="mscoree,mshtml="

work=$(mktemp -d)
source scripts/local-servers.sh
pids=()  # transfer sides still running
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  zw_stop_servers
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Wine's server for this prefix starts here, inside the namespace: a server
# left from an earlier run goes first.
wineserver -k 2>/dev/null || true
start=$(date +%s)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  # wineboot leaves its server running for a few seconds; a second server
  # for the same prefix (-p below) cannot start until it has gone.
  wineserver -w
  echo "wine prefix made: $(( $(date +%s) - start )) s"
fi
wineserver -p
wine cmd /c exit 0 >/dev/null 2>&1
echo "wine ready: $(( $(date +%s) - start )) s"

passed=0
failed=0
check() {  # check LABEL COMMAND...: one result
  local label=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $label"
  else
    failed=$((failed + 1))
    echo "FAIL $label"
  fi
}
same() {               # same FILE FILE: equal bytes, with a diff when not
  if cmp -s "$1" "$2"; then return 0; fi
  echo "--- $1" && cat -A "$1" && echo "--- $2" && cat -A "$2"
  return 1
}
has() { grep -qF -- "$2" "$1" || { echo "no line with $2 in $1:" && cat -A "$1"; return 1; }; }

echo
echo "== Windows unit tests under Wine"
start=$(date +%s)
if ctest --test-dir "$ZW_WIN_BUILD" --output-on-failure --timeout 300 -j 2; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAIL Windows unit tests"
fi
echo "Windows unit tests: $(( $(date +%s) - start )) s"

zw_start_server "$work/rendezvous.out" "$lbin/devserver/rendezvous/zw-rendezvous-server" \
  --port 0 --report "$work/rendezvous.report"
zw_start_server "$work/relay.out" "$lbin/devserver/relay/zw-transit-relay" --port 0 --report "$work/relay.report"
zw_start_server "$work/cut.out" "$lbin/devserver/relay/zw-transit-relay" --cut-after 200000 \
  --port 0 --report "$work/cut.report"
url=$(head -n1 "$work/rendezvous.out")
relay=$(head -n1 "$work/relay.out")
cutrelay=$(head -n1 "$work/cut.out")
common=(--rendezvous "$url" --appid test.zelk.app/windows --timeout 60s)

# One side of a transfer: "win" is the exe under Wine, "linux" the Linux
# sidecar. It replaces the shell it runs in (call it in a subshell), so
# that a background side's $! is the program itself.
side() {
  local kind=$1
  shift
  if [ "$kind" = win ]; then exec wine "$exe" "$@"; else exec "$lbin/sidecars/zelk-wormhole/zelk-wormhole" "$@"; fi
}
# A path as the Windows side names it: Wine's drive Z: is /.
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

# pair NAME SENDER COMMAND RECEIVER COMMAND SENDER-ARGS... -- RECEIVER-ARGS...
# Runs one transfer; the event lines go to $work/NAME.send and NAME.recv,
# the exit statuses to $sstatus and $rstatus. A receiver argument CODE is
# replaced by the sender's code (CODE-WRONG by the same nameplate with
# other words).
pair() {
  local name=$1 skind=$2 scmd=$3 rkind=$4 rcmd=$5
  shift 5
  local -a sargs=() rargs=()
  while [ "$1" != "--" ]; do sargs+=("$1"); shift; done
  shift
  # The files exist before the sender starts: its own shell opens them,
  # maybe after the first look for the code below.
  : >"$work/$name.send"
  side "$skind" "$scmd" "${common[@]}" "${sargs[@]}" >"$work/$name.send" 2>"$work/$name.send.err" &
  local spid=$!
  pids+=($spid)
  local code=""
  for _ in $(seq 600); do
    code=$(sed -n 's/.*"type":"code","code":"\([^"]*\)".*/\1/p' "$work/$name.send")
    [ -n "$code" ] && break
    kill -0 "$spid" 2>/dev/null || break
    sleep 0.05
  done
  local a
  for a in "$@"; do
    case $a in
      CODE) rargs+=("$code") ;;
      CODE-WRONG) rargs+=("${code%%-*}-wrong-words") ;;
      *) rargs+=("$a") ;;
    esac
  done
  rstatus=0
  (side "$rkind" "$rcmd" "${common[@]}" "${rargs[@]}") >"$work/$name.recv" 2>"$work/$name.recv.err" || rstatus=$?
  if [ "${stop_sender:-}" = 1 ]; then kill "$spid" 2>/dev/null || true; fi
  sstatus=0
  wait "$spid" || sstatus=$?
}

# The lines with the parts that differ between runs made equal: the code,
# and the path (a Windows path on one side, another folder on the other).
norm() { sed -e 's/"code":"[^"]*"/"code":"CODE"/' -e 's/"path":"[^"]*"/"path":"PATH"/' "$1" >"$1.norm"; }
same_lines() { norm "$1" && norm "$2" && same "$1.norm" "$2.norm"; }

msg='héllo ✓ привет 🙂 <&> "quoted"'
echo
echo "== text, both ways: \"$msg\""
pair text-ref linux send-text linux recv-text --message "$msg" -- --code CODE
pair text-wl win send-text linux recv-text --message "$msg" -- --code CODE
check "Windows sends a text, Linux receives it" [ "$sstatus$rstatus" = 00 ]
check "the Linux receiver's lines are the reference's, byte for byte" same "$work/text-wl.recv" "$work/text-ref.recv"
check "the Windows sender's lines are the Linux sender's (code aside)" same_lines "$work/text-wl.send" "$work/text-ref.send"
pair text-lw linux send-text win recv-text --message "$msg" -- --code CODE
check "Linux sends a text, Windows receives it" [ "$sstatus$rstatus" = 00 ]
check "the Windows receiver's lines are the Linux receiver's, byte for byte" same "$work/text-lw.recv" "$work/text-ref.recv"

echo
echo "== files, direct (10.99.0.1 on lo, no relay)"
ip addr add 10.99.0.1/32 dev lo
mkdir -p "$work/in" "$work/ref" "$work/wl" "$work/lw"
uname='héllo ✓ привет 🙂.bin'
head -c $((3 * 1024 * 1024 + 12345)) /dev/urandom >"$work/in/$uname"
pair file-ref linux send-file linux recv --path "$work/in/$uname" --direct-only -- --code CODE --out "$work/ref"
check "reference Linux to Linux" [ "$sstatus$rstatus" = 00 ]
pair file-wl win send-file linux recv --path "$(winpath "$work/in/$uname")" --direct-only -- --code CODE --out "$work/wl"
check "Windows sends a file with that name, Linux receives it" [ "$sstatus$rstatus" = 00 ]
check "the bytes arrive under the same name" same "$work/in/$uname" "$work/wl/$uname"
check "the Windows sender's lines are the Linux sender's (code and path aside)" \
  same_lines "$work/file-wl.send" "$work/file-ref.send"
check "the Linux receiver's lines are the reference's (path aside)" same_lines "$work/file-wl.recv" "$work/file-ref.recv"
pair file-lw linux send-file win recv --path "$work/in/$uname" --direct-only -- --code CODE --out "$(winpath "$work/lw")"
check "Linux sends a file with that name, Windows receives it" [ "$sstatus$rstatus" = 00 ]
check "the bytes are saved under the same name" same "$work/in/$uname" "$work/lw/$uname"
check "the Windows receiver's lines are the Linux receiver's (path aside)" \
  same_lines "$work/file-lw.recv" "$work/file-ref.recv"
check "the Windows path is in the file line" has "$work/file-lw.recv" "\"path\":\"Z:\\\\tmp"
ip addr del 10.99.0.1/32 dev lo

echo
echo "== folders, direct: sent as a zip stream, saved with --extract"
ip addr add 10.99.0.1/32 dev lo
folder="$work/folders/héllo ✓ привет 🙂"
mkdir -p "$folder/sub/empty" "$work/fref" "$work/fwl" "$work/flw"
head -c 300000 /dev/urandom >"$folder/sub/$uname"
printf 'ü' >"$folder/日本語.txt"
: >"$folder/empty.txt"
pair folder-ref linux send-file linux recv --path "$folder" --direct-only -- --code CODE --out "$work/fref" --extract
check "reference Linux to Linux" [ "$sstatus$rstatus" = 00 ]
pair folder-wl win send-file linux recv --path "$(winpath "$folder")" --direct-only -- --code CODE --out "$work/fwl" \
  --extract
check "Windows sends a folder, Linux extracts it" [ "$sstatus$rstatus" = 00 ]
check "the tree arrives as it was" diff -r "$folder" "$work/fwl/$(basename "$folder")"
check "the Windows sender's lines are the Linux sender's (code and path aside)" \
  same_lines "$work/folder-wl.send" "$work/folder-ref.send"
check "the Linux receiver's lines are the reference's (path aside)" \
  same_lines "$work/folder-wl.recv" "$work/folder-ref.recv"
mkdir -p "$work/flw/$(basename "$folder")"
pair folder-lw linux send-file win recv --path "$folder" --direct-only -- --code CODE --out "$(winpath "$work/flw")" \
  --extract
check "Linux sends a folder, Windows extracts it" [ "$sstatus$rstatus" = 00 ]
check "beside the folder of that name that was there" diff -r "$folder" "$work/flw/$(basename "$folder") (2)"
check "the Windows receiver's lines are the Linux receiver's (path aside)" \
  same_lines "$work/folder-lw.recv" "$work/folder-ref.recv"
check "the new name is in the file line" has "$work/folder-lw.recv" ' (2)","bytes":300002}'
mkdir -p "$work/folders/devices" "$work/folders/cases" "$work/fcase"
printf 'not a device' >"$work/folders/devices/CON.txt"
printf '1' >"$work/folders/cases/a.txt"
printf '2' >"$work/folders/cases/A.txt"
# A sender refuses what a receiver on any system would: the Linux sender
# does not offer a folder that holds a name Windows treats specially.
sstatus=0
(side linux send-file "${common[@]}" --path "$work/folders/devices" --direct-only) >"$work/folder-dev.send" \
  2>"$work/folder-dev.send.err" || sstatus=$?
check "a device name inside a folder is refused by the sender, before its offer" [ "$sstatus" = 1 ]
check "with the entry named" has "$work/folder-dev.send" \
  'CON.txt: the name cannot be sent: \"CON\" is a device name on Windows"}'
check "and no code given" [ -z "$(grep '"type":"code"' "$work/folder-dev.send")" ]
pair folder-case linux send-file win recv --path "$work/folders/cases" --direct-only -- --code CODE \
  --out "$(winpath "$work/fcase")" --extract
check "names that differ only in case are refused" [ "$sstatus$rstatus" = 11 ]
check "as one path" has "$work/folder-case.recv" 'land on the same path'
check "and nothing left" [ -z "$(ls -A "$work/fcase")" ]
ip addr del 10.99.0.1/32 dev lo

echo
echo "== files through the relay (no direct hint at all)"
common+=(--transit "$relay")
paired() { grep -c '"event":"paired"' "$work/relay.report" || true; }
mkdir -p "$work/wl-relay" "$work/lw-relay"
head -c $((1024 * 1024)) /dev/urandom >"$work/in/relay.bin"
before=$(paired)
pair relay-wl win send-file linux recv --path "$(winpath "$work/in/relay.bin")" -- --code CODE --out "$work/wl-relay"
check "Windows sends through the relay" [ "$sstatus$rstatus" = 00 ]
check "the relay paired them" [ "$(paired)" = $((before + 1)) ]
check "the bytes arrive" same "$work/in/relay.bin" "$work/wl-relay/relay.bin"
printf 'the earlier file' >"$work/lw-relay/relay.bin"
pair relay-lw linux send-file win recv --path "$work/in/relay.bin" -- --code CODE --out "$(winpath "$work/lw-relay")"
check "Windows receives through the relay" [ "$sstatus$rstatus" = 00 ]
check "the relay paired them" [ "$(paired)" = $((before + 2)) ]
check "an older file of the same name is replaced" same "$work/in/relay.bin" "$work/lw-relay/relay.bin"
check "nothing else is left in the folder" [ "$(ls -A "$work/lw-relay")" = relay.bin ]

echo
echo "== offered names"
mkdir -p "$work/names" "$work/volume" "$work/device"
printf 'from a Windows path' >"$work/names/C:\\Users\\someone\\report.txt"
pair volume linux send-file win recv --path "$work/names/C:\\Users\\someone\\report.txt" -- \
  --code CODE --out "$(winpath "$work/volume")"
check "a name with a volume and \\ parts is received" [ "$sstatus$rstatus" = 00 ]
check "and saved under its last part" same "$work/names/C:\\Users\\someone\\report.txt" "$work/volume/report.txt"
check "the file line shows the whole offered name" has "$work/volume.recv" '"name":"C:\\Users\\someone\\report.txt"'
printf 'not a device' >"$work/names/CON.txt"
stop_sender=1 pair device linux send-file win recv --path "$work/names/CON.txt" -- \
  --code CODE --out "$(winpath "$work/device/out")"
check "a device name is refused" [ "$rstatus" = 1 ]
check "with a clear error" same "$work/device.recv" <(printf '%s\n' \
  '{"type":"error","error":"offered name \"CON.txt\": \"CON\" is a device name on Windows"}')
check "before anything is written" [ -z "$(ls -A "$work/device")" ]

echo
echo "== failures: the same error lines as the Linux sidecar"
common=(--rendezvous "$url" --appid test.zelk.app/windows --timeout 60s --transit "$cutrelay")
head -c $((2 * 1024 * 1024)) /dev/urandom >"$work/in/cut.bin"
mkdir -p "$work/cut-ref" "$work/cut-lw"
printf 'the earlier file' >"$work/cut-ref/cut.bin"
printf 'the earlier file' >"$work/cut-lw/cut.bin"
pair cut-ref linux send-file linux recv --path "$work/in/cut.bin" -- --code CODE --out "$work/cut-ref"
pair cut-lw linux send-file win recv --path "$work/in/cut.bin" -- --code CODE --out "$(winpath "$work/cut-lw")"
# Which side notices the cut first is a race on Linux as well: the error
# line is one of those a Linux run gives, whichever it is.
recv_cut=('{"type":"error","error":"unexpected EOF"}'
  '{"type":"error","error":"TransferError: transfer failed on the sending side"}')
send_cut=('{"type":"error","error":"write: connection reset by peer"}'
  '{"type":"error","error":"read: connection reset by peer"}'
  '{"type":"error","error":"TransferError: transfer failed on the receiving side"}')
last_is_one_of() {  # last_is_one_of FILE LINE...: the file's last line is one of these
  local file=$1 last l
  last=$(tail -n1 "$file")
  shift
  for l in "$@"; do [ "$last" = "$l" ] && return 0; done
  echo "unexpected last line in $file: $(tail -n1 "$file" | cat -A)"
  return 1
}
check "the Linux reference fails the same way" last_is_one_of "$work/cut-ref.recv" "${recv_cut[@]}"
check "a cut relay fails the Windows receiver" [ "$rstatus" = 1 ]
check "with one of the Linux receiver's error lines" last_is_one_of "$work/cut-lw.recv" "${recv_cut[@]}"
check "and only that line" [ "$(wc -l <"$work/cut-lw.recv")" = 1 ]
check "the older file is left untouched" [ "$(cat "$work/cut-lw/cut.bin")" = "the earlier file" ]
check "and no partial file is left" [ "$(ls -A "$work/cut-lw")" = cut.bin ]
pair cut-wl win send-file linux recv --path "$(winpath "$work/in/cut.bin")" -- --code CODE --out "$work/cut-ref"
check "the Linux reference's sender fails the same way" last_is_one_of "$work/cut-ref.send" "${send_cut[@]}"
check "a cut relay fails the Windows sender" [ "$sstatus" = 1 ]
check "with one of the Linux sender's error lines" last_is_one_of "$work/cut-wl.send" "${send_cut[@]}"
head -n1 "$work/cut-wl.send" >"$work/cut-wl.code"
head -n1 "$work/cut-ref.send" >"$work/cut-ref.code"
check "after its code line, as on Linux" same_lines "$work/cut-wl.code" "$work/cut-ref.code"

pair wrong-ref linux send-text linux recv-text --message "$msg" -- --code CODE-WRONG
pair wrong-lw linux send-text win recv-text --message "$msg" -- --code CODE-WRONG
check "a wrong code fails the Windows receiver" [ "$rstatus" = 1 ]
check "with the Linux receiver's error line" same "$work/wrong-lw.recv" "$work/wrong-ref.recv"
pair wrong-wl win send-text linux recv-text --message "$msg" -- --code CODE-WRONG
check "and the Windows sender" [ "$sstatus" = 1 ]
check "with the Linux sender's lines (code aside)" same_lines "$work/wrong-wl.send" "$work/wrong-ref.send"

echo
echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
