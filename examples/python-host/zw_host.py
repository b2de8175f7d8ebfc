"""A small host for the zelk-wormhole sidecar: Python 3, standard library only.

The sidecar runs once per transfer. This module starts it with a list of
arguments (never through a shell), reads its JSON event lines, keeps what a
user interface needs (phase, offer, progress with a rate, the result), and
cancels it on request. See docs/host-integration.md for the event schema.

    t = Transfer(sidecar, ["recv", "--code-stdin", "--out", "Downloads"],
                 stdin_lines=[code], on_event=print_event)
    outcome = t.wait()
    print(outcome.user_message())
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time

# What a user is told for each error kind. A kind this table does not know
# (a newer sidecar may add one), or no kind at all (the default event
# stream), falls back to the generic message with the sidecar's text.
USER_MESSAGES = {
    "cancelled": "The transfer was cancelled.",
    "timeout": "The transfer took too long and was stopped. Try again.",
    "bad_code": "That is not a valid code. A code looks like 7-crossover-clockwork.",
    "wrong_code": "The code did not match. Check it with your contact and try again.",
    "rejected": "The transfer was declined.",
    "peer_error": "The transfer failed on your contact's side.",
    "network": "Could not reach the transfer service or your contact. Check your connection.",
    "protocol": "The other side or the server answered unexpectedly.",
    "file": "The file could not be read or saved.",
    "too_large": "The offer is too large to receive here.",
    "usage": "The transfer was started with wrong settings (a bug in this app).",
    # Not from the sidecar: the host's own names for a run that ended
    # without a final "complete" or "error" line (killed, crashed), and for
    # a sidecar that could not be started at all (missing, not executable).
    "no_result": "The transfer stopped unexpectedly.",
    "not_started": "The transfer could not be started. Reinstalling the app may help.",
}
GENERIC_MESSAGE = "The transfer failed."

# Flags this host passes to every run that moves a file, unless the caller
# gave them (docs/host-integration.md, "Flags for real networks"): the
# receiver tries the sender's relay 250 ms after its direct addresses rather
# than once they have failed (5 s later), and a transfer whose connection
# moves nothing for a minute ends (kind "network") rather than at --timeout.
RECOMMENDED_FLAGS = {
    "recv": [("--relay-after", "250ms"), ("--stall-timeout", "60s")],
    "recv-text": [("--relay-after", "250ms"), ("--stall-timeout", "60s")],
    "send-file": [("--stall-timeout", "60s")],
}


def with_recommended_flags(args):
    """args with the RECOMMENDED_FLAGS of its command word that it lacks."""
    args = list(args)
    given = {a.lstrip("-").split("=", 1)[0] for a in args[1:] if a.startswith("-")}
    for flag, value in RECOMMENDED_FLAGS.get(args[0] if args else "", []):
        if flag.lstrip("-") not in given:
            args += [flag, value]
    return args


def human_bytes(n):
    """1536 -> '1.5 KiB'."""
    units = ["B", "KiB", "MiB", "GiB", "TiB"]
    value = float(n)
    for unit in units:
        if value < 1024 or unit == units[-1]:
            return ("%d %s" % (value, unit)) if unit == "B" else ("%.1f %s" % (value, unit))
        value /= 1024
    return "%d B" % n  # not reached


class Outcome:
    """How a run ended. ok is True only for a final "complete" line (or, for
    the "version" command, a final "version" line) and exit status 0."""

    def __init__(self, ok, kind="", error="", status=None, events=None, version=""):
        self.ok = ok
        self.kind = kind  # the sidecar's "kind", "no_result", "not_started", or "" (default stream)
        self.error = error  # the sidecar's own text, for logs
        self.status = status  # exit status; negative: killed by that signal; None: never started
        self.events = events or []  # every event seen, in order
        self.version = version  # the sidecar's version, for the "version" command

    def user_message(self):
        if self.ok:
            return "Done."
        message = USER_MESSAGES.get(self.kind)
        if message is None:
            return GENERIC_MESSAGE + (" (" + self.error + ")" if self.error else "")
        return message


class Progress:
    """Percentage and rate from "progress" lines. The rate is measured by the
    host over the whole transfer so far (from the first progress line), so
    that it needs no timestamps from the sidecar."""

    def __init__(self, clock=time.monotonic):
        self.clock = clock
        self.done = 0
        self.total = 0
        self._start = None  # (time, bytes) of the first progress line

    def update(self, done, total):
        now = self.clock()
        if self._start is None:
            self._start = (now, done)
        self.done, self.total = done, total

    def percent(self):
        if self.total <= 0:
            return 100.0
        return 100.0 * self.done / self.total

    def rate(self):
        """Bytes per second, or None before there is anything to measure."""
        if self._start is None:
            return None
        t0, b0 = self._start
        elapsed = self.clock() - t0
        if elapsed <= 0 or self.done <= b0:
            return None
        return (self.done - b0) / elapsed

    def render(self):
        text = "%3d%%  %s of %s" % (int(self.percent()), human_bytes(self.done), human_bytes(self.total))
        r = self.rate()
        if r is not None:
            text += ", %s/s" % human_bytes(r)
        return text


PHASE_TEXT = {
    "connecting": "Connecting to the service...",
    "waiting": "Waiting for your contact...",
    "verified": "Your contact used the right code.",
    "transit": "Looking for a connection...",
    "transferring": "Transferring",
    "extracting": "Unpacking the folder...",
    "syncing": "Saving to the disk...",
    "acknowledging": "Confirming the transfer...",
}


def describe(event, progress):
    """One line of user-facing text for an event, or None for events a user
    need not see (and for unknown types, which a host must ignore)."""
    kind = event.get("type")
    if kind == "code":
        return "Tell your contact this code: %s" % event.get("code", "")
    if kind == "phase":
        phase = event.get("phase", "")
        text = PHASE_TEXT.get(phase)
        if text is None:
            return None  # a phase this host does not know yet
        if phase == "transferring" and event.get("via"):
            text += " (%s connection)..." % event["via"]
        return text
    if kind == "offer":
        size = human_bytes(event.get("bytes", 0))
        if event.get("kind") == "text":
            return "Your contact sends a message (%s)." % size
        what = {"file": "the file", "directory": "the folder"}.get(event.get("kind"), "something called")
        return "Your contact offers %s %s (%s)." % (what, json.dumps(event.get("name", "")), size)
    if kind == "progress":
        return progress.render()
    if kind == "message":
        return "Message: %s" % event.get("message", "")
    if kind == "file":
        return "Saved %s" % event.get("path", "")
    if kind == "complete":
        return "Done."
    if kind == "version":
        return "zelk-wormhole %s" % event.get("version", "")
    return None


class Events:
    """What a host keeps from the event lines of one run. Lines that are not
    JSON objects with a string "type", unknown types and unknown keys are
    ignored: a newer sidecar may add them."""

    def __init__(self):
        self.progress = Progress()
        self.events = []
        self.phase = ""
        self.offer = None
        self.last = None  # the last line, when it is "complete", "error" or "version"

    def feed(self, raw):
        """Takes one line; returns its event, or None for a stray line."""
        try:
            event = json.loads(raw)
        except ValueError:
            return None
        if not isinstance(event, dict) or not isinstance(event.get("type"), str):
            return None
        kind = event["type"]
        self.events.append(event)
        if kind == "phase":
            self.phase = event.get("phase", "")
        elif kind == "offer":
            self.offer = event
        elif kind == "progress":
            self.progress.update(int(event.get("bytes", 0)), int(event.get("total", 0)))
        # Only the very last line decides the result.
        self.last = event if kind in ("complete", "error", "version") else None
        return event


class Transfer:
    """One run of the sidecar.

    args: the command word and its flags, e.g. ["send-file", "--path", p];
      RECOMMENDED_FLAGS are added unless given.
    stdin_lines: lines to write to the sidecar's standard input (the code
      for --code-stdin); None: standard input is not a pipe.
    confirm: called with the "offer" event, after on_event has had it;
      True accepts. Adds --confirm. It runs on a thread of its own, so that
      the run's lines are still read while the user decides: if the run
      ends meanwhile (the sender gave up, --timeout, a cancel), on_event
      gets its last line, transfer.ended is set and wait() returns at once.
      Close the question then; an answer given after that, or after a
      cancel, is not sent.
    on_event: called with (event, transfer) for every event line, on the
      thread that calls wait().

    transfer.ended: a threading.Event, set once the sidecar has exited and
    every line has been read.

    A sidecar that cannot be started (missing, not executable) raises
    nothing: wait() returns an Outcome of kind "not_started", as every
    other failure is an Outcome.
    """

    def __init__(self, sidecar, args, stdin_lines=None, confirm=None, on_event=None):
        self.state = Events()
        self.progress = self.state.progress
        self._confirm = confirm
        self._on_event = on_event
        self._cancelled = False
        self.ended = threading.Event()
        # Answers come from the confirm thread, the end from wait(): the
        # lock keeps an answer from being written after the end.
        self._stdin_lock = threading.Lock()
        kwargs = {}
        if os.name == "nt":
            # Its own process group, so that CTRL_BREAK_EVENT reaches the
            # sidecar alone (and a Ctrl+C in the host's console does not).
            kwargs["creationflags"] = subprocess.CREATE_NEW_PROCESS_GROUP
        else:
            # Its own process group too: a Ctrl+C in the host's terminal
            # reaches only the host, which then cancels the sidecar once.
            # A second signal would end the sidecar without its clean-up.
            kwargs["start_new_session"] = True
        args = with_recommended_flags(args)
        if confirm is not None and "--confirm" not in args:
            args.append("--confirm")
        use_stdin = stdin_lines is not None or confirm is not None
        self.stderr_text = ""
        self.start_error = None
        try:
            self.proc = subprocess.Popen(
                [sidecar] + list(args),
                stdin=subprocess.PIPE if use_stdin else subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                **kwargs,
            )
        except OSError as err:
            self.proc = None
            self.start_error = err
            return
        if use_stdin:
            for line in stdin_lines or []:
                self._write_stdin(line)
            if confirm is None:
                self._close_stdin()
        # Standard error holds only a rejected flag's usage text; read it so
        # that the pipe never fills.
        self._stderr_thread = threading.Thread(target=self._drain_stderr, daemon=True)
        self._stderr_thread.start()

    def _write_stdin(self, line):
        try:
            self.proc.stdin.write((line + "\n").encode("utf-8"))
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError, ValueError):
            pass  # the sidecar has ended; its last line says why

    def _close_stdin(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def _ask(self, offer):
        """The confirm thread: asks, then answers unless the run has ended
        or was cancelled meanwhile (the end of input would be an answer, a
        decline; a cancelled sidecar ends as cancelled and tells the peer)."""
        accepted = False
        try:
            accepted = bool(self._confirm(offer))
        finally:
            with self._stdin_lock:
                if not self._cancelled and not self.ended.is_set():
                    self._write_stdin("accept" if accepted else "reject")
                    self._close_stdin()

    def _drain_stderr(self):
        self.stderr_text = self.proc.stderr.read().decode("utf-8", "replace")

    def cancel(self):
        """Asks the sidecar to stop: it tells the peer, removes a partly
        received file and ends with kind "cancelled". Send it once."""
        if self._cancelled or self.proc is None or self.proc.poll() is not None:
            return
        self._cancelled = True
        try:
            if os.name == "nt":
                self.proc.send_signal(signal.CTRL_BREAK_EVENT)
            else:
                self.proc.send_signal(signal.SIGINT)
        except ProcessLookupError:
            pass

    def handle_line(self, raw):
        """Takes one line of standard output (see Events.feed)."""
        event = self.state.feed(raw)
        if event is None:
            return None
        # The event first: a user sees the offer before being asked about it.
        if self._on_event is not None:
            self._on_event(event, self)
        if event["type"] == "offer" and self._confirm is not None:
            threading.Thread(target=self._ask, args=(event,), daemon=True).start()
        return event

    def wait(self):
        """Reads every line until the sidecar ends; returns the Outcome."""
        if self.proc is None:
            self.ended.set()
            why = "the sidecar could not be started: %s" % self.start_error
            return Outcome(False, "not_started", why, None, self.state.events)
        for raw in self.proc.stdout:
            self.handle_line(raw.decode("utf-8", "replace"))
        status = self.proc.wait()
        self._stderr_thread.join()
        self.proc.stdout.close()
        self.proc.stderr.close()
        with self._stdin_lock:
            if self.proc.stdin is not None:
                self._close_stdin()  # an offer that never came, or an open question, leaves it open
            self.ended.set()
        last, events = self.state.last, self.state.events
        if last is not None and last["type"] == "complete" and status == 0:
            return Outcome(True, status=status, events=events)
        if last is not None and last["type"] == "version" and status == 0:
            return Outcome(True, status=status, events=events, version=last.get("version", ""))
        if last is not None and last["type"] == "error":
            return Outcome(False, last.get("kind", ""), last.get("error", ""), status, events)
        # No final line (or a final line the status contradicts): failed.
        why = "the sidecar ended without a result (status %s)" % status
        if status is not None and status < 0:
            why = "the sidecar was killed by signal %d" % -status
        return Outcome(False, "no_result", why, status, events)


def close_question():
    """Ends the "Accept?" line that nobody answered, and drops what was typed
    at it, so that it does not reach the shell after the program."""
    print(flush=True)
    try:
        import termios

        termios.tcflush(sys.stdin.fileno(), termios.TCIFLUSH)
    except (ImportError, OSError):
        pass


def main(argv):
    """Command-line demo: python3 zw_host.py SIDECAR COMMAND [FLAGS...]

    Prints what a user would see. For recv/recv-text with --confirm it shows
    the offer, then asks before accepting; Ctrl+C, at the question too,
    cancels the transfer cleanly, and a run that ends while it asks (the
    sender gave up) closes the question."""
    if len(argv) < 3:
        print(main.__doc__, file=sys.stderr)
        return 2
    sidecar, args = argv[1], argv[2:]

    def show(event, transfer):
        text = describe(event, transfer.progress)
        if text is not None:
            print(text, flush=True)

    asking = threading.Event()

    def ask(offer):
        # On the confirm thread, while the main thread reads the run's lines.
        if not sys.stdin.isatty():
            return False
        asking.set()
        print("Accept? [y/N] ", end="", flush=True)
        try:
            # The terminal hands over a whole line; an empty read is Ctrl+D,
            # the end of input, which declines. A raw read holds none of
            # sys.stdin's locks, so the program can end while it waits.
            reply = os.read(sys.stdin.fileno(), 1024).decode("utf-8", "replace")
        except OSError:
            reply = ""
        if not reply:
            print(flush=True)
        asking.clear()
        return reply.strip().lower() in ("y", "yes")

    def interrupt(signum, frame):
        # Ctrl+C, at the question too: the sidecar ends as cancelled, and
        # the end closes the question.
        transfer.cancel()

    confirm = ask if "--confirm" in args else None
    transfer = Transfer(sidecar, args, confirm=confirm, on_event=show)
    signal.signal(signal.SIGINT, interrupt)
    outcome = transfer.wait()
    if asking.is_set():
        close_question()
    if not outcome.ok:
        print(outcome.user_message(), file=sys.stderr)
    return 0 if outcome.ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
