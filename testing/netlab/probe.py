#!/usr/bin/env python3
"""Measurements across the network lab, each printing one JSON object.

  probe.py sink PORT                  TCP sink on every address: prints "listening", then for
                                      each connection reads to the end and answers with a JSON
                                      line: bytes, first and last arrival (monotonic seconds),
                                      and [time, bytes so far] at each MiB
  probe.py copy HOST PORT BYTES       a plain TCP copy of BYTES to a sink: connect time, copy
                                      time, goodput (bit/s of payload)
  probe.py connect HOST PORT COUNT    COUNT TCP connects to a sink: their times
  probe.py ping HOST COUNT INTERVAL   ICMP echo (needs root): sent, received, round trips
  probe.py rtt HOST                   one ICMP echo, sent again each 50 ms for up to 10 s until
                                      one is answered: how long that took (null: never)

check_lab.py uses these as functions.

Every process of the lab shares CLOCK_MONOTONIC, so the sink's arrival
times and the copier's start are on one clock.
"""
import json
import os
import select
import socket
import statistics
import struct
import sys
import time


def sink(port):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("0.0.0.0", port))
    ls.listen(16)
    print("listening", flush=True)
    buf = bytearray(1 << 18)
    while True:
        c, _ = ls.accept()
        total, first, last, marks = 0, None, None, []
        while True:
            n = c.recv_into(buf)
            if n == 0:
                break
            last = time.monotonic()
            if first is None:
                first = last
            if (total + n) >> 20 > total >> 20:
                marks.append((last, total + n))
            total += n
        try:
            answer = {"bytes": total, "first": first, "last": last, "marks": marks}
            c.sendall((json.dumps(answer) + "\n").encode())
        except OSError:
            pass
        c.close()


def connect(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    start = time.monotonic()
    s.connect((host, port))
    return s, start, time.monotonic() - start


def copy(host, port, nbytes):
    s, start, took = connect(host, port)
    chunk = os.urandom(1 << 16)
    left = nbytes
    while left > 0:
        left -= s.send(chunk[: min(left, len(chunk))])
    s.shutdown(socket.SHUT_WR)
    answer = json.loads(s.makefile().readline())
    s.close()
    if answer["bytes"] != nbytes:
        raise RuntimeError(f"the sink got {answer['bytes']} bytes of {nbytes}")
    seconds = answer["last"] - start
    out = {"connect_ms": took * 1000, "bytes": nbytes, "seconds": seconds, "goodput_bps": nbytes * 8 / seconds}
    # The second half alone: the link's rate once TCP has left slow start.
    half = next((m for m in answer["marks"] if m[1] >= nbytes // 2), None)
    if half and answer["last"] > half[0]:
        out["second_half_bps"] = (nbytes - half[1]) * 8 / (answer["last"] - half[0])
    return out


def connects(host, port, count):
    times = []
    for _ in range(count):
        s, _, took = connect(host, port)
        times.append(took * 1000)
        s.shutdown(socket.SHUT_WR)
        s.makefile().readline()
        s.close()
    return {"connect_ms": times, "median_ms": statistics.median(times)}


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


class Pinger:
    made = 0

    def __init__(self, host):
        self.host = host
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        # Each pinger its own identifier: a raw socket sees every answer, also late ones to an earlier pinger.
        Pinger.made += 1
        self.ident = (os.getpid() * 16 + Pinger.made) & 0xFFFF
        self.sent = {}

    def send(self, seq):
        payload = b"zw-netlab" + bytes(47)
        header = struct.pack("!BBHHH", 8, 0, 0, self.ident, seq)
        header = struct.pack("!BBHHH", 8, 0, checksum(header + payload), self.ident, seq)
        self.sent[seq] = time.monotonic()
        self.sock.sendto(header + payload, (self.host, 0))

    def receive(self, until):
        """Answers that arrive before the monotonic time `until`: {seq: rtt seconds}."""
        got = {}
        while True:
            left = until - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return got
            packet, _ = self.sock.recvfrom(2048)
            ihl = (packet[0] & 0x0F) * 4
            kind, _, _, ident, seq = struct.unpack("!BBHHH", packet[ihl:ihl + 8])
            if kind == 0 and ident == self.ident and seq in self.sent:
                got[seq] = time.monotonic() - self.sent[seq]


def ping(host, count, interval):
    p = Pinger(host)
    rtts = {}
    start = time.monotonic()
    for seq in range(count):
        p.send(seq)
        rtts.update(p.receive(start + (seq + 1) * interval))
    # Late answers: up to half a second more, unless all are in.
    end = time.monotonic() + 0.5
    while len(rtts) < count and time.monotonic() < end:
        rtts.update(p.receive(min(end, time.monotonic() + 0.05)))
    ms = sorted(v * 1000 for v in rtts.values())
    out = {"sent": count, "received": len(ms), "loss": 1 - len(ms) / count}
    if ms:
        out.update({"min_ms": ms[0], "avg_ms": statistics.fmean(ms), "max_ms": ms[-1]})
    return out


def rtt(host):
    p = Pinger(host)
    start = time.monotonic()
    seq = 0
    after = None
    while after is None and time.monotonic() < start + 10:
        p.send(seq)
        if p.receive(time.monotonic() + 0.05):
            after = (time.monotonic() - start) * 1000
        seq += 1
    return {"answered_after_ms": after}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "sink":
        sink(int(args[0]))
        return
    run = {
        "copy": lambda: copy(args[0], int(args[1]), int(args[2])),
        "connect": lambda: connects(args[0], int(args[1]), int(args[2])),
        "ping": lambda: ping(args[0], int(args[1]), float(args[2])),
        "rtt": lambda: rtt(args[0]),
    }.get(cmd)
    if run is None:
        sys.exit(__doc__)
    print(json.dumps(run()))


if __name__ == "__main__":
    main()
