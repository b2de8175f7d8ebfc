#!/usr/bin/env bash
# The network lab: two sites behind NAT and a public namespace with the
# rendezvous server and the transit relay, each site's WAN link emulated by
# zw-wan-link (delay, rate behind a bounded buffer, loss, outage). See
# README.md beside this file for the topology and the controls.
#
# As a command:
#   lab.sh up [OPTIONS]          bring a lab up; prints its KEY=VALUE lines (also in $DIR/env)
#   lab.sh down ID               stop its processes, remove its namespaces
#   lab.sh run [OPTIONS] -- CMD  up, run CMD with the KEY=VALUE lines in its environment, down
#   lab.sh exec ID NODE CMD...   run CMD in a node's namespace (pub, ra, rb, a1, a2, b1, b2)
#   lab.sh outage ID SITE on|off [up|down]
#   lab.sh loss ID SITE P [up|down]
#   lab.sh stats ID SITE         the link's counters (in its log)
#   lab.sh list                  ids of the labs whose namespaces exist
# OPTIONS: --build DIR (where zw-wan-link and the local servers were built;
# default build/release), --delay 20ms, --rate 50mbit, --buffer 50ms,
# --loss P, --no-servers. SITE is a or b; "up" is the site-to-public
# direction, "down" the other, both when left out.
#
# Sourced (`source testing/netlab/lab.sh`), it defines the same as functions
# that work on the lab named by $ZW_NETLAB_ID: netlab_up [OPTIONS] (sets the
# ZW_NETLAB_* variables; the caller installs `trap netlab_down EXIT`),
# netlab_down, netlab_exec NODE CMD..., netlab_outage SITE on|off [up|down],
# netlab_loss SITE P [up|down], netlab_stats SITE.
#
# Needs root, ip (iproute2), nsenter (util-linux), iptables, /dev/net/tun.

_netlab_src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
_netlab_root=$(cd "$_netlab_src/../.." && pwd)

# The lab's fixed addresses (documentation and private ranges, inside its
# namespaces only).
ZW_NETLAB_PUBLIC=203.0.113.1
_netlab_wan_a=198.51.100.1
_netlab_wan_b=192.0.2.1
_netlab_lan_a=192.168.1
_netlab_lan_b=192.168.2

_netlab_ns() { echo "zwl-$ZW_NETLAB_ID-$1"; }

# _netlab_in NODE CMD...: CMD inside the node's network namespace.
_netlab_in() {
  local node=$1
  shift
  nsenter --net="/var/run/netns/$(_netlab_ns "$node")" "$@"
}

# _netlab_start NAME LOGFILE CMD...: starts CMD in the background, records
# its process id in $ZW_NETLAB_DIR/NAME.pid and waits up to 10 s for the
# first line of its output.
_netlab_start() {
  local name=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 </dev/null &
  echo "$!" >"$ZW_NETLAB_DIR/$name.pid"
  local _
  for _ in $(seq 200); do
    [ -s "$log" ] && return 0
    kill -0 "$(cat "$ZW_NETLAB_DIR/$name.pid")" 2>/dev/null || break
    sleep 0.05
  done
  echo "netlab: $name did not start: $*" >&2
  cat "$log" >&2
  return 1
}

# _netlab_stop NAME:PROGRAM...: stops processes started by _netlab_start,
# by their recorded ids, each only if it is still the program that was
# started (an id may have been reused); all are signalled first, then
# waited for (a link takes about a second to close its TUN devices).
_netlab_stop() {
  local item pid pids=() _
  for item in "$@"; do
    local pidfile=$ZW_NETLAB_DIR/${item%%:*}.pid
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    rm -f "$pidfile"
    if [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "${item#*:}"; then
      kill "$pid" 2>/dev/null && pids+=("$pid")
    fi
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 200); do
      kill -0 "$pid" 2>/dev/null || continue 2
      sleep 0.025
    done
    kill -9 "$pid" 2>/dev/null || true  # still there after 5 s
  done
}

# The lab's set-up, run by netlab_up in a bash of its own with set -e (a
# subshell would not do: bash ignores set -e inside a tested command).
_netlab_build() {
  local delay=$1 rate=$2 buffer=$3 loss=$4 servers=$5 build=$6
  local wan_link=$build/testing/netlab/zw-wan-link
  [ -x "$wan_link" ] || { echo "netlab: no $wan_link (build the target zw-wan-link)" >&2; return 1; }
  [ "$(id -u)" -eq 0 ] || { echo "netlab: needs root (network namespaces)" >&2; return 1; }
  command -v iptables >/dev/null || { echo "netlab: needs iptables (bash scripts/install-deps.sh)" >&2; return 1; }
  [ -c /dev/net/tun ] || { echo "netlab: needs /dev/net/tun" >&2; return 1; }

  # Few processes: one `ip -batch` per namespace, one shell for its
  # settings, one iptables-restore per router (each process start costs
  # tens of milliseconds on a busy machine).
  local node nodes=(pub ra rb a1 a2 b1 b2)
  for node in "${nodes[@]}"; do echo "netns add $(_netlab_ns "$node")"; done | ip -batch -
  local settings
  for node in "${nodes[@]}"; do
    # IPv4 only: the lab's links carry nothing the tests did not send.
    settings="echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6"
    case $node in
      pub) settings+="; echo 1 >/proc/sys/net/ipv4/ip_forward" ;;
      r?) settings+="; echo 1 >/proc/sys/net/ipv4/ip_forward"
        # Bridged frames within a LAN do not go through the router's iptables.
        settings+="; f=/proc/sys/net/bridge/bridge-nf-call-iptables; [ ! -e \$f ] || echo 0 >\$f" ;;
    esac
    _netlab_in "$node" sh -c "$settings"
  done

  # The public side: the servers' address on lo, one WAN link (a TUN device)
  # per site, and every other destination silently dropped (no ICMP error),
  # private addresses above all, as on the internet.
  ip -n "$(_netlab_ns pub)" -batch - <<EOB
link set lo up
addr add $ZW_NETLAB_PUBLIC/32 dev lo
route add blackhole default
tuntap add dev wana mode tun
link set wana up
route add $_netlab_wan_a/32 dev wana src $ZW_NETLAB_PUBLIC
tuntap add dev wanb mode tun
link set wanb up
route add $_netlab_wan_b/32 dev wanb src $ZW_NETLAB_PUBLIC
EOB
  local site wan lan h
  for site in a b; do
    if [ $site = a ]; then wan=$_netlab_wan_a lan=$_netlab_lan_a; else wan=$_netlab_wan_b lan=$_netlab_lan_b; fi
    # The site's router: its WAN side a TUN device, its LAN a bridge with
    # one veth per host.
    ip -n "$(_netlab_ns "r$site")" -batch - <<EOB
link set lo up
tuntap add dev wan0 mode tun
addr add $wan/32 dev wan0
link set wan0 up
route add default dev wan0 src $wan
link add lan0 type bridge
addr add $lan.1/24 dev lan0
link set lan0 up
link add port1 type veth peer name eth0 netns $(_netlab_ns "${site}1")
link set port1 master lan0 up
link add port2 type veth peer name eth0 netns $(_netlab_ns "${site}2")
link set port2 master lan0 up
EOB
    # NAT out of the WAN side; nothing comes in that the site did not ask
    # for, and what is dropped is dropped silently.
    _netlab_in "r$site" iptables-restore <<EOR
*nat
-A POSTROUTING -o wan0 -j MASQUERADE
COMMIT
*filter
-A INPUT -i wan0 -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
-A INPUT -i wan0 -j DROP
-A FORWARD -i wan0 -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
-A FORWARD -i wan0 -j DROP
COMMIT
EOR
    for h in 1 2; do
      ip -n "$(_netlab_ns "$site$h")" -batch - <<EOB
link set lo up
addr add $lan.$((h + 1))/24 dev eth0
link set eth0 up
route add default via $lan.1
EOB
    done
    # The WAN link between the router and the public side.
    local rt=(--realtime)
    [ "${ZW_NETLAB_REALTIME:-1}" = 1 ] || rt=()
    _netlab_start "link-$site" "$ZW_NETLAB_DIR/link-$site.log" \
      "$wan_link" --a "/var/run/netns/$(_netlab_ns "r$site"):wan0" --b "/var/run/netns/$(_netlab_ns pub):wan$site" \
      --delay "$delay" --rate "$rate" --buffer "$buffer" --loss "$loss" --control "$ZW_NETLAB_DIR/link-$site.ctl" \
      "${rt[@]}"
    grep -qx ready "$ZW_NETLAB_DIR/link-$site.log" || { cat "$ZW_NETLAB_DIR/link-$site.log" >&2; return 1; }
  done

  if [ "$servers" = 1 ]; then
    local rdv=$build/devserver/rendezvous/zw-rendezvous-server relay=$build/devserver/relay/zw-transit-relay
    if [ ! -x "$rdv" ] || [ ! -x "$relay" ]; then
      echo "netlab: no local servers in $build (or --no-servers)" >&2
      return 1
    fi
    # nsenter runs the server in place of itself: the recorded id is the server's.
    _netlab_start rendezvous "$ZW_NETLAB_DIR/rendezvous.out" nsenter --net="/var/run/netns/$(_netlab_ns pub)" \
      "$rdv" --host "$ZW_NETLAB_PUBLIC" --port 4000 --report "$ZW_NETLAB_DIR/rendezvous.report"
    _netlab_start relay "$ZW_NETLAB_DIR/relay.out" nsenter --net="/var/run/netns/$(_netlab_ns pub)" \
      "$relay" --host "$ZW_NETLAB_PUBLIC" --port 4001 --report "$ZW_NETLAB_DIR/relay.report"
    echo "ZW_NETLAB_RENDEZVOUS=$(head -n1 "$ZW_NETLAB_DIR/rendezvous.out")" >>"$ZW_NETLAB_DIR/env"
    echo "ZW_NETLAB_RELAY=$(head -n1 "$ZW_NETLAB_DIR/relay.out")" >>"$ZW_NETLAB_DIR/env"
  fi
  {
    echo "ZW_NETLAB_PUBLIC=$ZW_NETLAB_PUBLIC"
    echo "ZW_NETLAB_DELAY=$delay"
    echo "ZW_NETLAB_RATE=$rate"
    echo "ZW_NETLAB_BUFFER=$buffer"
    for node in pub ra rb a1 a2 b1 b2; do echo "ZW_NETLAB_NS_${node^^}=$(_netlab_ns $node)"; done
    echo "ZW_NETLAB_ADDR_A1=$_netlab_lan_a.2"
    echo "ZW_NETLAB_ADDR_A2=$_netlab_lan_a.3"
    echo "ZW_NETLAB_ADDR_B1=$_netlab_lan_b.2"
    echo "ZW_NETLAB_ADDR_B2=$_netlab_lan_b.3"
    echo "ZW_NETLAB_WAN_A=$_netlab_wan_a"
    echo "ZW_NETLAB_WAN_B=$_netlab_wan_b"
  } >>"$ZW_NETLAB_DIR/env"
}

netlab_up() {
  local delay=20ms rate=50mbit buffer=50ms loss=0 servers=1 build=$_netlab_root/build/release
  while [ $# -gt 0 ]; do
    case $1 in
      --delay) delay=$2; shift 2 ;;
      --rate) rate=$2; shift 2 ;;
      --buffer) buffer=$2; shift 2 ;;
      --loss) loss=$2; shift 2 ;;
      --build) build=$2; shift 2 ;;
      --no-servers) servers=0; shift ;;
      *) echo "netlab: unknown option $1" >&2; return 2 ;;
    esac
  done
  # A fresh id per run: every name the lab makes carries it.
  local _
  for _ in 1 2 3 4 5; do
    ZW_NETLAB_ID=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
    [ -e "/var/run/netns/$(_netlab_ns pub)" ] || break
  done
  ZW_NETLAB_DIR=${TMPDIR:-/tmp}/zw-netlab-$ZW_NETLAB_ID
  export ZW_NETLAB_ID ZW_NETLAB_DIR
  mkdir -p "$ZW_NETLAB_DIR"
  printf 'ZW_NETLAB_ID=%s\nZW_NETLAB_DIR=%s\n' "$ZW_NETLAB_ID" "$ZW_NETLAB_DIR" >"$ZW_NETLAB_DIR/env"
  if ! bash -c 'set -euo pipefail; source "$1"; shift; _netlab_build "$@"' netlab-up "$_netlab_src/lab.sh" \
    "$delay" "$rate" "$buffer" "$loss" "$servers" "$build"; then
    netlab_down
    return 1
  fi
  set -a
  # shellcheck disable=SC1091
  source "$ZW_NETLAB_DIR/env"
  set +a
}

# Stops the lab's processes and removes its namespaces and files; harmless
# when called twice or for a lab that came up only in part.
netlab_down() {
  [ -n "${ZW_NETLAB_ID:-}" ] || return 0
  local dir=${ZW_NETLAB_DIR:-${TMPDIR:-/tmp}/zw-netlab-$ZW_NETLAB_ID}
  ZW_NETLAB_DIR=$dir
  if [ -d "$dir" ]; then
    _netlab_stop rendezvous:zw-rendezvous-server relay:zw-transit-relay link-a:zw-wan-link link-b:zw-wan-link
  fi
  local node
  for node in pub ra rb a1 a2 b1 b2; do
    [ -e "/var/run/netns/$(_netlab_ns $node)" ] && echo "netns del $(_netlab_ns $node)"
  done | ip -force -batch - 2>/dev/null
  rm -rf "$dir"
  return 0
}

netlab_exec() {
  local node=$1
  shift
  _netlab_in "$node" "$@"
}

# _netlab_control SITE COMMAND [up|down]: one command to a site's link.
_netlab_control() {
  local site=$1 cmd=$2 dir=${3:-}
  case $site in a | b) ;; *) echo "netlab: SITE is a or b, not \"$site\"" >&2; return 2 ;; esac
  case $dir in
    up) cmd="$cmd a-to-b" ;;
    down) cmd="$cmd b-to-a" ;;
    "") ;;
    *) echo "netlab: direction is up or down, not \"$dir\"" >&2; return 2 ;;
  esac
  local ctl=$ZW_NETLAB_DIR/link-$site.ctl
  [ -p "$ctl" ] || { echo "netlab: no lab $ZW_NETLAB_ID (no $ctl)" >&2; return 1; }
  echo "$cmd" >"$ctl"
}

netlab_outage() {
  case ${2:-} in on | off) ;; *) echo "netlab: outage SITE on|off [up|down]" >&2; return 2 ;; esac
  _netlab_control "$1" "outage $2" "${3:-}"
}
netlab_loss() { _netlab_control "$1" "loss $2" "${3:-}"; }

# Prints the link's counters (the link writes them to its log).
netlab_stats() {
  local log=$ZW_NETLAB_DIR/link-$1.log before
  before=$(wc -l <"$log")
  _netlab_control "$1" stats || return 1
  local _
  for _ in $(seq 100); do
    tail -n +"$((before + 1))" "$log" | grep -q '^ok: stats' && break
    sleep 0.02
  done
  tail -n +"$((before + 1))" "$log" | grep -E '^(a-to-b|b-to-a):' | sed 's/^a-to-b/up/; s/^b-to-a/down/'
}

_netlab_use() {  # _netlab_use ID: the lab a command names
  [ -n "${1:-}" ] || { echo "netlab: which lab? (lab.sh list)" >&2; exit 2; }
  ZW_NETLAB_ID=$1
  ZW_NETLAB_DIR=${TMPDIR:-/tmp}/zw-netlab-$1
  [ -e "/var/run/netns/$(_netlab_ns pub)" ] || [ -d "$ZW_NETLAB_DIR" ] || { echo "netlab: no lab $1" >&2; exit 1; }
}

_netlab_main() {
  local cmd=${1:-}
  shift || true
  case $cmd in
    up)
      netlab_up "$@" || exit 1
      cat "$ZW_NETLAB_DIR/env"
      ;;
    down) _netlab_use "${1:-}"; netlab_down ;;
    run)
      local opts=()
      while [ $# -gt 0 ] && [ "$1" != "--" ]; do opts+=("$1"); shift; done
      [ "${1:-}" = "--" ] && shift
      [ $# -gt 0 ] || { echo "netlab: run [OPTIONS] -- CMD..." >&2; exit 2; }
      trap netlab_down EXIT
      trap 'exit 130' INT TERM
      netlab_up "${opts[@]}" || exit 1
      "$@"
      ;;
    exec) _netlab_use "${1:-}"; shift; netlab_exec "$@" ;;
    outage) _netlab_use "${1:-}"; shift; netlab_outage "$@" ;;
    loss) _netlab_use "${1:-}"; shift; netlab_loss "$@" ;;
    stats) _netlab_use "${1:-}"; shift; netlab_stats "$@" ;;
    list)
      local f
      for f in /var/run/netns/zwl-*-pub; do
        [ -e "$f" ] && basename "$f" | sed 's/^zwl-//; s/-pub$//'
      done
      ;;
    *) sed -n '2,/^$/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  _netlab_main "$@"
fi
