#!/usr/bin/env python3
"""Folders received with recv --extract against one file of the same size.

Two cases: a large folder (by default 1 GiB in 64 files) and many small
files (by default 10,000 of 10 KiB, in 100 folders). For each, RUNS pairs:
the folder sent with send-file and received with recv --extract, and one
file of the files' total size sent and received with plain recv, their
order alternating from pair to pair. For each transfer: wall time from the
sender's start until both sidecars have exited (the folder landed, renamed
and on disk); the medians and their ratio, against the goals (1.15 for the
large folder, 2.0 for the small files); peak resident memory of each side
(wait4); the zip stream's size against the files' total. Direct
connection: the sender advertises 10.99.0.1, which the private network
namespace of bench/run-folders.sh puts on lo.

With a second build folder (BEFORE_BUILD_DIR, an older tree's Release
build), each pair gets a third transfer: the same folder received with
recv --extract by that build's sidecar (sent by this one), for the figure
before a change.

usage: folders.py BUILD_DIR WORK_DIR RUNS LARGE_FILES LARGE_MIB SMALL_FILES SMALL_KIB [BEFORE_BUILD_DIR]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

build, work = sys.argv[1], sys.argv[2]
runs, large_files, large_mib, small_files, small_kib = (int(x) for x in sys.argv[3:8])
sidecar = f"{build}/sidecars/zelk-wormhole/zelk-wormhole"
before = f"{sys.argv[8]}/sidecars/zelk-wormhole/zelk-wormhole" if len(sys.argv) > 8 else None


def spawn(args):
    return subprocess.Popen(args, stdout=subprocess.PIPE, text=True)


def reap(p):
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_maxrss / 1024  # MiB


def transfer(common, path, recv_flags, receiving=None):
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run(["sync"])
    start = time.perf_counter()
    sender = spawn([sidecar, "send-file", *common, "--direct-only", "--path", path])
    code = json.loads(sender.stdout.readline())["code"]
    receiver = spawn([receiving or sidecar, "recv", *common, "--events", "extended", "--code", code, "--out", out, *recv_flags])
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


def make_folder(name, files, size, folders):
    root = os.path.join(work, name)
    for i in range(files):
        d = os.path.join(root, f"d{i % folders:02d}") if folders > 1 else root
        os.makedirs(d, exist_ok=True)
        write_random(os.path.join(d, f"f{i:05d}.bin"), size)
    return root


server = spawn([f"{build}/devserver/rendezvous/zw-rendezvous-server", "--port", "0"])
try:
    url = server.stdout.readline().strip()
    common = ["--rendezvous", url, "--appid", "bench.zelk.app/folders"]
    large_size = (large_mib << 20) // large_files
    cases = [
        (f"{large_files} files of {large_size >> 20} MiB", make_folder("large", large_files, large_size, 1),
         large_files * large_size, 1.15),
        (f"{small_files} files of {small_kib} KiB in 100 folders", make_folder("small", small_files, small_kib << 10, 100),
         small_files * (small_kib << 10), 2.0),
    ]
    print(f"load before: {os.getloadavg()[0]:.2f}; {runs} alternating pairs per case; medians")
    for label, folder, total, goal in cases:
        single = os.path.join(work, "single.bin")
        write_random(single, total)
        folder_times, file_times, before_times = [], [], []
        rss = {}
        zipsize = 0
        for run in range(runs):
            order = [("folder", folder, ["--extract"]), ("file", single, [])]
            if before:
                order.append(("before", folder, ["--extract"]))
            if run % 2:
                order.reverse()
            for kind, path, flags in order:
                took, send_rss, recv_rss, offered = transfer(common, path, flags, before if kind == "before" else None)
                {"folder": folder_times, "file": file_times, "before": before_times}[kind].append(took)
                rss[kind] = (max(rss.get(kind, (0, 0))[0], send_rss), max(rss.get(kind, (0, 0))[1], recv_rss))
                if kind == "folder":
                    zipsize = offered
        os.remove(single)
        f, s = statistics.median(folder_times), statistics.median(file_times)
        mb = total / 1e6
        print(f"== {label}: {total} bytes of files")
        print(f"folder (recv --extract): {f:.2f} s ({mb / f:.1f} MB/s), runs {' '.join(f'{t:.2f}' for t in folder_times)}; "
              f"peak RSS sender {rss['folder'][0]:.1f} MiB, receiver {rss['folder'][1]:.1f} MiB")
        print(f"one file, same size:     {s:.2f} s ({mb / s:.1f} MB/s), runs {' '.join(f'{t:.2f}' for t in file_times)}; "
              f"peak RSS sender {rss['file'][0]:.1f} MiB, receiver {rss['file'][1]:.1f} MiB")
        if before:
            b = statistics.median(before_times)
            print(f"before (older receiver): {b:.2f} s ({mb / b:.1f} MB/s), runs {' '.join(f'{t:.2f}' for t in before_times)}; "
                  f"peak RSS receiver {rss['before'][1]:.1f} MiB; ratio to one file {b / s:.2f}")
        print(f"ratio {f / s:.2f} (goal at most {goal:.2f}: {'met' if f / s <= goal else 'missed'}); "
              f"zip stream {zipsize} bytes, {zipsize - total} over the files")
    print(f"load after: {os.getloadavg()[0]:.2f}")
finally:
    server.kill()
    server.wait()
