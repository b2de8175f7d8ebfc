#!/usr/bin/env python3
"""Median wall time of a complete text transfer on loopback, and its floor.

One run: start the sending sidecar, read its code, start the receiving
sidecar, wait until both have exited. The local rendezvous server runs for
the whole measurement. The floor is the median of a bare WebSocket
connect-and-welcome round trip to the same server (ws-welcome).

usage: text_latency.py BUILD_DIR [RUNS]
"""
import json
import statistics
import subprocess
import sys
import time

build = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
sidecar = f"{build}/sidecars/zelk-wormhole/zelk-wormhole"

server = subprocess.Popen([f"{build}/devserver/rendezvous/zw-rendezvous-server", "--port", "0"],
                          stdout=subprocess.PIPE, text=True)
try:
    url = server.stdout.readline().strip()
    common = ["--rendezvous", url, "--appid", "bench.zelk.app/latency"]
    times = []
    for i in range(runs + 1):  # the first run warms up and is not counted
        start = time.perf_counter()
        sender = subprocess.Popen([sidecar, "send-text", *common, "--message", f"ping {i}"],
                                  stdout=subprocess.PIPE, text=True)
        code = json.loads(sender.stdout.readline())["code"]
        receiver = subprocess.run([sidecar, "recv-text", *common, "--code", code],
                                  stdout=subprocess.PIPE, text=True, check=False)
        rest = sender.stdout.read()
        sender.wait()
        took = time.perf_counter() - start
        if receiver.returncode != 0 or sender.returncode != 0 or '"complete"' not in rest:
            sys.exit(f"run {i} failed: {receiver.stdout} {rest}")
        if i > 0:
            times.append(took * 1000)
    floor_out = subprocess.run([f"{build}/bench/ws-welcome", url, str(max(runs, 20))],
                               stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    median = statistics.median(times)
    floor = float(floor_out[0])
    print(f"text transfer: median {median:.1f} ms over {len(times)} runs "
          f"(min {min(times):.1f}, max {max(times):.1f})")
    print(f"websocket connect+welcome floor: median {floor:.3f} ms (min {float(floor_out[1]):.3f})")
    print(f"ratio transfer/floor: {median / floor:.1f}")
finally:
    server.kill()
    server.wait()
