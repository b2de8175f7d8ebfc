"""How long each side of a failing transfer takes to end.

Runs fault cases between two sidecar processes of one build on the local
servers and prints, for each case, each side's last line, exit status and
time to end. Run it through bench/run-endings.sh, which builds the programs
and enters a private network namespace.

    python3 bench/endings.py BUILD_DIR WORK_DIR [TEST_PEER]

TEST_PEER (a zw-test-peer program) enables the silent-hint case.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time

BUILD, WORK = sys.argv[1], sys.argv[2]
PEER = sys.argv[3] if len(sys.argv) > 3 else None
SIDECAR = os.path.join(BUILD, "sidecars/zelk-wormhole/zelk-wormhole")
SERVER = os.path.join(BUILD, "devserver/rendezvous/zw-rendezvous-server")
RELAY = os.path.join(BUILD, "devserver/relay/zw-transit-relay")
TIMEOUT = "20s"  # every run's --timeout: a side that waits for it shows 20 s
APPID = "bench.zelk.app/endings"


def start_server(path, *flags):
    report = tempfile.NamedTemporaryFile(dir=WORK, delete=False).name
    p = subprocess.Popen([path, "--port", "0", "--report", report, *flags], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline().strip()  # the server prints its address first
    return p, line


class Side:
    def __init__(self, argv):
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.ended = None

    def first_line(self):
        line = self.p.stdout.readline()
        self.lines.append(line.strip())
        return json.loads(line)

    def finish(self, since):
        rest = self.p.stdout.read()
        self.p.wait()
        self.ended = time.monotonic() - since
        self.lines += [l for l in rest.splitlines() if l]
        return self

    def summary(self):
        last = self.lines[-1] if self.lines else "(no line)"
        status = self.p.returncode
        how = f"exit {status}" if status >= 0 else f"killed by signal {-status}"
        return f"{self.ended:6.2f} s  {how:18}  {last}"


def sidecar(cmd, url, *args):
    return Side([SIDECAR, cmd, "--rendezvous", url, "--appid", APPID, "--timeout", TIMEOUT, *args])


def partial_size(out):
    best = -1
    for name in os.listdir(out):
        if ".zw-partial-" in name:
            best = max(best, os.path.getsize(os.path.join(out, name)))
    return best


def wait_partial(out, size, limit=30):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if partial_size(out) >= size:
            return True
        time.sleep(0.005)
    return False


def leftovers(out):
    return [n for n in os.listdir(out) if ".zw-partial-" in n]


def fresh_dir(name):
    d = os.path.join(WORK, name)
    os.makedirs(d, exist_ok=True)
    return d


def data_file(name, size, sparse=False):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        if sparse:
            f.truncate(size)
        else:
            f.write(os.urandom(size))
    return path


def report(name, sides, out=None, note=""):
    print(f"\n{name}{' (' + note + ')' if note else ''}")
    for label, s in sides:
        print(f"  {label:9} {s.summary()}")
    if out is not None:
        print(f"  partial files left: {len(leftovers(out))}")


def case_out_uncreatable(url):
    src = data_file("a.bin", 50000)
    blocker = data_file("blocker", 1)
    t = time.monotonic()
    s = sidecar("send-file", url, "--path", src, "--direct-only")
    code = s.first_line()["code"]
    r = sidecar("recv", url, "--code", code, "--out", os.path.join(blocker, "sub")).finish(t)
    s.finish(t)
    report("receiver cannot create --out", [("receiver", r), ("sender", s)])


def case_no_path(url):
    # With the test address taken off lo for a moment, the sender has no
    # direct hint to advertise.
    src = data_file("b.bin", 1000)
    out = fresh_dir("out-b")
    subprocess.check_call(["ip", "addr", "del", "10.99.0.1/32", "dev", "lo"])
    try:
        t = time.monotonic()
        s = sidecar("send-file", url, "--path", src, "--direct-only")
        code = s.first_line()["code"]
        r = sidecar("recv", url, "--code", code, "--out", out).finish(t)
        s.finish(t)
    finally:
        subprocess.check_call(["ip", "addr", "add", "10.99.0.1/32", "dev", "lo"])
    report("no path between the peers (no usable hint, no relay)", [("receiver", r), ("sender", s)], out)


def case_commit_fails(url):
    src = data_file("locked.bin", 300000)
    out = fresh_dir("out-c")
    older = os.path.join(out, "locked.bin")
    with open(older, "w") as f:
        f.write("older")
    if subprocess.call(["chattr", "+i", older], stderr=subprocess.DEVNULL) != 0:
        print("\ncommit failure: skipped (no chattr)")
        return
    try:
        t = time.monotonic()
        s = sidecar("send-file", url, "--path", src, "--direct-only")
        code = s.first_line()["code"]
        r = sidecar("recv", url, "--code", code, "--out", out).finish(t)
        s.finish(t)
    finally:
        subprocess.call(["chattr", "-i", older])
    report("the receiver's final rename fails (older file immutable)", [("receiver", r), ("sender", s)], out)


def case_cancel_waiting(url):
    src = data_file("e.bin", 10)
    s = sidecar("send-file", url, "--path", src, "--direct-only")
    s.first_line()
    t = time.monotonic()
    s.p.send_signal(signal.SIGINT)
    s.finish(t)
    report("SIGINT to a sender waiting for its receiver", [("sender", s)], note="times from the signal")


def case_cancel_streaming(url, cancel_sender, sig):
    src = os.path.join(WORK, "big.bin")
    if not os.path.exists(src):
        data_file("big.bin", 1 << 30, sparse=True)
    out = fresh_dir(f"out-stream-{int(cancel_sender)}")
    s = sidecar("send-file", url, "--path", src, "--direct-only")
    code = s.first_line()["code"]
    r = sidecar("recv", url, "--code", code, "--out", out)
    if not wait_partial(out, 1 << 20):
        print("\ncancel while streaming: the transfer did not start")
        return
    victim, other = (s, r) if cancel_sender else (r, s)
    t = time.monotonic()
    victim.p.send_signal(sig)
    victim.finish(t)
    other.finish(t)
    who = "sender" if cancel_sender else "receiver"
    report(f"{signal.Signals(sig).name} to the {who} while streaming", [(who, victim), ("other", other)], out,
           note="times from the signal")


def case_killed_streaming(url):
    src = os.path.join(WORK, "big.bin")
    out = fresh_dir("out-killed")
    s = sidecar("send-file", url, "--path", src, "--direct-only")
    code = s.first_line()["code"]
    r = sidecar("recv", url, "--code", code, "--out", out)
    if not wait_partial(out, 1 << 20):
        print("\nkilled while streaming: the transfer did not start")
        return
    t = time.monotonic()
    s.p.kill()
    s.finish(t)
    r.finish(t)
    report("SIGKILL to the sender while streaming", [("receiver", r)], out, note="times from the kill")


def case_relay_cut(url):
    relay, addr = start_server(RELAY, "--cut-after", "200000")
    try:
        src = data_file("cut.bin", 2 << 20)
        out = fresh_dir("out-cut")
        # No test address on lo: the relay is the only path.
        subprocess.check_call(["ip", "addr", "del", "10.99.0.1/32", "dev", "lo"])
        try:
            t = time.monotonic()
            s = sidecar("send-file", url, "--path", src, "--transit", addr)
            code = s.first_line()["code"]
            r = sidecar("recv", url, "--code", code, "--out", out).finish(t)
            s.finish(t)
        finally:
            subprocess.check_call(["ip", "addr", "add", "10.99.0.1/32", "dev", "lo"])
        report("relay cuts the stream after 200,000 bytes (relay only)", [("receiver", r), ("sender", s)], out)
    finally:
        relay.kill()
        relay.wait()


def case_oversize(_url):
    server, url = start_server(SERVER, "--oversize-after-open")
    try:
        t = time.monotonic()
        s = sidecar("send-text", url, "--message", "hello").finish(t)
        report("server sends an oversized record", [("sender", s)])
    finally:
        server.kill()
        server.wait()


def case_silent_hint(url):
    if PEER is None:
        return
    if subprocess.call("ip tuntap add dev zwhole mode tun && ip link set zwhole up && "
                       "ip route add 10.99.0.2/32 dev zwhole", shell=True) != 0:
        print("\nsilent hint: skipped (no tunnel device)")
        return
    src = data_file("g.bin", 20000)
    out = fresh_dir("out-g")
    times = []
    for _ in range(3):
        t = time.monotonic()
        s = Side([PEER, "send-file", "--rendezvous", url, "--appid", APPID, "--path", src, "--name", "g.bin",
                  "--hints", "10.99.0.2,10.99.0.1"])
        code = s.first_line()["code"]
        r = sidecar("recv", url, "--code", code, "--out", out).finish(t)
        s.finish(t)
        times.append(r.ended)
        last = r.lines[-1] if r.lines else ""
    print("\na 20,000-byte file, the first of two direct hints silent: receiver done after "
          + ", ".join(f"{x:.2f}" for x in times) + f" s  ({last})")


def main():
    server, url = start_server(SERVER)
    only = os.environ.get("ZW_ENDINGS_ONLY", "")
    try:
        cases = {
            "out": lambda: case_out_uncreatable(url),
            "nopath": lambda: case_no_path(url),
            "commit": lambda: case_commit_fails(url),
            "waiting": lambda: case_cancel_waiting(url),
            "stream-recv": lambda: case_cancel_streaming(url, False, signal.SIGINT),
            "stream-send": lambda: case_cancel_streaming(url, True, signal.SIGTERM),
            "killed": lambda: case_killed_streaming(url),
            "cut": lambda: case_relay_cut(url),
            "oversize": lambda: case_oversize(url),
            "silent": lambda: case_silent_hint(url),
        }
        for name, run in cases.items():
            if only and name not in only.split(","):
                continue
            run()
    finally:
        server.kill()
        server.wait()


main()
