#!/usr/bin/env python3
"""The lab's accuracy checks, run by check-lab.sh inside host a1's namespace
against a sink in the public namespace, across site A's WAN link.

  check_lab.py [--short] PUBLIC_ADDR SINK_PORT CONTROL_FIFO DELAY RATE

Prints one line per check (verdict, figures, the machine's load, the time
since the start) and exits 1 if any check failed.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe  # noqa: E402
from transfer import bits_per_second, seconds  # noqa: E402

start = time.monotonic()
failed = []


def check(name, ok, figures, expected):
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    verdict = "ok" if ok else "FAIL"
    print(f"{name:8} {verdict:4} {json.dumps(figures)}  (load {load}; at {time.monotonic() - start:.1f} s)", flush=True)
    if not ok:
        print(f"  FAILED: {name}: expected {expected}", file=sys.stderr, flush=True)
        failed.append(name)


def main():
    args = sys.argv[1:]
    short = "--short" in args
    args = [a for a in args if a != "--short"]
    host, port, control = args[0], int(args[1]), args[2]
    rtt = 2 * seconds(args[3]) * 1000
    rate = bits_per_second(args[4])

    def link(command):  # one command to site A's WAN link (a-to-b: from the site to the public side)
        with open(control, "w") as f:
            f.write(command + "\n")
        time.sleep(0.01)  # the link reads it within microseconds

    # The round trip is twice the delay plus next to nothing: judged by the
    # smallest sample, since a busy machine can only add to it.
    r = probe.ping(host, 20 if short else 40, 0.05)
    check("ping", r["received"] == r["sent"] and rtt <= r["min_ms"] <= rtt + 2, r,
          f"every answer, the smallest round trip from {rtt} to {rtt + 2} ms")

    # A TCP connect takes one round trip (the smallest of the samples again;
    # the median is printed too).
    r = probe.connects(host, port, 5)
    check("connect", rtt <= min(r["connect_ms"]) <= rtt * 1.25, r, f"the fastest connect from {rtt} to {rtt * 1.25} ms")

    # A plain TCP copy reaches 0.9 of the rate in payload bits. A short copy
    # spends a larger share in slow start: it is judged by its second half.
    # This virtual machine stalls now and then for up to 100 ms (an idle
    # real-time thread sees it too), which costs a copy several percent: a
    # copy that falls short is run once more, and both are printed.
    for attempt in (1, 2):
        if short:
            r = probe.copy(host, port, 8 << 20)
            got, what = r.get("second_half_bps", 0), "the second half's goodput"
        else:
            r = probe.copy(host, port, 24 << 20)
            got, what = r["goodput_bps"], "the goodput"
        r["of_rate"] = round(got / rate, 3)
        ok = 0.9 * rate <= got <= rate
        if ok or attempt == 2 or got > rate:  # faster than the link is no stall: a fault at once
            check("copy", ok, r, f"{what} from 0.9 of the rate to the rate")
            break
        print(f"copy     once more after {json.dumps(r)}", flush=True)

    # An outage drops everything; once it is off, answers come back at once.
    link("outage on")
    r = probe.ping(host, 10, 0.05)
    check("outage", r["received"] == 0, r, "no answer")
    link("outage off")
    back = probe.rtt(host)
    r = probe.ping(host, 10, 0.05)
    check("resumed", back["answered_after_ms"] is not None and r["received"] == r["sent"],
          {"back": back, "ping": r}, "an answer within 10 s, then every answer")

    # Loss on one direction: a ping run loses that share, within three
    # standard deviations.
    loss = 0.2
    link(f"loss {loss} a-to-b")
    r = probe.ping(host, 200 if short else 400, 0.005)
    link("loss 0")
    margin = 3 * (loss * (1 - loss) / r["sent"]) ** 0.5
    check("loss", abs(r["loss"] - loss) <= margin, r, f"a loss of {loss} +- {margin:.3f}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
