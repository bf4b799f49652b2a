// The exchange run against the C++ side (e2e_peer, one role over stdin and
// stdout, a line a message) in both roles: with the right words both reach
// the same transfer secret; a wrong word or another server's origin is
// refused on both sides, in the words a person reads.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { test } from 'node:test';

import { PEER_PATH } from './support.js';
import * as e2e from '../e2e.js';

const ORIGIN = 'http://127.0.0.1:8443';
const DIGITS = '123456';
const RIGHT = 'plum orbit';
const WRONG = 'plum otter';
const LINE_DEADLINE_MS = 60000;

const words = (text) => e2e.parseTypedKey(`${DIGITS} ${text}`).secretPart;

// e2e_peer in one role; read() waits for its next line, with a deadline.
class Peer {
  constructor(role, origin, text) {
    this.process = spawn(PEER_PATH, [role, origin, DIGITS, text], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = createInterface({ input: this.process.stdout })[Symbol.asyncIterator]();
  }

  send(line) {
    this.process.stdin.write(line + '\n');
  }

  async read() {
    let timer;
    const deadline = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error('e2e_peer said nothing in time')), LINE_DEADLINE_MS);
    });
    try {
      const { value, done } = await Promise.race([this.lines.next(), deadline]);
      return done ? '' : value;
    } finally {
      clearTimeout(timer);
    }
  }

  async close() {
    this.process.stdin.end();
    if (this.process.exitCode === null) await once(this.process, 'exit');
  }
}

// Runs `use` with a peer, which is ended however `use` ends: a failed
// check must not leave the peer waiting for a line and the test process
// with it.
async function withPeer(role, origin, text, use) {
  const peer = new Peer(role, origin, text);
  try {
    await use(peer);
    await peer.close();
  } finally {
    if (peer.process.exitCode === null && peer.process.signalCode === null) peer.process.kill();
  }
}

const skip = PEER_PATH ? false : 'FV_E2E_PEER names no e2e_peer';

test('the C++ sender and this receiver reach the same transfer secret', { skip }, async () => {
  await withPeer('sender', ORIGIN, RIGHT, async (peer) => {
    const receiver = await e2e.CpaceReceiver.answer(words(RIGHT), { origin: ORIGIN, lookedUp: DIGITS }, await peer.read());
    peer.send(receiver.secondMessage);
    await receiver.confirm(await peer.read());
    assert.equal(await peer.read(), 'OK ' + e2e.hexEncode(receiver.transferSecret));
  });
});

test('this sender and the C++ receiver reach the same transfer secret', { skip }, async () => {
  await withPeer('receiver', ORIGIN, RIGHT, async (peer) => {
    const sender = await e2e.CpaceSender.start(words(RIGHT), { origin: ORIGIN, lookedUp: DIGITS });
    peer.send(sender.firstMessage);
    peer.send(await sender.receive(await peer.read()));
    assert.equal(await peer.read(), 'OK ' + e2e.hexEncode(sender.transferSecret));
  });
});

test('a wrong word or another server is refused on both sides', { skip }, async () => {
  const cases = [
    // [what, the C++ side's role, its words, this side's words, this side's origin]
    ['a wrong word here, the C++ sender', 'sender', RIGHT, WRONG, ORIGIN],
    ['a wrong word there, the C++ sender', 'sender', WRONG, RIGHT, ORIGIN],
    ['another origin here, the C++ sender', 'sender', RIGHT, RIGHT, 'http://127.0.0.1:8444'],
    ['a wrong word here, the C++ receiver', 'receiver', RIGHT, WRONG, ORIGIN],
    ['a wrong word there, the C++ receiver', 'receiver', WRONG, RIGHT, ORIGIN],
    ['another origin here, the C++ receiver', 'receiver', RIGHT, RIGHT, 'http://127.0.0.1:8444'],
  ];
  for (const [what, role, theirs, ours, origin] of cases) {
    const channel = { origin, lookedUp: DIGITS };
    await withPeer(role, ORIGIN, theirs, async (peer) => {
      if (role === 'sender') {
        const receiver = await e2e.CpaceReceiver.answer(words(ours), channel, await peer.read());
        peer.send(receiver.secondMessage);
        // The C++ sender refuses this side's tag and sends no confirmation.
        const answer = await peer.read();
        assert.equal(answer, 'FAIL ' + e2e.KEY_MISMATCH_TEXT, what);
        await assert.rejects(receiver.confirm(answer), { code: 'KeyMismatch' }, what);
        assert.equal(receiver.transferSecret, null, what);
      } else {
        const sender = await e2e.CpaceSender.start(words(ours), channel);
        peer.send(sender.firstMessage);
        await assert.rejects(sender.receive(await peer.read()), { code: 'KeyMismatch', message: e2e.KEY_MISMATCH_TEXT },
          what);
        assert.equal(sender.transferSecret, null, what);
        // Told the exchange failed instead of a confirmation, the C++ receiver refuses too.
        peer.send('{"cpace":1}');
        assert.equal(await peer.read(), 'FAIL ' + e2e.KEY_MISMATCH_TEXT, what);
      }
    });
  }
});
