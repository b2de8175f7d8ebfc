# Sourced by the scripts that start the local rendezvous server and transit
# relay. The caller stops them from its own EXIT trap with zw_stop_servers.

zw_server_pids=()

# zw_start_server OUT PROGRAM ARGS...: starts a server whose first output
# line is where it listens, and waits up to 10 s for that line (read it
# with `head -n1 OUT`). Call it directly, never inside $(...): a command
# substitution runs in a subshell, and the server's process id would be
# lost to zw_stop_servers.
zw_start_server() {
  local out=$1
  shift
  "$@" >"$out" 2>&1 &
  zw_server_pids+=($!)
  for _ in $(seq 200); do
    [ -s "$out" ] && break
    sleep 0.05
  done
  [ -s "$out" ] || {
    echo "server did not start: $*" >&2
    cat "$out" >&2
    return 1
  }
}

# Stops every server started here, by process id, and waits for them.
zw_stop_servers() {
  local p
  for p in "${zw_server_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${zw_server_pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
