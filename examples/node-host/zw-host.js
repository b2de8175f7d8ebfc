'use strict';
// A small host for the zelk-wormhole sidecar: Node.js, standard library only.
//
// The sidecar runs once per transfer. This module starts it with a list of
// arguments (never through a shell), reads its JSON event lines, keeps what
// a user interface needs (phase, offer, progress with a rate, the result),
// and cancels it on request. See docs/host-integration.md for the schema.
//
//   const t = new Transfer(sidecar, ['recv', '--code-stdin', '--out', dir],
//                          { stdinLines: [code], onEvent: show });
//   const outcome = await t.done;
//   console.log(outcome.userMessage());

const { spawn } = require('node:child_process');
const readline = require('node:readline');

// What a user is told for each error kind. A kind this table does not know
// (a newer sidecar may add one), or no kind at all (the default event
// stream), falls back to the generic message with the sidecar's text.
const USER_MESSAGES = {
  cancelled: 'The transfer was cancelled.',
  timeout: 'The transfer took too long and was stopped. Try again.',
  bad_code: 'That is not a valid code. A code looks like 7-crossover-clockwork.',
  wrong_code: 'The code did not match. Check it with your contact and try again.',
  rejected: 'The transfer was declined.',
  peer_error: "The transfer failed on your contact's side.",
  network: 'Could not reach the transfer service or your contact. Check your connection.',
  protocol: 'The other side or the server answered unexpectedly.',
  file: 'The file could not be read or saved.',
  too_large: 'The offer is too large to receive here.',
  usage: 'The transfer was started with wrong settings (a bug in this app).',
  // Not from the sidecar: the host's own names for a run that ended without
  // a final "complete" or "error" line (killed, crashed), and for a sidecar
  // that could not be started at all (missing, not executable).
  no_result: 'The transfer stopped unexpectedly.',
  not_started: 'The transfer could not be started. Reinstalling the app may help.',
};
const GENERIC_MESSAGE = 'The transfer failed.';

function humanBytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = n;
  for (const unit of units) {
    if (value < 1024 || unit === 'TiB') return unit === 'B' ? `${Math.floor(value)} B` : `${value.toFixed(1)} ${unit}`;
    value /= 1024;
  }
  return `${n} B`;
}

class Outcome {
  constructor(ok, { kind = '', error = '', status = null, signal = null, events = [], version = '' } = {}) {
    this.ok = ok; // true only for a final "complete" line (for "version": a "version" line) and status 0
    this.kind = kind; // the sidecar's "kind", "no_result", "not_started", or "" (default stream)
    this.error = error; // the sidecar's own text, for logs
    this.status = status; // exit status, or null when killed by a signal or never started
    this.signal = signal;
    this.events = events;
    this.version = version; // the sidecar's version, for the "version" command
  }

  userMessage() {
    if (this.ok) return 'Done.';
    const message = USER_MESSAGES[this.kind];
    if (message === undefined) return GENERIC_MESSAGE + (this.error ? ` (${this.error})` : '');
    return message;
  }
}

// Percentage and rate from "progress" lines. The rate is measured by the
// host over the transfer so far (from the first progress line).
class Progress {
  constructor(clock = () => performance.now() / 1000) {
    this.clock = clock;
    this.done = 0;
    this.total = 0;
    this.start = null; // [time, bytes] of the first progress line
  }

  update(done, total) {
    if (this.start === null) this.start = [this.clock(), done];
    this.done = done;
    this.total = total;
  }

  percent() {
    return this.total > 0 ? (100 * this.done) / this.total : 100;
  }

  rate() {
    if (this.start === null) return null;
    const [t0, b0] = this.start;
    const elapsed = this.clock() - t0;
    if (elapsed <= 0 || this.done <= b0) return null;
    return (this.done - b0) / elapsed;
  }

  render() {
    let text = `${String(Math.floor(this.percent())).padStart(3)}%  ${humanBytes(this.done)} of ${humanBytes(this.total)}`;
    const r = this.rate();
    if (r !== null) text += `, ${humanBytes(r)}/s`;
    return text;
  }
}

const PHASE_TEXT = {
  connecting: 'Connecting to the service...',
  waiting: 'Waiting for your contact...',
  verified: 'Your contact used the right code.',
  transit: 'Looking for a connection...',
  transferring: 'Transferring',
  extracting: 'Unpacking the folder...',
  syncing: 'Saving to the disk...',
  acknowledging: 'Confirming the transfer...',
};

// One line of user-facing text for an event, or null for events a user
// need not see (and for unknown types, which a host must ignore).
function describe(event, progress) {
  switch (event.type) {
    case 'code':
      return `Tell your contact this code: ${event.code}`;
    case 'phase': {
      let text = PHASE_TEXT[event.phase];
      if (text === undefined) return null; // a phase this host does not know yet
      if (event.phase === 'transferring' && event.via) text += ` (${event.via} connection)...`;
      return text;
    }
    case 'offer': {
      const size = humanBytes(event.bytes || 0);
      if (event.kind === 'text') return `Your contact sends a message (${size}).`;
      const what = { file: 'the file', directory: 'the folder' }[event.kind] || 'something called';
      return `Your contact offers ${what} ${JSON.stringify(event.name || '')} (${size}).`;
    }
    case 'progress':
      return progress.render();
    case 'message':
      return `Message: ${event.message || ''}`;
    case 'file':
      return `Saved ${event.path}`;
    case 'complete':
      return 'Done.';
    case 'version':
      return `zelk-wormhole ${event.version}`;
    default:
      return null;
  }
}

// What a host keeps from the event lines of one run. Lines that are not
// JSON objects with a string "type", unknown types and unknown keys are
// ignored: a newer sidecar may add them.
class Events {
  constructor() {
    this.progress = new Progress();
    this.events = [];
    this.phase = '';
    this.offer = null;
    this.last = null; // the last line, when it is "complete", "error" or "version"
  }

  feed(raw) {
    let event;
    try {
      event = JSON.parse(raw);
    } catch {
      return null;
    }
    if (event === null || typeof event !== 'object' || Array.isArray(event) || typeof event.type !== 'string') return null;
    this.events.push(event);
    if (event.type === 'phase') this.phase = event.phase || '';
    else if (event.type === 'offer') this.offer = event;
    else if (event.type === 'progress') this.progress.update(Number(event.bytes) || 0, Number(event.total) || 0);
    // Only the very last line decides the result.
    this.last = ['complete', 'error', 'version'].includes(event.type) ? event : null;
    return event;
  }
}

// Flags this host passes to every run that moves a file, unless the caller
// gave them (docs/host-integration.md, "Flags for real networks"): the
// receiver tries the sender's relay 250 ms after its direct addresses rather
// than once they have failed (5 s later), and a transfer whose connection
// moves nothing for a minute ends (kind "network") rather than at --timeout.
const RECOMMENDED_FLAGS = {
  recv: [['--relay-after', '250ms'], ['--stall-timeout', '60s']],
  'recv-text': [['--relay-after', '250ms'], ['--stall-timeout', '60s']],
  'send-file': [['--stall-timeout', '60s']],
};

// args with the RECOMMENDED_FLAGS of its command word that it lacks.
function withRecommendedFlags(args) {
  const given = new Set(args.slice(1).filter((a) => a.startsWith('-')).map((a) => a.replace(/^-+/, '').split('=')[0]));
  const added = (Object.hasOwn(RECOMMENDED_FLAGS, args[0]) ? RECOMMENDED_FLAGS[args[0]] : []).filter(([flag]) => !given.has(flag.replace(/^-+/, '')));
  return [...args, ...added.flat()];
}

// One run of the sidecar.
//   args: the command word and its flags, e.g. ['send-file', '--path', p];
//     RECOMMENDED_FLAGS are added unless given.
//   options.stdinLines: lines for the sidecar's standard input (the code
//     for --code-stdin); standard input is closed after them unless
//     options.confirm is given.
//   options.confirm: (offer) => boolean or a promise of one, true accepts;
//     adds --confirm. It is called after onEvent has had the offer. If the
//     transfer is cancelled before it settles, its answer is not sent.
//   options.onEvent: (event, transfer) => void for every event line.
// transfer.done is a promise of the Outcome; it never rejects. A sidecar
// that cannot be started (missing, not executable) throws nothing either:
// its Outcome has kind "not_started", as every other failure is an Outcome.
class Transfer {
  constructor(sidecar, args, { stdinLines = null, confirm = null, onEvent = null } = {}) {
    this.state = new Events();
    this.progress = this.state.progress;
    this.cancelled = false;
    this.stderrText = '';
    args = withRecommendedFlags(args);
    if (confirm !== null && !args.includes('--confirm')) args = [...args, '--confirm'];
    const useStdin = stdinLines !== null || confirm !== null;
    // detached: on Linux and macOS the sidecar gets its own process group,
    // so that a Ctrl+C in the host's terminal reaches only the host, which
    // then cancels the sidecar once (a second signal would cut its
    // clean-up short). See the guide for Windows.
    this.proc = spawn(sidecar, args, {
      stdio: [useStdin ? 'pipe' : 'ignore', 'pipe', 'pipe'],
      detached: process.platform !== 'win32',
      windowsHide: true,
    });
    if (useStdin) {
      this.proc.stdin.on('error', () => {}); // the sidecar ended; its last line says why
      for (const line of stdinLines || []) this.proc.stdin.write(`${line}\n`);
      if (confirm === null) this.proc.stdin.end();
    }
    this.proc.stderr.setEncoding('utf8');
    this.proc.stderr.on('data', (chunk) => {
      this.stderrText += chunk;
    });

    const lines = readline.createInterface({ input: this.proc.stdout, crlfDelay: Infinity });
    lines.on('line', (raw) => {
      const event = this.state.feed(raw);
      if (event === null) return;
      // The event first: a user sees the offer before being asked about it.
      if (onEvent !== null) onEvent(event, this);
      if (event.type === 'offer' && confirm !== null) {
        Promise.resolve(confirm(event)).then((yes) => {
          // Cancelled meanwhile: no answer (the end of input would be one, a
          // decline); the sidecar ends as cancelled and tells the peer.
          if (!this.cancelled) this.proc.stdin.end(yes ? 'accept\n' : 'reject\n');
        });
      }
    });
    const linesClosed = new Promise((resolve) => lines.on('close', resolve));
    const exited = new Promise((resolve) => {
      this.proc.on('error', (err) => resolve({ status: null, signal: null, spawnError: err }));
      this.proc.on('close', (status, signal) => resolve({ status, signal }));
    });
    this.done = Promise.all([exited, linesClosed]).then(([{ status, signal, spawnError }]) =>
      this.outcome(status, signal, spawnError),
    );
  }

  outcome(status, signal, spawnError) {
    const { last, events } = this.state;
    if (last !== null && last.type === 'complete' && status === 0) return new Outcome(true, { status, events });
    if (last !== null && last.type === 'version' && status === 0) return new Outcome(true, { status, events, version: last.version || '' });
    if (last !== null && last.type === 'error') {
      return new Outcome(false, { kind: last.kind || '', error: last.error || '', status, signal, events });
    }
    // No final line (or one the status contradicts): failed.
    if (spawnError) {
      return new Outcome(false, { kind: 'not_started', error: `the sidecar could not be started: ${spawnError.message}`, events });
    }
    let why = `the sidecar ended without a result (status ${status})`;
    if (signal) why = `the sidecar was killed by ${signal}`;
    return new Outcome(false, { kind: 'no_result', error: why, status, signal, events });
  }

  // Asks the sidecar to stop: it tells the peer, removes a partly received
  // file and ends with kind "cancelled". Sent once.
  cancel() {
    if (this.cancelled || this.proc.pid === undefined || this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.cancelled = true;
    // On Windows, Node cannot send a console control event: kill() there
    // ends the process at once, without its clean-up. See the guide.
    this.proc.kill('SIGINT');
  }
}

module.exports = { Transfer, Events, Progress, Outcome, describe, humanBytes, withRecommendedFlags, USER_MESSAGES };

// Command-line demo: node zw-host.js SIDECAR COMMAND [FLAGS...]
// Prints what a user would see; with --confirm it shows the offer, then asks
// before accepting it; Ctrl+C, at the question too, cancels the transfer
// cleanly.
if (require.main === module) {
  const [sidecar, ...args] = process.argv.slice(2);
  if (!sidecar || args.length === 0) {
    console.error('usage: node zw-host.js SIDECAR COMMAND [FLAGS...]');
    process.exit(2);
  }
  const ask = (offer) =>
    new Promise((resolve) => {
      if (!process.stdin.isTTY) return resolve(false);
      const rl = readline.createInterface({ input: process.stdin, output: process.stdout });
      let answered = false;
      const answer = (yes) => {
        if (answered) return;
        answered = true;
        rl.close();
        resolve(yes);
      };
      // While it asks, readline takes Ctrl+C as a key (no SIGINT reaches
      // the process): it cancels the transfer, as it does at any other time.
      rl.on('SIGINT', () => {
        process.stdout.write('\n');
        transfer.cancel();
        answer(false);
      });
      // Ctrl+D: the end of input declines.
      rl.on('close', () => {
        if (!answered) process.stdout.write('\n');
        answer(false);
      });
      rl.question('Accept? [y/N] ', (reply) => answer(['y', 'yes'].includes(reply.trim().toLowerCase())));
    });
  const transfer = new Transfer(sidecar, args, {
    confirm: args.includes('--confirm') ? ask : null,
    onEvent: (event, t) => {
      const text = describe(event, t.progress);
      if (text !== null) console.log(text);
    },
  });
  process.on('SIGINT', () => transfer.cancel());
  transfer.done.then((outcome) => {
    if (!outcome.ok) console.error(outcome.userMessage());
    process.exit(outcome.ok ? 0 : 1);
  });
}
