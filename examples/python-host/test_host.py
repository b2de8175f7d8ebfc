"""End-to-end tests of the Python example host: real sidecar processes
against the local servers. Run by scripts/test-examples.sh, which makes the
private network namespace, starts the servers and sets ZW_SIDECAR,
ZW_RENDEZVOUS and ZW_TRANSIT.

A path that needs a sidecar feature this build does not have yet is
skipped with the name of the missing feature, never passed."""

import hashlib
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from zw_host import USER_MESSAGES, Events, Transfer, describe, with_recommended_flags

HERE = os.path.dirname(os.path.abspath(__file__))

SIDECAR = os.environ.get("ZW_SIDECAR", "")
COMMON = [
    "--rendezvous", os.environ.get("ZW_RENDEZVOUS", ""),
    "--transit", os.environ.get("ZW_TRANSIT", ""),
    "--appid", "examples.zelk.app/python-host",
    "--timeout", "60s",
]


def sidecar_flags():
    """The flags the sidecar's receiving command knows, from its usage text."""
    run = subprocess.run([SIDECAR, "recv", "-h"], capture_output=True, text=True, check=False)
    return set(re.findall(r"^  -([a-z-]+)", run.stderr, re.M))


FLAGS = sidecar_flags() if SIDECAR else set()
EXTENDED = "events" in FLAGS


def need(*flags):
    """Skips the test, naming the missing sidecar flags, unless all exist."""
    missing = [f for f in flags if f not in FLAGS]
    if missing:
        raise unittest.SkipTest("sidecar feature missing: " + ", ".join("--" + f for f in missing))


def events_flags():
    return ["--events", "extended"] if EXTENDED else []


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Sender:
    """A send-file run in a thread; .code is set once the "code" line came."""

    def __init__(self, path, extra=()):
        self.code_seen = threading.Event()
        self.code = None
        self.outcome = None
        self.ended_at = None

        def on_event(event, _transfer):
            if event["type"] == "code":
                self.code = event["code"]
                self.code_seen.set()

        self.transfer = Transfer(SIDECAR, ["send-file"] + COMMON + events_flags() + list(extra) + ["--path", path], on_event=on_event)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        if not self.code_seen.wait(20):
            raise AssertionError("the sender printed no code")

    def _run(self):
        self.outcome = self.transfer.wait()
        self.ended_at = time.monotonic()
        self.code_seen.set()

    def finish(self, limit=30):
        self.thread.join(limit)
        if self.thread.is_alive():
            self.transfer.proc.kill()
            raise AssertionError("the sender did not end")
        return self.outcome


def receive(code, out, confirm=None, on_event=None, extra=()):
    """Starts recv with the code on standard input when the sidecar can take
    it there (it never shows in the process list then)."""
    args = ["recv"] + COMMON + events_flags() + ["--out", out] + list(extra)
    if "code-stdin" in FLAGS:
        return Transfer(SIDECAR, args + ["--code-stdin"], stdin_lines=[code], confirm=confirm, on_event=on_event)
    return Transfer(SIDECAR, args + ["--code", code], confirm=confirm, on_event=on_event)


class Terminal:
    """A program on a pseudo-terminal of its own, as a user starts it: a
    Ctrl+C typed there is a SIGINT to its foreground process group, which
    the sidecar (in a session of its own) is not part of."""

    ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")

    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execv(argv[0], argv)
            finally:
                os._exit(127)
        self.out = b""
        self.status = None

    def _pump(self, timeout):
        """Reads what the program wrote; False once the terminal is closed."""
        if not select.select([self.fd], [], [], timeout)[0]:
            return True
        try:
            chunk = os.read(self.fd, 4096)
        except OSError:  # EIO: nothing runs on the terminal any more
            chunk = b""
        self.out += chunk
        return bool(chunk)

    def screen(self):
        """What the user sees, without the cursor movements."""
        return self.ANSI.sub("", self.out.decode("utf-8", "replace"))

    def read_until(self, text, limit=20):
        deadline = time.monotonic() + limit
        while text not in self.screen():
            if time.monotonic() > deadline or not self._pump(0.1):
                raise AssertionError("%r never appeared on the terminal: %r" % (text, self.screen()))
        return self.screen()

    def type(self, data):
        os.write(self.fd, data)

    def wait(self, limit):
        """The exit status, or None if the program still runs after limit seconds."""
        deadline = time.monotonic() + limit
        while self.status is None and time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
            elif not self._pump(0.05):
                time.sleep(0.05)
        return self.status

    def close(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def children(pid):
    """The ids of the processes whose parent is pid (Linux)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found


def running(pid):
    """True while pid is a live process (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class EndToEnd(unittest.TestCase):
    def setUp(self):
        if not SIDECAR:
            self.skipTest("ZW_SIDECAR is not set: run through scripts/test-examples.sh")
        self.dir = tempfile.mkdtemp(prefix="zw-python-host-")
        self.out = os.path.join(self.dir, "out")
        os.mkdir(self.out)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_file_transfer_with_progress(self):
        need("events")
        path = os.path.join(self.dir, "photos.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(24 << 20))
        size = os.path.getsize(path)

        sender = Sender(path)
        rendered = []
        receiver = receive(sender.code, self.out, on_event=lambda e, t: rendered.append(describe(e, t.progress)))
        got = receiver.wait()
        sent = sender.finish()

        self.assertTrue(got.ok, got.error)
        self.assertTrue(sent.ok, sent.error)
        saved = os.path.join(self.out, "photos.bin")
        self.assertEqual(sha256(saved), sha256(path))

        types = [e["type"] for e in got.events]
        self.assertEqual(types[-2:], ["file", "complete"])
        # The offer comes before any byte is written, with what is offered.
        offer = got.events[types.index("offer")]
        self.assertEqual((offer["kind"], offer["name"], offer["bytes"]), ("file", "photos.bin", size))
        self.assertLess(types.index("offer"), types.index("progress"))
        for outcome in (got, sent):
            phases = [e["phase"] for e in outcome.events if e["type"] == "phase"]
            self.assertEqual([p for p in phases if p in ("connecting", "verified", "transferring")],
                             ["connecting", "verified", "transferring"])
            via = [e.get("via") for e in outcome.events if e.get("phase") == "transferring"]
            self.assertIn(via[0], ("direct", "relay"))
            progress = [(e["bytes"], e["total"]) for e in outcome.events if e["type"] == "progress"]
            self.assertTrue(progress, "no progress line")
            self.assertTrue(all(t == size and 0 <= d <= t for d, t in progress), progress)
            self.assertEqual([d for d, _ in progress], sorted(d for d, _ in progress))
            self.assertEqual(progress[-1], (size, size))
            self.assertEqual(sum(1 for d, _ in progress if d == size), 1)
        # What the user saw: the offer, and a last progress line at 100%.
        shown = [r for r in rendered if r]
        self.assertTrue(any("photos.bin" in r and "offers the file" in r for r in shown), shown)
        self.assertTrue(any(r.startswith("100%") for r in shown), shown)

    def test_cancel_mid_transfer(self):
        need("events")
        path = os.path.join(self.dir, "film.bin")
        with open(path, "wb") as f:
            f.truncate(2 << 30)  # sparse: cheap to make, long enough to cancel midway
        sender = Sender(path)
        state = {}

        def on_event(event, transfer):
            if event["type"] == "progress" and 0 < event["bytes"] < event["total"] and "at" not in state:
                state["partial"] = sorted(os.listdir(self.out))
                state["at"] = time.monotonic()
                transfer.cancel()

        got = receive(sender.code, self.out, on_event=on_event).wait()
        receiver_end = time.monotonic()
        sent = sender.finish()

        self.assertIn("at", state, "no progress line before the end: %s" % got.events[-1:])
        # While bytes arrived they went to the hidden temporary file.
        self.assertEqual(len(state["partial"]), 1, state["partial"])
        self.assertRegex(state["partial"][0], r"^\.film\.bin\.zw-partial-[0-9a-f]{16}$")
        self.assertFalse(got.ok)
        self.assertEqual((got.kind, got.error, got.status), ("cancelled", "context canceled", 1))
        self.assertEqual(os.listdir(self.out), [], "a cancelled receive left files behind")
        self.assertFalse(sent.ok)
        self.assertEqual(sent.status, 1)
        self.assertEqual(sent.events[-1]["type"], "error")
        self.assertEqual((sent.error, sent.kind), ("TransferError: transfer cancelled", "peer_error"))
        self.assertLess(receiver_end - state["at"], 2.0)
        self.assertLess(sender.ended_at - state["at"], 2.0, "the sender took too long to end")

    def test_declined_offer(self):
        need("events", "confirm")
        path = os.path.join(self.dir, "unwanted.txt")
        with open(path, "wb") as f:
            f.write(b"no thanks\n" * 1000)
        sender = Sender(path)
        offers = []
        got = receive(sender.code, self.out, confirm=lambda offer: offers.append(offer) and False).wait()
        sent = sender.finish()

        self.assertEqual([(o["kind"], o["name"], o["bytes"]) for o in offers], [("file", "unwanted.txt", 10000)])
        self.assertEqual((got.ok, got.kind), (False, "rejected"))
        self.assertEqual((sent.ok, sent.kind, sent.error), (False, "rejected", "TransferError: transfer rejected"))
        self.assertEqual([e["type"] for e in got.events if e["type"] == "progress"], [])
        self.assertEqual(os.listdir(self.out), [])

    def test_wrong_code(self):
        path = os.path.join(self.dir, "secret.txt")
        with open(path, "wb") as f:
            f.write(b"for the right peer only\n")
        # A code with the right nameplate and other words reaches the same
        # mailbox but fails the key exchange on both sides; a malformed one
        # fails on the receiving side alone, without meeting the peer.
        sender = Sender(path)
        nameplate = sender.code.split("-")[0]
        got = receive(nameplate + "-wrong-words", self.out).wait()
        sent = sender.finish()
        malformed = receive("seven-wrong-words", self.out).wait()

        self.assertEqual((got.ok, got.error, got.status), (False, "decrypt message failed", 1))
        self.assertEqual((sent.ok, sent.error, sent.status), (False, "decrypt message failed", 1))
        self.assertEqual((malformed.ok, malformed.error, malformed.status), (False, "non-numeric nameplate", 1))
        self.assertEqual(os.listdir(self.out), [])
        need("events")
        self.assertEqual((got.kind, sent.kind, malformed.kind), ("wrong_code", "wrong_code", "bad_code"))
        self.assertEqual(got.user_message(), "The code did not match. Check it with your contact and try again.")

    def test_prompt_shows_the_offer_and_ctrl_c_at_it_cancels(self):
        # The example program, run by a user in a terminal: the offer is
        # shown on its own line, then the question; Ctrl+C at the question
        # cancels the sidecar (which tells the peer) and ends the program.
        need("events", "confirm")
        path = os.path.join(self.dir, "unwanted.txt")
        with open(path, "wb") as f:
            f.write(b"no thanks\n" * 1000)
        sender = Sender(path, ["--timeout", "20s"])
        host = Terminal([sys.executable, os.path.join(HERE, "zw_host.py"), SIDECAR, "recv"] + COMMON
                        + ["--events", "extended", "--confirm", "--code", sender.code, "--out", self.out])
        self.addCleanup(host.close)
        screen = host.read_until("Accept? [y/N] ")
        sidecars = children(host.pid)
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in sidecars if running(p)])
        self.assertEqual(len(sidecars), 1, sidecars)
        self.assertRegex(screen, r'\nYour contact offers the file "unwanted\.txt" \(9\.8 KiB\)\.\r\nAccept\? \[y/N\] $')

        host.type(b"\x03")  # Ctrl+C
        typed_at = time.monotonic()
        status = host.wait(10)
        sent = sender.finish()

        self.assertEqual(status, 1, "the host did not end: %r" % host.screen())
        self.assertIn("The transfer was cancelled.", host.screen())
        self.assertFalse(running(sidecars[0]), "the sidecar outlived the host")
        self.assertEqual((sent.ok, sent.kind, sent.error), (False, "peer_error", "TransferError: transfer cancelled"))
        self.assertLess(sender.ended_at - typed_at, 3.0, "the peer was not told")
        self.assertEqual(os.listdir(self.out), [])

    def test_question_ends_with_the_run(self):
        # A host's question (a dialog, say) is closed when the run ends
        # while it is open: here the sender gives up. The callback runs
        # while the run's lines are still read, so on_event gets the final
        # line (a GUI closes its dialog there) and wait() returns at once.
        need("events", "confirm")
        path = os.path.join(self.dir, "unwanted.txt")
        with open(path, "wb") as f:
            f.write(b"no thanks\n" * 1000)
        sender = Sender(path, ["--timeout", "20s"])
        asked, closed = threading.Event(), threading.Event()

        def on_event(event, _transfer):
            if event["type"] in ("complete", "error"):
                closed.set()

        def dialog(offer):
            asked.set()
            closed.wait(20)
            return True  # an answer after the end: not sent

        run = receive(sender.code, self.out, confirm=dialog, on_event=on_event)
        outcome = []
        waiter = threading.Thread(target=lambda: outcome.append(run.wait()), daemon=True)
        waiter.start()
        self.assertTrue(asked.wait(20), "no offer came")
        sender.transfer.cancel()
        cancelled_at = time.monotonic()
        waiter.join(10)
        self.assertFalse(waiter.is_alive(), "wait() did not return while the question was open")
        self.assertLess(time.monotonic() - cancelled_at, 3.0)
        self.assertTrue(closed.is_set() and run.ended.is_set())
        got = outcome[0]
        self.assertEqual((got.ok, got.kind, got.error), (False, "peer_error", "TransferError: transfer cancelled"))
        self.assertEqual(sender.finish().kind, "cancelled")
        self.assertEqual(os.listdir(self.out), [])

    def test_program_closes_its_question_when_the_run_ends(self):
        # The example program, run by a user in a terminal: the sender gives
        # up while the question is open; the program closes it and ends with
        # the sender's report, without an answer.
        need("events", "confirm")
        path = os.path.join(self.dir, "unwanted.txt")
        with open(path, "wb") as f:
            f.write(b"no thanks\n" * 1000)
        sender = Sender(path, ["--timeout", "20s"])
        host = Terminal([sys.executable, os.path.join(HERE, "zw_host.py"), SIDECAR, "recv"] + COMMON
                        + ["--events", "extended", "--confirm", "--code", sender.code, "--out", self.out])
        self.addCleanup(host.close)
        host.read_until("Accept? [y/N] ")
        sidecars = children(host.pid)
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in sidecars if running(p)])
        self.assertEqual(len(sidecars), 1, sidecars)

        sender.transfer.cancel()
        cancelled_at = time.monotonic()
        status = host.wait(10)
        sent = sender.finish()

        self.assertEqual(status, 1, "the question stayed open: %r" % host.screen())
        self.assertLess(time.monotonic() - cancelled_at, 3.5)
        self.assertRegex(host.screen(), r"Accept\? \[y/N\] \r\nThe transfer failed on your contact's side\.\r\n$")
        self.assertFalse(running(sidecars[0]), "the sidecar outlived the host")
        self.assertEqual((sent.ok, sent.kind), (False, "cancelled"))
        self.assertEqual(os.listdir(self.out), [])

    def test_version(self):
        got = Transfer(SIDECAR, ["version"]).wait()
        with open(os.path.join(HERE, "..", "..", "VERSION")) as f:
            version = "v" + f.read().strip()
        self.assertEqual((got.ok, got.status, got.version), (True, 0, version))
        self.assertEqual(describe(got.events[-1], None), "zelk-wormhole " + version)

    def test_run_killed_without_a_result_is_failed(self):
        # Nobody sends with this nameplate: the run waits until it is killed.
        run = receive("4242-nobody-here", self.out)
        time.sleep(0.3)
        run.proc.send_signal(signal.SIGKILL)
        got = run.wait()
        self.assertEqual((got.ok, got.kind, got.status), (False, "no_result", -signal.SIGKILL))
        self.assertEqual(got.user_message(), "The transfer stopped unexpectedly.")


class NotStarted(unittest.TestCase):
    def test_a_sidecar_that_cannot_start_is_an_outcome(self):
        with tempfile.TemporaryDirectory() as folder:
            not_executable = os.path.join(folder, "zelk-wormhole")
            with open(not_executable, "w") as f:
                f.write("not a program\n")
            for sidecar, why in [
                (os.path.join(folder, "missing"), "No such file or directory"),
                (not_executable, "Permission denied"),
            ]:
                with self.subTest(why):
                    run = Transfer(sidecar, ["recv", "--code-stdin"], stdin_lines=["7-a-b"], confirm=lambda offer: True)
                    run.cancel()  # nothing to cancel
                    got = run.wait()
                    self.assertEqual((got.ok, got.kind, got.status), (False, "not_started", None))
                    self.assertIn(why, got.error)
                    self.assertEqual(got.user_message(), USER_MESSAGES["not_started"])


class Lines(unittest.TestCase):
    def test_unknown_types_keys_and_stray_lines_are_ignored(self):
        state = Events()
        for raw in [
            '{"type":"phase","phase":"teleporting","eta":3}',
            '{"type":"progress","bytes":5,"total":10,"rate_hint":"fast"}',
            '{"type":"hologram","pixels":[1,2]}',
            "not json",
            "[1,2,3]",
            '{"type":"error","error":"context canceled","kind":"cancelled","retry":false}',
        ]:
            state.feed(raw)
        self.assertEqual([e["type"] for e in state.events], ["phase", "progress", "hologram", "error"])
        self.assertEqual((state.progress.done, state.progress.total), (5, 10))
        self.assertIsNone(describe(state.events[0], state.progress))
        self.assertIsNone(describe(state.events[2], state.progress))
        self.assertTrue(describe(state.events[1], state.progress).startswith(" 50%"))
        self.assertEqual(state.last["kind"], "cancelled")
        state.feed('{"type":"future-notice"}')
        self.assertIsNone(state.last, "only a last complete/error line counts")


if __name__ == "__main__":
    unittest.main()


class RecommendedFlags(unittest.TestCase):
    def test_added_unless_the_caller_gave_them(self):
        self.assertEqual(with_recommended_flags(["recv", "--out", "d"]),
                         ["recv", "--out", "d", "--relay-after", "250ms", "--stall-timeout", "60s"])
        self.assertEqual(with_recommended_flags(["send-file", "-stall-timeout=0", "--path", "p"]),
                         ["send-file", "-stall-timeout=0", "--path", "p"])
        self.assertEqual(with_recommended_flags(["recv-text", "--relay-after", "1s"]),
                         ["recv-text", "--relay-after", "1s", "--stall-timeout", "60s"])
        self.assertEqual(with_recommended_flags(["send-text", "--message", "hi"]), ["send-text", "--message", "hi"])
