#!/usr/bin/env python3
"""Throughput and memory of a file transfer over loopback, against floors.

In one run, for a random file of the given size:
  (a) the transfer: send-file to recv between two sidecar processes, direct
      (the sender advertises 10.99.0.1, which this script's private network
      namespace puts on lo); wall time from the sender's start to its
      "complete" line (the receiver has acknowledged every byte) and to both
      exits (the file also durable on disk and renamed); peak resident
      memory and CPU time of each sidecar (from wait4); how busy the whole
      machine was until the acknowledgement;
  (b) the crypto floor: crypto-floor over the same bytes (the slower of
      hash+seal and open+hash, one thread each, the cryptography alone);
  (c) a plain loopback TCP copy of the same bytes into a file (tcp-copy).
Must run inside a private network namespace (bench/run-throughput.sh does it).

usage: throughput.py BUILD_DIR WORK_DIR SIZE_MIB [SIZE_MIB...]
ZW_BENCH_FLAGS (optional): more flags for both sidecars, e.g.
"--events extended" to measure the cost of the extended event lines.
"""
import json
import os
import subprocess
import sys
import threading
import time

build, work = sys.argv[1], sys.argv[2]
sizes = [int(s) for s in sys.argv[3:]] or [1024]
sidecar = f"{build}/sidecars/zelk-wormhole/zelk-wormhole"


def cpu_times():
    """System-wide CPU seconds so far: (busy, idle), over all cores."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    ticks = os.sysconf("SC_CLK_TCK")
    idle = fields[3] + fields[4]
    return (sum(fields[:8]) - idle) / ticks, idle / ticks


def spawn(args):
    return subprocess.Popen(args, stdout=subprocess.PIPE, text=True)


def reap(p):
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    p.cpu = (usage.ru_utime, usage.ru_stime)
    return usage.ru_maxrss / 1024  # MiB


server = spawn([f"{build}/devserver/rendezvous/zw-rendezvous-server", "--port", "0"])
try:
    url = server.stdout.readline().strip()
    common = ["--rendezvous", url, "--appid", "bench.zelk.app/throughput", *os.environ.get("ZW_BENCH_FLAGS", "").split()]
    for size in sizes:
        src = os.path.join(work, f"random-{size}.bin")
        out = os.path.join(work, "out")
        os.makedirs(out, exist_ok=True)
        with open(src, "wb") as f:
            for _ in range(size):
                f.write(os.urandom(1 << 20))
        nbytes = size << 20
        mb = nbytes / 1e6

        cpu_start = cpu_times()
        start = time.perf_counter()
        sender = spawn([sidecar, "send-file", *common, "--direct-only", "--path", src])
        code = None
        while code is None:  # with extended events, phase lines come first
            code = json.loads(sender.stdout.readline()).get("code")
        receiver = spawn([sidecar, "recv", *common, "--code", code, "--out", out])
        # The sender completes once the receiver has acknowledged every byte;
        # the receiver then still makes its file durable (fsync) and renames it.
        send_out = []

        cpu_acked = []

        def read_sender():
            for line in sender.stdout:
                send_out.append((time.perf_counter(), line))
                if '"complete"' in line:
                    cpu_acked.append(cpu_times())
        reader = threading.Thread(target=read_sender)
        reader.start()
        recv_rss = reap(receiver)
        recv_lines = receiver.stdout.read()
        reader.join()
        send_rss = reap(sender)
        send_lines = "".join(line for _, line in send_out)
        took = time.perf_counter() - start
        acked = next((t for t, line in send_out if '"complete"' in line), start + took) - start
        if receiver.returncode != 0 or sender.returncode != 0:
            sys.exit(f"transfer failed: {recv_lines} {send_lines}")
        same = subprocess.run(["cmp", "-s", src, os.path.join(out, os.path.basename(src))]).returncode == 0
        if not same:
            sys.exit("received file differs")
        os.remove(os.path.join(out, os.path.basename(src)))

        floor_lines = subprocess.run([f"{build}/bench/crypto-floor", src], stdout=subprocess.PIPE, text=True,
                                     check=True).stdout
        floor = float(floor_lines.split("floor ")[1].split()[0])
        copy_line = subprocess.run([f"{build}/bench/tcp-copy", src, os.path.join(work, "copy.bin")],
                                   stdout=subprocess.PIPE, text=True, check=True).stdout
        os.remove(os.path.join(work, "copy.bin"))
        tcp = float(copy_line.split()[2])
        rate = mb / took
        print(f"== {size} MiB")
        print(f"transfer:     {took:.3f} s, {rate:.1f} MB/s (until both exit, the file durable on disk)")
        print(f"acknowledged: {acked:.3f} s, {mb / acked:.1f} MB/s (until the sender's complete line); "
              f"transfer/crypto floor at that point: {(mb / acked) / floor:.3f}")
        print(floor_lines.rstrip())
        print(copy_line.rstrip())
        print(f"transfer/crypto floor: {rate / floor:.3f}; transfer/tcp copy: {rate / tcp:.3f}")
        print(f"peak RSS: sender {send_rss:.1f} MiB, receiver {recv_rss:.1f} MiB")
        if cpu_acked:
            busy, idle = (cpu_acked[0][0] - cpu_start[0], cpu_acked[0][1] - cpu_start[1])
            print(f"machine until acknowledged: {os.cpu_count()} cores, {busy:.2f} CPU-s busy, {idle:.2f} idle "
                  f"({100 * busy / (busy + idle):.0f}% busy)")
        print(f"cpu (user+sys s): sender {sender.cpu[0]:.2f}+{sender.cpu[1]:.2f}, "
              f"receiver {receiver.cpu[0]:.2f}+{receiver.cpu[1]:.2f}")
        os.remove(src)
finally:
    server.kill()
    server.wait()
