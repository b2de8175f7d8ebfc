#!/usr/bin/env python3
"""Folder transfers over loopback against a single file of the same size.

For each case, a folder is sent with send-file and received with
recv --extract, then again with plain recv (its zip stream saved as it is),
then one file of the same total size is sent and received with plain recv. For each transfer: wall time from the sender's start until
both sidecars have exited (the folder extracted, renamed and on disk), the
rate over the files' total, peak resident memory of each side (wait4); for
the folder also the zip stream's size (the offer's bytes) against the
files' total. Direct connection: the sender advertises 10.99.0.1, which the
private network namespace of bench/run-folders.sh puts on lo.

usage: folders.py BUILD_DIR WORK_DIR SMALL_FILES SMALL_KIB LARGE_MIB
"""
import json
import os
import shutil
import subprocess
import sys
import time

build, work = sys.argv[1], sys.argv[2]
small_files, small_kib, large_mib = (int(x) for x in sys.argv[3:6])
sidecar = f"{build}/sidecars/zelk-wormhole/zelk-wormhole"


def spawn(args):
    return subprocess.Popen(args, stdout=subprocess.PIPE, text=True)


def reap(p):
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_maxrss / 1024  # MiB


def transfer(common, path, recv_flags):
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    start = time.perf_counter()
    sender = spawn([sidecar, "send-file", *common, "--direct-only", "--path", path])
    code = json.loads(sender.stdout.readline())["code"]
    receiver = spawn([sidecar, "recv", *common, "--events", "extended", "--code", code, "--out", out, *recv_flags])
    recv_rss = reap(receiver)
    recv_lines = [json.loads(l) for l in receiver.stdout.read().splitlines()]
    send_rss = reap(sender)
    took = time.perf_counter() - start
    if receiver.returncode != 0 or sender.returncode != 0:
        sys.exit(f"transfer failed: {recv_lines[-1]}")
    offer = next(l for l in recv_lines if l["type"] == "offer")
    saved = next(l for l in recv_lines if l["type"] == "file")
    if os.path.isdir(saved["path"]) and subprocess.run(["diff", "-r", "-q", path, saved["path"]]).returncode != 0:
        sys.exit("received tree differs")
    return took, send_rss, recv_rss, offer["bytes"]


def write_random(path, nbytes):
    with open(path, "wb") as f:
        while nbytes > 0:
            n = min(nbytes, 1 << 20)
            f.write(os.urandom(n))
            nbytes -= n


server = spawn([f"{build}/devserver/rendezvous/zw-rendezvous-server", "--port", "0"])
try:
    url = server.stdout.readline().strip()
    common = ["--rendezvous", url, "--appid", "bench.zelk.app/folders"]
    cases = []
    small = os.path.join(work, "small")
    for i in range(small_files):
        d = os.path.join(small, f"d{i % 100:02d}")
        os.makedirs(d, exist_ok=True)
        write_random(os.path.join(d, f"f{i:05d}.bin"), small_kib << 10)
    cases.append((f"{small_files} files of {small_kib} KiB in 100 folders", small, small_files * (small_kib << 10)))
    large = os.path.join(work, "large")
    os.makedirs(large)
    write_random(os.path.join(large, "large.bin"), large_mib << 20)
    cases.append((f"one file of {large_mib} MiB in a folder", large, large_mib << 20))
    for label, folder, total in cases:
        mb = total / 1e6
        took, send_rss, recv_rss, zipsize = transfer(common, folder, ["--extract"])
        ztook, zsend_rss, zrecv_rss, _ = transfer(common, folder, [])
        single = os.path.join(work, "single.bin")
        write_random(single, total)
        stook, ssend_rss, srecv_rss, _ = transfer(common, single, [])
        os.remove(single)
        print(f"== {label}: {total} bytes of files")
        print(f"folder (recv --extract): {took:.2f} s, {mb / took:.1f} MB/s; peak RSS sender {send_rss:.1f} MiB, "
              f"receiver {recv_rss:.1f} MiB")
        print(f"folder (recv, zip kept): {ztook:.2f} s, {mb / ztook:.1f} MB/s; peak RSS sender {zsend_rss:.1f} MiB, "
              f"receiver {zrecv_rss:.1f} MiB")
        print(f"one file, same size:     {stook:.2f} s, {mb / stook:.1f} MB/s; peak RSS sender {ssend_rss:.1f} MiB, "
              f"receiver {srecv_rss:.1f} MiB")
        print(f"zip stream: {zipsize} bytes, {zipsize - total} over the files ({100 * (zipsize - total) / total:.3f} %)")
finally:
    server.kill()
    server.wait()
