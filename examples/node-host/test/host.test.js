'use strict';
// End-to-end tests of the Node example host: real sidecar processes against
// the local servers. Run by scripts/test-examples.sh, which makes the
// private network namespace, starts the servers and sets ZW_SIDECAR,
// ZW_RENDEZVOUS and ZW_TRANSIT.
//
// A path that needs a sidecar feature this build does not have yet is
// skipped with the name of the missing feature, never passed.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Transfer, Events, describe, withRecommendedFlags, USER_MESSAGES } = require('../zw-host.js');

const SIDECAR = process.env.ZW_SIDECAR || '';
const COMMON = [
  '--rendezvous', process.env.ZW_RENDEZVOUS || '',
  '--transit', process.env.ZW_TRANSIT || '',
  '--appid', 'examples.zelk.app/node-host',
  '--timeout', '60s',
];

// The flags the sidecar's receiving command knows, from its usage text.
const FLAGS = new Set(
  SIDECAR ? [...spawnSync(SIDECAR, ['recv', '-h'], { encoding: 'utf8' }).stderr.matchAll(/^ {2}-([a-z-]+)/gm)].map((m) => m[1]) : [],
);
const EXTENDED = FLAGS.has('events');
const eventsFlags = () => (EXTENDED ? ['--events', 'extended'] : []);

// The reason to skip, naming the missing sidecar flags, or undefined (node's
// test runner skips on null too).
function missing(...flags) {
  if (!SIDECAR) return 'ZW_SIDECAR is not set: run through scripts/test-examples.sh';
  const absent = flags.filter((f) => !FLAGS.has(f));
  return absent.length ? `sidecar feature missing: ${absent.map((f) => `--${f}`).join(', ')}` : undefined;
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

function tempDirs(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zw-node-host-'));
  const out = path.join(dir, 'out');
  fs.mkdirSync(out);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return { dir, out };
}

// A send-file run; resolves once its "code" line came.
function startSender(file, extra = []) {
  return new Promise((resolve, reject) => {
    const sender = new Transfer(SIDECAR, ['send-file', ...COMMON, ...eventsFlags(), ...extra, '--path', file], {
      onEvent: (event) => {
        if (event.type === 'code') resolve({ transfer: sender, code: event.code, ended: sender.done.then((o) => [o, performance.now()]) });
      },
    });
    sender.done.then((o) => reject(new Error(`the sender ended without a code: ${o.error}`)));
  });
}

// recv with the code on standard input when the sidecar can take it there
// (it never shows in the process list then).
function receive(code, out, options = {}, extra = []) {
  const args = ['recv', ...COMMON, ...eventsFlags(), '--out', out, ...extra];
  if (FLAGS.has('code-stdin')) return new Transfer(SIDECAR, [...args, '--code-stdin'], { ...options, stdinLines: [code] });
  return new Transfer(SIDECAR, [...args, '--code', code], options);
}

test('a file transfer shows the offer, phases and progress up to 100%', { skip: missing('events') }, async (t) => {
  const { dir, out } = tempDirs(t);
  const file = path.join(dir, 'photos.bin');
  fs.writeFileSync(file, crypto.randomBytes(24 << 20));
  const size = fs.statSync(file).size;

  const sender = await startSender(file);
  const rendered = [];
  const got = await receive(sender.code, out, { onEvent: (e, tr) => rendered.push(describe(e, tr.progress)) }).done;
  const [sent] = await sender.ended;

  assert.ok(got.ok, got.error);
  assert.ok(sent.ok, sent.error);
  assert.equal(sha256(path.join(out, 'photos.bin')), sha256(file));
  const types = got.events.map((e) => e.type);
  assert.deepEqual(types.slice(-2), ['file', 'complete']);
  const offer = got.events[types.indexOf('offer')];
  assert.deepEqual([offer.kind, offer.name, offer.bytes], ['file', 'photos.bin', size]);
  assert.ok(types.indexOf('offer') < types.indexOf('progress'), 'the offer comes before any byte is written');
  for (const outcome of [got, sent]) {
    const phases = outcome.events.filter((e) => e.type === 'phase').map((e) => e.phase);
    assert.deepEqual(phases.filter((p) => ['connecting', 'verified', 'transferring'].includes(p)), ['connecting', 'verified', 'transferring']);
    assert.ok(['direct', 'relay'].includes(outcome.events.find((e) => e.phase === 'transferring').via));
    const progress = outcome.events.filter((e) => e.type === 'progress');
    assert.ok(progress.length > 0, 'no progress line');
    for (const [i, p] of progress.entries()) {
      assert.equal(p.total, size);
      assert.ok(p.bytes >= (i ? progress[i - 1].bytes : 0) && p.bytes <= size, JSON.stringify(progress));
    }
    assert.equal(progress.at(-1).bytes, size);
    assert.equal(progress.filter((p) => p.bytes === size).length, 1);
  }
  const shown = rendered.filter(Boolean);
  assert.ok(shown.some((r) => r.includes('offers the file "photos.bin"')), shown.join('\n'));
  assert.ok(shown.some((r) => r.startsWith('100%')), shown.join('\n'));
});

test('a cancel mid-transfer ends both sides quickly and leaves no file', { skip: missing('events') }, async (t) => {
  const { dir, out } = tempDirs(t);
  const file = path.join(dir, 'film.bin');
  fs.writeFileSync(file, '');
  fs.truncateSync(file, 2 ** 31); // sparse: cheap to make, long enough to cancel midway

  const sender = await startSender(file);
  const state = {};
  const got = await receive(sender.code, out, {
    onEvent: (event, transfer) => {
      if (event.type === 'progress' && event.bytes > 0 && event.bytes < event.total && state.at === undefined) {
        state.partial = fs.readdirSync(out).sort();
        state.at = performance.now();
        transfer.cancel();
      }
    },
  }).done;
  const receiverEnd = performance.now();
  const [sent, senderEnd] = await sender.ended;

  assert.ok(state.at !== undefined, `no progress line before the end: ${JSON.stringify(got.events.at(-1))}`);
  // While bytes arrived they went to the hidden temporary file.
  assert.equal(state.partial.length, 1, state.partial.join(' '));
  assert.match(state.partial[0], /^\.film\.bin\.zw-partial-[0-9a-f]{16}$/);
  assert.deepEqual([got.ok, got.kind, got.error, got.status], [false, 'cancelled', 'context canceled', 1]);
  assert.deepEqual(fs.readdirSync(out), [], 'a cancelled receive left files behind');
  assert.deepEqual(
    [sent.ok, sent.status, sent.events.at(-1).type, sent.error, sent.kind],
    [false, 1, 'error', 'TransferError: transfer cancelled', 'peer_error'],
  );
  assert.ok(receiverEnd - state.at < 2000, `the receiver took ${receiverEnd - state.at} ms to end`);
  assert.ok(senderEnd - state.at < 2000, `the sender took ${senderEnd - state.at} ms to end`);
});

test('a declined offer ends both sides with "rejected" and writes nothing', { skip: missing('events', 'confirm') }, async (t) => {
  const { dir, out } = tempDirs(t);
  const file = path.join(dir, 'unwanted.txt');
  fs.writeFileSync(file, 'no thanks\n'.repeat(1000));

  const sender = await startSender(file);
  const offers = [];
  const got = await receive(sender.code, out, {
    confirm: async (offer) => {
      offers.push(offer);
      return false;
    },
  }).done;
  const [sent] = await sender.ended;

  assert.deepEqual(offers.map((o) => [o.kind, o.name, o.bytes]), [['file', 'unwanted.txt', 10000]]);
  assert.deepEqual([got.ok, got.kind], [false, 'rejected']);
  assert.deepEqual([sent.ok, sent.kind, sent.error], [false, 'rejected', 'TransferError: transfer rejected']);
  assert.equal(got.events.filter((e) => e.type === 'progress').length, 0);
  assert.deepEqual(fs.readdirSync(out), []);
});

test('a wrong code fails on both sides, a malformed one on the receiving side alone', { skip: missing() }, async (t) => {
  const { dir, out } = tempDirs(t);
  const file = path.join(dir, 'secret.txt');
  fs.writeFileSync(file, 'for the right peer only\n');
  // The right nameplate with other words reaches the same mailbox but fails
  // the key exchange on both sides; a malformed code fails without meeting
  // the peer.
  const sender = await startSender(file);
  const got = await receive(`${sender.code.split('-')[0]}-wrong-words`, out).done;
  const [sent] = await sender.ended;
  const malformed = await receive('seven-wrong-words', out).done;

  assert.deepEqual([got.ok, got.error, got.status], [false, 'decrypt message failed', 1]);
  assert.deepEqual([sent.ok, sent.error, sent.status], [false, 'decrypt message failed', 1]);
  assert.deepEqual([malformed.ok, malformed.error, malformed.status], [false, 'non-numeric nameplate', 1]);
  assert.deepEqual(fs.readdirSync(out), []);
  const why = missing('events');
  if (why) return t.skip(`error kinds not checked: ${why}`);
  assert.deepEqual([got.kind, sent.kind, malformed.kind], ['wrong_code', 'wrong_code', 'bad_code']);
  assert.equal(got.userMessage(), 'The code did not match. Check it with your contact and try again.');
});

test('a run killed without a final line is a failure', { skip: missing() }, async (t) => {
  const { out } = tempDirs(t);
  // Nobody sends with this nameplate: the run waits until it is killed.
  const run = receive('4242-nobody-here', out);
  await new Promise((r) => setTimeout(r, 300));
  run.proc.kill('SIGKILL');
  const got = await run.done;
  assert.deepEqual([got.ok, got.kind, got.signal], [false, 'no_result', 'SIGKILL']);
  assert.equal(got.userMessage(), 'The transfer stopped unexpectedly.');
});

// A program on a pseudo-terminal of its own, as a user starts it: script(1)
// from util-linux gives it one and types there what is written to its
// standard input, so a Ctrl+C reaches the program as it would from a user.
const HAVE_SCRIPT = spawnSync('script', ['--version']).status === 0;
function terminal(argv) {
  const quote = (s) => `'${s.replace(/'/g, `'\\''`)}'`;
  const proc = spawn('script', ['-q', '-e', '-c', argv.map(quote).join(' '), '/dev/null'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const term = { proc, out: '', status: undefined };
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (chunk) => {
    term.out += chunk;
  });
  term.exited = new Promise((resolve) => proc.on('close', (code) => resolve((term.status = code))));
  // What the user sees, without the cursor movements.
  term.screen = () => term.out.replace(/\x1b\[[0-9;]*[A-Za-z]/g, '');
  term.type = (text) => proc.stdin.write(text);
  term.until = async (text, limit = 20000) => {
    for (const end = performance.now() + limit; !term.screen().includes(text); await sleep(50)) {
      if (performance.now() > end || term.status !== undefined) throw new Error(`${JSON.stringify(text)} never appeared: ${JSON.stringify(term.screen())}`);
    }
    return term.screen();
  };
  return term;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The processes below pid (Linux), with their executables.
function descendants(pid) {
  const parent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    try {
      parent.set(Number(entry), Number(fs.readFileSync(`/proc/${entry}/stat`, 'utf8').split(')').at(-1).trim().split(' ')[1]));
    } catch {}
  }
  const found = [];
  for (let more = [pid]; more.length; ) {
    const p = more.pop();
    for (const [child, of] of parent) if (of === p) found.push(child), more.push(child);
  }
  return found.map((p) => {
    try {
      return { pid: p, exe: fs.readlinkSync(`/proc/${p}/exe`) };
    } catch {
      return { pid: p, exe: '' };
    }
  });
}
// True while pid is a live process (a zombie has ended).
function running(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(')').at(-1).trim()[0] !== 'Z';
  } catch {
    return false;
  }
}

test(
  'the program shows the offer on its own line, then asks; Ctrl+C at the question cancels',
  { skip: missing('events', 'confirm') || (HAVE_SCRIPT ? undefined : 'script(1) from util-linux is missing') },
  async (t) => {
    const { dir, out } = tempDirs(t);
    const file = path.join(dir, 'unwanted.txt');
    fs.writeFileSync(file, 'no thanks\n'.repeat(1000));
    const sender = await startSender(file, ['--timeout', '20s']);
    const host = terminal([process.execPath, path.join(__dirname, '..', 'zw-host.js'), SIDECAR, 'recv', ...COMMON,
      '--events', 'extended', '--confirm', '--code', sender.code, '--out', out]);
    let started = [];
    t.after(() => {
      for (const p of started) if (running(p.pid)) process.kill(p.pid, 'SIGKILL');
      if (host.status === undefined) host.proc.kill('SIGKILL');
    });
    const screen = await host.until('Accept? [y/N] ');
    started = descendants(host.proc.pid);
    const sidecar = started.filter((p) => p.exe === fs.realpathSync(SIDECAR));
    assert.equal(sidecar.length, 1, JSON.stringify(started));
    assert.match(screen, /\nYour contact offers the file "unwanted\.txt" \(9\.8 KiB\)\.\r\nAccept\? \[y\/N\] $/);

    host.type('\x03'); // Ctrl+C
    const typedAt = performance.now();
    const status = await Promise.race([host.exited, sleep(10000).then(() => 'still running')]);
    const [sent, senderEnd] = await sender.ended;

    assert.equal(status, 1, `the host did not end: ${JSON.stringify(host.screen())}`);
    assert.ok(host.screen().includes('The transfer was cancelled.'), host.screen());
    assert.ok(!running(sidecar[0].pid), 'the sidecar outlived the host');
    assert.deepEqual([sent.ok, sent.kind, sent.error], [false, 'peer_error', 'TransferError: transfer cancelled']);
    assert.ok(senderEnd - typedAt < 3000, `the peer was not told: it ended after ${senderEnd - typedAt} ms`);
    assert.deepEqual(fs.readdirSync(out), []);
  },
);

test('version reports the version', { skip: missing() }, async () => {
  const got = await new Transfer(SIDECAR, ['version']).done;
  const version = `v${fs.readFileSync(path.join(__dirname, '..', '..', '..', 'VERSION'), 'utf8').trim()}`;
  assert.deepEqual([got.ok, got.status, got.version], [true, 0, version]);
  assert.equal(describe(got.events.at(-1), null), `zelk-wormhole ${version}`);
});

test('a sidecar that cannot be started is an outcome', async (t) => {
  const { dir } = tempDirs(t);
  const notExecutable = path.join(dir, 'zelk-wormhole');
  fs.writeFileSync(notExecutable, 'not a program\n');
  for (const [sidecar, why] of [
    [path.join(dir, 'missing'), 'ENOENT'],
    [notExecutable, 'EACCES'],
  ]) {
    const run = new Transfer(sidecar, ['recv', '--code-stdin'], { stdinLines: ['7-a-b'], confirm: () => true });
    run.cancel(); // nothing to cancel
    const got = await run.done;
    assert.deepEqual([got.ok, got.kind, got.status], [false, 'not_started', null], why);
    assert.ok(got.error.includes(why), got.error);
    assert.equal(got.userMessage(), USER_MESSAGES.not_started);
  }
});

test('unknown types, unknown keys and stray lines are ignored', () => {
  const state = new Events();
  for (const raw of [
    '{"type":"phase","phase":"teleporting","eta":3}',
    '{"type":"progress","bytes":5,"total":10,"rate_hint":"fast"}',
    '{"type":"hologram","pixels":[1,2]}',
    'not json',
    '[1,2,3]',
    '{"type":"error","error":"context canceled","kind":"cancelled","retry":false}',
  ]) {
    state.feed(raw);
  }
  assert.deepEqual(state.events.map((e) => e.type), ['phase', 'progress', 'hologram', 'error']);
  assert.deepEqual([state.progress.done, state.progress.total], [5, 10]);
  assert.equal(describe(state.events[0], state.progress), null);
  assert.equal(describe(state.events[2], state.progress), null);
  assert.ok(describe(state.events[1], state.progress).startsWith(' 50%'));
  assert.equal(state.last.kind, 'cancelled');
  state.feed('{"type":"future-notice"}');
  assert.equal(state.last, null, 'only a last complete/error line counts');
});

test('the recommended flags are added unless the caller gave them', () => {
  assert.deepEqual(withRecommendedFlags(['recv', '--out', 'd']), ['recv', '--out', 'd', '--relay-after', '250ms', '--stall-timeout', '60s']);
  assert.deepEqual(withRecommendedFlags(['send-file', '-stall-timeout=0', '--path', 'p']), ['send-file', '-stall-timeout=0', '--path', 'p']);
  assert.deepEqual(withRecommendedFlags(['recv-text', '--relay-after', '1s']), ['recv-text', '--relay-after', '1s', '--stall-timeout', '60s']);
  assert.deepEqual(withRecommendedFlags(['send-text', '--message', 'hi']), ['send-text', '--message', 'hi']);
  assert.deepEqual(withRecommendedFlags(['toString']), ['toString']);
});
