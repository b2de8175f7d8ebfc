#!/usr/bin/env python3
"""One transfer between two sidecars in a running lab, timed from the event lines.

  transfer.py SIDECAR FROM TO (--file PATH | --text MESSAGE) [options]

FROM and TO are lab hosts (a1, a2, b1, b2); the lab is the one the
ZW_NETLAB_* variables name (lab.sh up prints them). The sender runs in
FROM's namespace, the receiver in TO's, both with --events extended against
the lab's rendezvous server and relay. The receiver starts once the sender
has printed its code. Prints one JSON object (times in seconds, measured
here, when each line was read):

  recv_exit, send_exit    exit statuses; identical: the received file equals the sent one
  via                     the receiver's "transferring" line's "via"
  connect_s               from the receiver's start to its "transferring" line
  connect_from_transit_s  from its "transit" line to its "transferring" line
  transfer_s              from the sender's "transferring" line to the receiver's
                          last "progress" line (every byte written)
  goodput                 bytes of the file in bits over transfer_s, over the link rate
  total_s                 from the receiver's start to its exit
  text_s, text_rtts       a text: from the receiver's start to its "message" line, and in
                          round trips of the lab's WAN link (twice ZW_NETLAB_DELAY)
  recv_end_after_outage_s, send_end_after_outage_s
                          with --outage: from the outage's start to each sidecar's end
  outage_at_bytes         with --outage: the bytes the receiver had reported when the outage began
  kept                    the receiver's "error" line's "kept" (recv --resume: the bytes it kept)
  resume_bytes            the receiver's "resume" line's "bytes" (0 without such a line): where
                          the transfer went on from; moved_share: the share of the file moved
  resume_from_transit_s, first_byte_from_transit_s
                          from the receiver's "transit" line to its "resume" line, and to
                          its first "progress" line (the first new byte written)

Options:
  --recv-flags STR, --send-flags STR   more flags for the receiver or the sender
  --outage SITE --outage-after S --outage-for S
                                       an outage of SITE's WAN link, S seconds after
                                       the receiver's "transferring" line; --outage-for 0:
                                       for good (until both sidecars have ended)
  --outage-at-share F                  start the outage once the receiver reports F of
                                       the file written (instead of --outage-after)
  --loss P                             loss P each way on both sites' links for this run
  --out DIR                            where the receiver saves (default: a fresh folder)
  --log FILE                           every event line read, with its time
  --timeout S                          kill both sidecars after S seconds (default 300)
"""
import argparse
import filecmp
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"transfer.py: {name} is not set (run inside a lab: lab.sh up prints the variables)")
    return value


def seconds(text):
    m = re.fullmatch(r"([0-9.]+)(s|ms|us)", text)
    if not m:
        sys.exit(f"transfer.py: not a duration: {text}")
    return float(m.group(1)) * {"s": 1, "ms": 1e-3, "us": 1e-6}[m.group(2)]


def bits_per_second(text):
    m = re.fullmatch(r"([0-9.]+)(bit|kbit|mbit|gbit)?", text)
    if not m:
        sys.exit(f"transfer.py: not a rate: {text}")
    return float(m.group(1)) * {None: 1, "bit": 1, "kbit": 1e3, "mbit": 1e6, "gbit": 1e9}[m.group(2)]


def lab(*args):
    subprocess.run(["bash", os.path.join(HERE, "lab.sh"), args[0], env("ZW_NETLAB_ID"), *args[1:]], check=True)


class Side:
    """A sidecar in a lab host's namespace; its event lines with the times they were read."""

    def __init__(self, name, host, args, log):
        self.name = name
        self.events = []  # (time, parsed line)
        self.seen = threading.Condition()
        self.log = log
        ns = f"/var/run/netns/zwl-{env('ZW_NETLAB_ID')}-{host}"
        self.start = time.monotonic()
        self.proc = subprocess.Popen(["nsenter", f"--net={ns}", *args], stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            t = time.monotonic()
            try:
                ev = json.loads(line)
            except ValueError:
                ev = {"type": "unparsed", "line": line.rstrip("\n")}
            if self.log:
                self.log.write(f"{t:.6f} {self.name} {line}")
            with self.seen:
                self.events.append((t, ev))
                self.seen.notify_all()
        with self.seen:
            self.events.append((time.monotonic(), {"type": "eof"}))
            self.seen.notify_all()

    def wait_for(self, match, timeout):
        """The first event for which match(ev) holds: (time, ev), or None at the end or the timeout."""
        deadline = time.monotonic() + timeout
        with self.seen:
            i = 0
            while True:
                while i < len(self.events):
                    t, ev = self.events[i]
                    if match(ev):
                        return t, ev
                    if ev["type"] == "eof":
                        return None
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.seen.wait(left)

    def first(self, match):
        return next(((t, ev) for t, ev in self.events if match(ev)), None)

    def last(self, match):
        return next(((t, ev) for t, ev in reversed(self.events) if match(ev)), None)

    def finish(self, deadline):
        try:
            self.proc.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.exit_time = time.monotonic()
        self.reader.join()
        return self.proc.returncode


def phase(name):
    return lambda ev: ev.get("type") == "phase" and ev.get("phase") == name


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("sidecar")
    ap.add_argument("sender")
    ap.add_argument("receiver")
    what = ap.add_mutually_exclusive_group(required=True)
    what.add_argument("--file")
    what.add_argument("--text")
    ap.add_argument("--recv-flags", default="")
    ap.add_argument("--send-flags", default="")
    ap.add_argument("--outage")
    ap.add_argument("--outage-after", type=float, default=2.0)
    ap.add_argument("--outage-for", type=float, default=20.0)
    ap.add_argument("--outage-at-share", type=float)
    ap.add_argument("--loss", type=float)
    ap.add_argument("--out")
    ap.add_argument("--log")
    ap.add_argument("--timeout", type=float, default=300.0)
    a = ap.parse_args()

    rtt = 2 * seconds(env("ZW_NETLAB_DELAY"))
    rate = bits_per_second(env("ZW_NETLAB_RATE"))
    common = ["--rendezvous", env("ZW_NETLAB_RENDEZVOUS"), "--transit", env("ZW_NETLAB_RELAY"),
              "--appid", "netlab.zelk.app/transfer", "--events", "extended"]
    out = a.out or tempfile.mkdtemp(prefix="recv-", dir=os.environ.get("ZW_NETLAB_DIR"))
    log = open(a.log, "a") if a.log else None
    if a.loss is not None:
        for site in "ab":
            lab("loss", site, str(a.loss))
    deadline = time.monotonic() + a.timeout
    try:
        if a.file:
            send_args = [a.sidecar, "send-file", *common, "--path", a.file]
            recv_cmd = ["recv", "--out", out]
        else:
            send_args = [a.sidecar, "send-text", *common, "--message", a.text]
            recv_cmd = ["recv-text"]
        sender = Side("send", a.sender, [*send_args, *shlex.split(a.send_flags)], log)
        code = sender.wait_for(lambda ev: "code" in ev and ev.get("type") == "code", 30)
        if code is None:
            sender.finish(time.monotonic())
            sys.exit("transfer.py: the sender printed no code")
        receiver = Side("recv", a.receiver,
                        [a.sidecar, recv_cmd[0], *common, "--code", code[1]["code"], *recv_cmd[1:],
                         *shlex.split(a.recv_flags)], log)
        outage_on = None
        outage_at_bytes = None
        if a.outage:
            if a.outage_at_share is not None:
                at = a.outage_at_share * os.path.getsize(a.file)
                started = receiver.wait_for(lambda ev: ev.get("type") == "progress" and ev.get("bytes", 0) >= at,
                                            a.timeout)
            else:
                started = receiver.wait_for(phase("transferring"), a.timeout)
                if started:
                    time.sleep(a.outage_after)
            if started:
                outage_on = time.monotonic()
                last = receiver.last(lambda ev: ev.get("type") == "progress")
                outage_at_bytes = last[1].get("bytes") if last else 0
                lab("outage", a.outage, "on")
                if a.outage_for > 0:
                    time.sleep(a.outage_for)
                    lab("outage", a.outage, "off")
        recv_exit = receiver.finish(deadline)
        send_exit = sender.finish(deadline)
    finally:
        if a.outage and a.outage_for <= 0:
            lab("outage", a.outage, "off")
        if a.loss is not None:
            for site in "ab":
                lab("loss", site, "0")
        if log:
            log.close()

    def since(t0, hit):
        return None if hit is None or t0 is None else round(hit[0] - t0, 3)

    r = {"recv_exit": recv_exit, "send_exit": send_exit}
    t_transit = receiver.first(phase("transit"))
    t_transferring = receiver.first(phase("transferring"))
    r["via"] = t_transferring[1].get("via") if t_transferring else None
    if a.file:
        size = os.path.getsize(a.file)
        saved = os.path.join(out, os.path.basename(a.file))
        r["bytes"] = size
        r["identical"] = os.path.exists(saved) and filecmp.cmp(a.file, saved, shallow=False)
        r["connect_s"] = since(receiver.start, t_transferring)
        r["connect_from_transit_s"] = since(t_transit and t_transit[0], t_transferring)
        sent_from = sender.first(phase("transferring"))
        done = receiver.last(lambda ev: ev.get("type") == "progress" and ev.get("bytes") == ev.get("total"))
        r["transfer_s"] = since(sent_from and sent_from[0], done)
        r["goodput"] = round(size * 8 / r["transfer_s"] / rate, 3) if r["transfer_s"] else None
        failed = receiver.last(lambda ev: ev.get("type") == "error")
        if failed and "kept" in failed[1]:
            r["kept"] = failed[1]["kept"]
        resumed = receiver.first(lambda ev: ev.get("type") == "resume")
        r["resume_bytes"] = resumed[1].get("bytes", 0) if resumed else 0
        r["moved_share"] = round((size - r["resume_bytes"]) / size, 4) if size else None
        r["resume_from_transit_s"] = since(t_transit and t_transit[0], resumed)
        r["first_byte_from_transit_s"] = since(t_transit and t_transit[0],
                                               receiver.first(lambda ev: ev.get("type") == "progress"))
        if os.path.exists(saved):
            os.remove(saved)
    else:
        message = receiver.first(lambda ev: ev.get("type") == "message")
        r["text_s"] = since(receiver.start, message)
        r["text_rtts"] = round(r["text_s"] / rtt, 1) if r["text_s"] is not None else None
    r["total_s"] = round(receiver.exit_time - receiver.start, 3)
    if outage_on is not None:
        r["outage_at_bytes"] = outage_at_bytes
        for name, side in (("recv", receiver), ("send", sender)):
            r[f"{name}_end_after_outage_s"] = since(outage_on, side.last(lambda ev: ev.get("type") == "eof"))
    errors = [ev.get("error") for side in (receiver, sender) for _, ev in side.events if ev.get("type") == "error"]
    if errors:
        r["errors"] = errors
    print(json.dumps(r), flush=True)


if __name__ == "__main__":
    main()
