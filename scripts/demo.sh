#!/usr/bin/env bash
# The main job, end to end on this machine: installs what the build needs,
# builds the sidecar and the local servers, starts the rendezvous server and
# the transit relay on loopback, and runs a real text transfer, a real
# file transfer and a real folder transfer (received with --extract)
# between two sidecar processes, printing both processes' event lines.
#
# Everything runs inside a private network namespace: the sending sidecar
# advertises its interface addresses to the receiver, and there the only
# one is the test address 10.99.0.1 on lo.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ -z "${ZW_DEMO_IN_NETNS:-}" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF >/dev/null
  cmake --build build/release --target zelk-wormhole zw-rendezvous-server zw-transit-relay
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  exec $SUDO unshare -n env ZW_DEMO_IN_NETNS=1 bash "$0" "$@"
fi

ip link set lo up
ip addr add 10.99.0.1/32 dev lo

bin=$root/build/release
work=$(mktemp -d)
source scripts/local-servers.sh
cleanup() {
  zw_stop_servers
  rm -rf "$work"
}
trap cleanup EXIT

zw_start_server "$work/rendezvous.out" "$bin/devserver/rendezvous/zw-rendezvous-server" --port 0
zw_start_server "$work/relay.out" "$bin/devserver/relay/zw-transit-relay" --port 0
url=$(head -n1 "$work/rendezvous.out")
relay=$(head -n1 "$work/relay.out")
echo "rendezvous server: $url"
echo "transit relay:     $relay"
common=(--rendezvous "$url" --transit "$relay" --appid demo.zelk.app/wormhole)

# Runs one transfer: the sender's first line carries the code for the receiver.
transfer() {
  local label=$1 sendcmd=$2 recvcmd=$3
  shift 3
  local -a sendargs=() recvargs=()
  while [ "$1" != "--" ]; do sendargs+=("$1"); shift; done
  shift
  recvargs=("$@")
  echo
  echo "== $label"
  mkfifo "$work/sender.pipe"
  "$bin/sidecars/zelk-wormhole/zelk-wormhole" "$sendcmd" "${common[@]}" "${sendargs[@]}" >"$work/sender.pipe" &
  local sender=$!
  exec 3<"$work/sender.pipe"
  local first code
  read -r first <&3
  echo "sender:   $first"
  code=$(printf '%s' "$first" | sed -n 's/.*"code":"\([^"]*\)".*/\1/p')
  "$bin/sidecars/zelk-wormhole/zelk-wormhole" "$recvcmd" "${common[@]}" --code "$code" "${recvargs[@]}" |
    sed 's/^/receiver: /'
  local rest
  while read -r rest <&3; do echo "sender:   $rest"; done
  exec 3<&-
  wait "$sender"
  rm -f "$work/sender.pipe"
}

transfer "text" send-text recv-text --message "Hello from the sending sidecar <3" --

head -c $((8 * 1024 * 1024)) /dev/urandom >"$work/holiday.bin"
transfer "file (8 MiB)" send-file recv --path "$work/holiday.bin" -- --out "$work/received"
if cmp -s "$work/holiday.bin" "$work/received/holiday.bin"; then
  echo "received file is byte-identical ($(stat -c %s "$work/received/holiday.bin") bytes)"
else
  echo "received file differs" >&2
  exit 1
fi

# A folder: a few files in nested folders and an empty one, sent as its zip
# stream and received as a folder.
mkdir -p "$work/album/2024/summer" "$work/album/empty"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$work/album/2024/summer/beach.bin"
head -c 200000 /dev/urandom >"$work/album/2024/notes.bin"
printf 'a folder sent as it is\n' >"$work/album/readme.txt"
transfer "folder (3 files, 3 folders)" send-file recv --path "$work/album" -- --out "$work/received" --extract
if diff -r "$work/album" "$work/received/album" >/dev/null; then
  echo "received folder is identical ($(find "$work/received/album" -type f | wc -l) files," \
    "$(find "$work/received/album" -mindepth 1 -type d | wc -l) folders)"
else
  echo "received folder differs" >&2
  exit 1
fi
