#!/usr/bin/env python3
"""What a resumed transfer costs against a whole one, over the local relay.

For a random file of SIZE MiB, each round:
  whole    send-file to recv --resume through the relay, uninterrupted;
  cut      the same with a relay that closes both connections once 60 % of
           the file went from the sender to the receiver (the receiver keeps
           what arrived: its error line's "kept");
  resumed  a new send-file (new code) to recv --resume into the same folder.
Printed per round: wall times (sender start to both exits) of a whole run
(received without and with --resume) and of the resumed one, and their
ratios; the bytes the relay carried from the sender in the
resumed run, as a share of the file; the proof's cost on the receiver, from
its "transit" phase line to its "resume" line and to its first "progress"
line; and the time to read and hash the kept bytes (what the sender does
for its proof) measured apart, with OpenSSL's SHA-256 through hashlib.
Must run inside a private network namespace (bench/run-resume.sh does it).

usage: resume.py BUILD_DIR WORK_DIR SIZE_MIB RUNS
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

build, work, size_mib, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sidecar = f"{build}/sidecars/zelk-wormhole/zelk-wormhole"
size = size_mib << 20


def spawn(args):
    return subprocess.Popen(args, stdout=subprocess.PIPE, text=True)


class relay:
    def __init__(self, *flags):
        self.report = os.path.join(work, f"relay-{time.monotonic_ns()}.jsonl")
        self.p = spawn([f"{build}/devserver/relay/zw-transit-relay", "--port", "0", "--report", self.report, *flags])
        self.addr = self.p.stdout.readline().strip()

    def carried(self):
        n = 0
        with open(self.report) as f:
            for line in f:
                j = json.loads(line)
                if j.get("event") == "closed":
                    n += j["a_to_b"]
        return n

    def stop(self):
        self.p.kill()
        self.p.wait()


def reap(p):
    """Waits for p; returns its CPU seconds (user + system)."""
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime


cpu = {}


def transfer(common, src, out, relay_addr, resume=True):
    """Runs one transfer; returns (seconds, receiver lines with their times).
    The CPU seconds of both sidecars go to cpu["last"]."""
    t0 = time.monotonic()
    s = spawn([sidecar, "send-file", *common, "--transit", relay_addr, "--path", src])
    code = None
    for line in s.stdout:
        j = json.loads(line)
        if j["type"] == "code":
            code = j["code"]
            break
    r = spawn([sidecar, "recv", *common, *(["--resume"] if resume else []), "--code", code, "--out", out])
    lines = []
    for line in r.stdout:
        lines.append((time.monotonic(), json.loads(line)))
    used = reap(r)
    s.stdout.read()
    used += reap(s)
    cpu["last"] = used
    return time.monotonic() - t0, lines


def first(lines, kind, **match):
    for t, j in lines:
        if j["type"] == kind and all(j.get(k) == v for k, v in match.items()):
            return t, j
    return None, None


server = spawn([f"{build}/devserver/rendezvous/zw-rendezvous-server", "--port", "0"])
try:
    url = server.stdout.readline().strip()
    common = ["--rendezvous", url, "--appid", "bench.zelk.app/resume", "--events", "extended"]
    src = os.path.join(work, "big.bin")
    with open(src, "wb") as f:
        for _ in range(size_mib):
            f.write(os.urandom(1 << 20))
    print(f"file: {size_mib} MiB; cut after {size * 6 // 10} bytes from the sender")
    rows = []
    for n in range(runs):
        out = os.path.join(work, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        rl = relay()
        plain, plain_lines = transfer(common, src, out, rl.addr, resume=False)
        plain_cpu = cpu["last"]
        rl.stop()
        os.remove(os.path.join(out, "big.bin"))
        rl = relay()
        whole, _ = transfer(common, src, out, rl.addr)
        rl.stop()
        os.remove(os.path.join(out, "big.bin"))
        rl = relay("--cut-after", str(size * 6 // 10))
        _, cut = transfer(common, src, out, rl.addr)
        rl.stop()
        kept = cut[-1][1].get("kept", 0)
        rl = relay()
        resumed, lines = transfer(common, src, out, rl.addr)
        resumed_cpu = cpu["last"]
        moved = rl.carried()
        rl.stop()
        ok = lines[-1][1]["type"] == "complete"
        # A whole run's time outside its data: from the start to the first
        # record, and after the last byte (the receiver's sync, the digest).
        w_transferring, _ = first(plain_lines, "phase", phase="transferring")
        w_last, _ = first(plain_lines, "progress", bytes=size)
        w_data = (w_last or 0) - (w_transferring or 0)
        t_transit, _ = first(lines, "phase", phase="transit")
        t_resume, rj = first(lines, "resume")
        t_progress, _ = first(lines, "progress")
        t0 = time.monotonic()
        h = hashlib.sha256()
        with open(src, "rb") as f:
            left = kept
            while left > 0:
                b = f.read(min(left, 1 << 20))
                h.update(b)
                left -= len(b)
        read_hash = time.monotonic() - t0
        print(
            f"round {n + 1}: whole {plain:.2f} s (recv), {whole:.2f} s (recv --resume); kept {kept} ({kept / size:.3f}); resumed {resumed:.2f} s "
            f"({resumed / plain:.3f} and {resumed / whole:.3f} of whole), {'complete' if ok else 'FAILED'}; relay carried {moved} bytes "
            f"({moved / size:.4f} of the file); transit->resume {((t_resume or 0) - t_transit):.3f} s, "
            f"transit->first progress {((t_progress or 0) - t_transit):.3f} s; reading+hashing the kept "
            f"bytes apart {read_hash:.3f} s; CPU of both sidecars: whole {plain_cpu:.2f} s, resumed "
            f"{resumed_cpu:.2f} s; the whole run's data phase {w_data:.2f} s of {plain:.2f} s; resume line {rj}"
        )
        rows.append((resumed / plain, resumed / whole, moved / size, (t_progress or 0) - t_transit, read_hash,
                     resumed_cpu / plain_cpu))
    if rows:
        med = [sorted(col)[len(col) // 2] for col in zip(*rows)]
        print(
            f"medians of {len(rows)}: resumed/whole {med[0]:.3f} (recv), {med[1]:.3f} (recv --resume); relay "
            f"carried {med[2]:.4f} of the file; transit->first progress {med[3]:.3f} s; reading+hashing the kept "
            f"bytes {med[4]:.3f} s; CPU resumed/whole {med[5]:.3f}"
        )
finally:
    server.kill()
    server.wait()
