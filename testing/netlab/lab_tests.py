#!/usr/bin/env python3
"""End-to-end tests in the network lab: two sidecars, one at each end, on
the lab's hosts, each test checking what a user sees (the event lines, the
exit status, the saved file, no temporary file left).

  lab_tests.py SIDECAR [--short] [CASE...]

Runs in a lab that is up with its servers (the ZW_NETLAB_* variables;
lab-tests.sh brings one up and down around it). Both sidecars run with
--events extended against the lab's rendezvous server and relay. Cases,
in order (--short: relay_after and vanished):

  same_site    a1 -> a2, recv --relay-after 250ms: direct, byte-identical
  cross_site   a1 -> b1, default flags: through the relay, byte-identical
  relay_after  a1 -> b1, recv --relay-after 250ms: through the relay, and
               connected within 1 s of the receiver's "transit" phase
  loss         a1 -> b1, 1 % loss each way on both WAN links: byte-identical
  outage       a1 -> b1, site b's link down for 20 s mid-transfer, both
               sides with --stall-timeout 60s: byte-identical
  vanished     a1 -> b1, site a's link down for good mid-transfer, both
               sides with --stall-timeout 3s: each ends by its stall limit,
               kind "network", its error line within 3 s plus 2 s of its
               last progress line, no temporary file left (the sender, cut off from
               everything, gives up telling the receiver and closing its
               mailbox within that bound)
  cut_off      the same with site b's link: the receiver is the one cut off

Prints one line per case (verdict, figures, the machine's load) and exits
1 if any case failed. Every event line goes to $ZW_NETLAB_DIR/lab-tests.log.
"""
import filecmp
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from transfer import Side, env, phase  # noqa: E402

RELAY_AFTER = ["--relay-after", "250ms"]
start = time.monotonic()
failed = []


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def link(site, command):
    """One command to a site's WAN link, written straight to its control FIFO
    (lab.sh outage/loss do the same, through a shell)."""
    with open(os.path.join(env("ZW_NETLAB_DIR"), f"link-{site}.ctl"), "w") as f:
        f.write(command + "\n")


def test_file(mib):
    path = os.path.join(env("ZW_NETLAB_DIR"), f"lab-test-{mib}MiB.bin")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(os.urandom(mib << 20))
    return path


class Run:
    """One file transfer from a sender on one host to a receiver on another."""

    def __init__(self, sidecar, src, dst, path, recv_flags=(), send_flags=(), during=None, timeout=120):
        self.path = path
        self.out = tempfile.mkdtemp(prefix="lab-test-", dir=env("ZW_NETLAB_DIR"))
        common = ["--rendezvous", env("ZW_NETLAB_RENDEZVOUS"), "--transit", env("ZW_NETLAB_RELAY"),
                  "--appid", "netlab.zelk.app/lab-tests", "--events", "extended", "--timeout", f"{timeout}s"]
        log = open(os.path.join(env("ZW_NETLAB_DIR"), "lab-tests.log"), "a")
        try:
            self.sender = Side("send", src, [sidecar, "send-file", *common, "--path", path, *send_flags], log)
            code = self.sender.wait_for(lambda ev: ev.get("type") == "code", 30)
            if code is None:
                self.sender.finish(time.monotonic())
                raise RuntimeError("the sender printed no code")
            self.receiver = Side("recv", dst, [sidecar, "recv", *common, "--code", code[1]["code"], "--out", self.out,
                                               *recv_flags], log)
            if during:
                during(self)
            deadline = time.monotonic() + timeout + 10
            self.recv_exit = self.receiver.finish(deadline)
            self.send_exit = self.sender.finish(deadline)
        finally:
            log.close()

    def last(self, side):
        evs = [ev for _, ev in side.events if ev.get("type") != "eof"]
        return evs[-1] if evs else {}

    @staticmethod
    def ended(side):
        """When the side's output ended: its process exited."""
        hit = side.last(lambda ev: ev.get("type") == "eof")
        return hit[0] if hit else None

    def via(self):
        hit = self.receiver.first(phase("transferring"))
        return hit[1].get("via") if hit else None

    def connect_from_transit(self):
        t0, t1 = self.receiver.first(phase("transit")), self.receiver.first(phase("transferring"))
        return round(t1[0] - t0[0], 3) if t0 and t1 else None

    def leftovers(self):
        return [n for n in os.listdir(self.out) if ".zw-partial-" in n]

    def delivered(self):
        """What a user sees of a good transfer, as a list of what is wrong."""
        wrong = []
        for name, side, status in (("receiver", self.receiver, self.recv_exit), ("sender", self.sender, self.send_exit)):
            if status != 0 or self.last(side).get("type") != "complete":
                wrong.append(f"{name}: exit {status}, last line {json.dumps(self.last(side))}")
        saved = os.path.join(self.out, os.path.basename(self.path))
        if not (os.path.exists(saved) and filecmp.cmp(self.path, saved, shallow=False)):
            wrong.append("the saved file differs from the sent one")
        if self.leftovers():
            wrong.append(f"temporary files left: {self.leftovers()}")
        return wrong


def verdict(name, wrong, figures):
    ok = not wrong
    print(f"{name:12} {'ok' if ok else 'FAIL':4} {json.dumps(figures)}  (load {load()}; at {time.monotonic() - start:.1f} s)",
          flush=True)
    for w in wrong:
        print(f"  FAILED: {name}: {w}", file=sys.stderr, flush=True)
    if not ok:
        failed.append(name)


def after_transferring(run, seconds):
    """Waits until the receiver is transferring, then `seconds` more; False if it never got there."""
    if run.receiver.wait_for(phase("transferring"), 60) is None:
        return False
    time.sleep(seconds)
    return True


def same_site(sidecar):
    run = Run(sidecar, "a1", "a2", test_file(8), recv_flags=RELAY_AFTER)
    wrong = run.delivered()
    if run.via() != "direct":
        wrong.append(f"went {run.via()}, not direct")
    verdict("same_site", wrong, {"via": run.via(), "connect_from_transit_s": run.connect_from_transit()})


def cross_site(sidecar):
    run = Run(sidecar, "a1", "b1", test_file(8))
    wrong = run.delivered()
    if run.via() != "relay":
        wrong.append(f"went {run.via()}, not through the relay")
    verdict("cross_site", wrong, {"via": run.via(), "connect_from_transit_s": run.connect_from_transit()})


def relay_after(sidecar):
    run = Run(sidecar, "a1", "b1", test_file(8), recv_flags=RELAY_AFTER)
    wrong = run.delivered()
    if run.via() != "relay":
        wrong.append(f"went {run.via()}, not through the relay")
    took = run.connect_from_transit()
    if took is None or took > 1.0:
        wrong.append(f"connected {took} s after the transit phase, more than 1 s")
    verdict("relay_after", wrong, {"via": run.via(), "connect_from_transit_s": took})


def loss(sidecar):
    for site in "ab":
        link(site, "loss 0.01")
    try:
        run = Run(sidecar, "a1", "b1", test_file(8), recv_flags=RELAY_AFTER)
    finally:
        for site in "ab":
            link(site, "loss 0")
    verdict("loss", run.delivered(), {"via": run.via()})


def outage(sidecar):
    stall = ["--stall-timeout", "60s"]
    ends = {}

    def cut(run):
        if after_transferring(run, 1.0):
            link("b", "outage on")
            ends["on"] = time.monotonic()
            time.sleep(20)
            link("b", "outage off")

    try:
        run = Run(sidecar, "a1", "b1", test_file(16), recv_flags=RELAY_AFTER + stall, send_flags=stall, during=cut)
    finally:
        link("b", "outage off")
    wrong = run.delivered()
    if "on" not in ends:
        wrong.append("the transfer never started")
    took = round(run.ended(run.receiver) - ends["on"], 1) if "on" in ends else None
    verdict("outage", wrong, {"via": run.via(), "receiver_done_after_outage_start_s": took})


def cut_for_good(sidecar, name, site):
    """Site SITE's link down for good a second into a 64 MiB transfer from a1
    to b1, both sides with --stall-timeout 3s. The side whose site is cut
    loses its peer, the relay and the rendezvous server at once; the other
    loses its peer. Each ends by its stall limit with "transfer stalled",
    kind network, its error line within 3 s plus 2 s of its last byte moved
    (its last "progress" line): the side that can still reach the rendezvous server
    tells its peer and closes its mailbox at once; the one cut off gives up
    on both, its WebSocket's close included, within the farewell's bound.
    (When the last byte moved depends on buffers: the side cut off first
    reads what its host had already received; a sender whose receiver's
    site is cut fills the relay's and the kernels' buffers, megabytes, before
    its writes stop. The file is large enough that the sender still has
    bytes left then.) The figures also give each process's end from the
    cut."""
    limit = 3.0
    stall = ["--stall-timeout", "3s"]
    text = "transfer stalled: no data for 3s"
    ends = {}

    def cut(run):
        if after_transferring(run, 1.0):
            ends["on"] = time.monotonic()
            link(site, "outage on")

    try:
        run = Run(sidecar, "a1", "b1", test_file(64), recv_flags=RELAY_AFTER + stall, send_flags=stall, during=cut)
    finally:
        link(site, "outage off")
    wrong = []
    figures = {"via": run.via()}
    if "on" not in ends:
        wrong.append("the transfer never started")
    else:
        for side_name, side, status in (("receiver", run.receiver, run.recv_exit), ("sender", run.sender, run.send_exit)):
            figures[f"{side_name}_exited_after_cut_s"] = round(run.ended(side) - ends["on"], 2)
            last = run.last(side)
            if status != 1 or last.get("type") != "error" or last.get("kind") != "network" or last.get("error") != text:
                wrong.append(f"{side_name}: exit {status}, last line {json.dumps(last)}")
                continue
            moved = side.last(lambda ev: ev.get("type") == "progress")
            if moved is None:
                wrong.append(f"{side_name}: no progress line")
                continue
            # The outcome is known at the error line; the process's own end
            # follows (0.1 to 0.2 s in the sanitizer build).
            said = side.last(lambda ev: ev.get("type") == "error")[0]
            took = round(said - moved[0], 2)
            figures[f"{side_name}_error_after_last_progress_s"] = took
            if not limit <= took <= limit + 2:
                wrong.append(f"{side_name}'s error line came {took} s after its last progress line, not within {limit} to "
                             f"{limit + 2} s")
    if run.leftovers():
        wrong.append(f"temporary files left: {run.leftovers()}")
    verdict(name, wrong, figures)


def vanished(sidecar):
    cut_for_good(sidecar, "vanished", "a")


def cut_off(sidecar):
    cut_for_good(sidecar, "cut_off", "b")


CASES = {"same_site": same_site, "cross_site": cross_site, "relay_after": relay_after, "loss": loss,
         "outage": outage, "vanished": vanished, "cut_off": cut_off}
SHORT = ["relay_after", "vanished"]


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    sidecar, rest = args[0], args[1:]
    short = "--short" in rest
    names = [a for a in rest if a != "--short"] or (SHORT if short else list(CASES))
    for n in names:
        if n not in CASES:
            sys.exit(f"lab_tests.py: no case {n} (cases: {' '.join(CASES)})")
    for n in names:
        try:
            CASES[n](sidecar)
        except Exception as e:  # a case that could not even run has failed
            verdict(n, [f"{type(e).__name__}: {e}"], {})
    print(f"lab tests: {len(names) - len(failed)} of {len(names)} passed in {time.monotonic() - start:.1f} s")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
