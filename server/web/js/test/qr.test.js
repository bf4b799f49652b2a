// The page's QR encoder held to qrcode/'s, module for module: qr_modules
// (built with the tests) writes the C++ encoder's symbol of each text, and
// the page's must be the same one. Skipped when FV_QR_MODULES names no
// helper (CTest always names it).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

import { encodeQr, qrSvg } from '../qr.js';

const HELPER = process.env.FV_QR_MODULES;

// What the C++ encoder makes of each [level, text], in order: null where it
// makes no symbol, otherwise rows of booleans.
function cppSymbols(cases) {
  const input = cases.map(([level, text]) => `${level} ${Buffer.from(text, 'utf8').toString('hex')}\n`).join('');
  const run = spawnSync(HELPER, [], { input, encoding: 'utf8', maxBuffer: 1 << 28 });
  assert.equal(run.status, 0, run.stderr);
  const lines = run.stdout.split('\n').filter((line) => line !== '');
  assert.equal(lines.length, cases.length);
  return lines.map((line) => {
    if (line === 'none') return null;
    const [size, modules] = line.split(' ');
    const n = Number(size);
    assert.equal(modules.length, n * n);
    return Array.from({ length: n }, (_, y) => Array.from(modules.slice(y * n, (y + 1) * n), (m) => m === '1'));
  });
}

function firstDifference(ours, theirs) {
  if (ours === null && theirs === null) return null;
  if (ours === null || theirs === null) return `page ${ours === null ? 'none' : ours.length}, C++ ${theirs === null ? 'none' : theirs.length}`;
  if (ours.length !== theirs.length) return `page ${ours.length} modules a side, C++ ${theirs.length}`;
  for (let y = 0; y < ours.length; y++) {
    for (let x = 0; x < ours.length; x++) if (ours[y][x] !== theirs[y][x]) return `module (${x}, ${y})`;
  }
  return null;
}

function compare(cases) {
  const expected = cppSymbols(cases);
  cases.forEach(([level, text, what], i) => {
    const difference = firstDifference(encodeQr(text, level), expected[i]);
    assert.equal(difference, null, `${what} at level ${level}: ${difference}`);
  });
}

const FRAGMENT = 'k4Jx0-_aZ9qLmN2pQrStUvWxYz01234567890AbCdEfG';
const LINKS = [
  ['https://files.example.org/r/964126', 'a link of a made key'],
  [`https://files.example.org/r/964126#${FRAGMENT}`, 'a link with its secret fragment'],
  [`https://files.example.org:8443/r/ab12cd34#${FRAGMENT}`, 'a link with a port and a letters key'],
  [`http://127.0.0.1:49152/r/%E2%9C%93%20key#${FRAGMENT}`, 'a wished key percent-escaped'],
  [`HTTPS://FILES.EXAMPLE.ORG/R/964126#${FRAGMENT.toUpperCase()}`, 'an upper-case link (alphanumeric)'],
  [`https://files.example.org/r/12345678901234567890123#${FRAGMENT}`, 'a long run of digits in a link'],
];
const KEYS = [
  ['964126', 'six digits (numeric)'],
  ['964 126', 'a key as read out'],
  ['ab12cd34', 'eight letters and digits'],
  ['AB12CD34', 'eight capitals and digits (alphanumeric)'],
  ['A1B2C3D4E5F6G7H8I9J0', 'alternating capitals and digits'],
  ['12AB3456CD78EF9012345', 'digit runs among capitals'],
  ['x', 'one byte'],
  ['naïve ✓ 写真 \u202e.txt', 'UTF-8 text'],
  ['a\u0000b', 'a NUL byte'],
];

test('links and keys make the symbol qrcode/ makes, at every level', { skip: !HELPER && 'FV_QR_MODULES names no helper' }, () => {
  const cases = [];
  for (const level of ['L', 'M', 'Q', 'H']) {
    for (const [text, what] of [...LINKS, ...KEYS]) cases.push([level, text, what]);
  }
  compare(cases);
});

// Longer texts reach every version group, the versions that carry version
// information and the last version; past that neither encoder makes a symbol.
test('long texts make the same symbol up to the largest version, and none past it', { skip: !HELPER && 'FV_QR_MODULES names no helper' }, () => {
  const filler = 'https://files.example.org/r/0123456789abcdefghijklmnopqrstuvwxyz/ÄÖÜ-2026-12-16#';
  const text = (length) => filler.repeat(Math.ceil(length / filler.length) + 1).slice(0, length);
  const cases = [];
  for (const level of ['L', 'M', 'Q', 'H']) {
    for (const length of [60, 120, 200, 250, 400, 640, 900, 1273, 1700, 2331, 2953, 3100]) {
      cases.push([level, text(length), `${length} characters`]);
    }
    cases.push([level, '7'.repeat(level === 'L' ? 7089 : 3000), 'digits at the edge of the largest version']);
    cases.push([level, '7'.repeat(7090), 'too many digits for any version']);
    cases.push([level, 'A'.repeat(level === 'M' ? 3391 : 1000), 'capitals at the edge of level M']);
  }
  compare(cases);
});

// Runs of digits, capitals and other bytes of every length side by side,
// where choosing and merging segments decides the symbol: texts drawn from
// a fixed seed, so that a failure is the same on every run.
test('texts of mixed runs make the same segments and symbol', { skip: !HELPER && 'FV_QR_MODULES names no helper' }, () => {
  let seed = 20261216;
  const next = (below) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % below;
  };
  const runs = ['0123456789', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:', 'abcdefghijklmnopqrstuvwxyz#?=&_~é'];
  const cases = [];
  for (let i = 0; i < 240; i++) {
    let text = '';
    for (let run = 1 + next(6); run > 0; run--) {
      const characters = runs[next(runs.length)];
      for (let length = 1 + next(i < 120 ? 8 : 40); length > 0; length--) text += characters[next(characters.length)];
    }
    cases.push(['LMQH'[i % 4], text, JSON.stringify(text)]);
  }
  compare(cases);
});

test('an empty text makes no symbol, and an unknown level is refused', () => {
  assert.equal(encodeQr('', 'M'), null);
  assert.equal(qrSvg(''), null);
  assert.throws(() => encodeQr('x', 'Z'), RangeError);
});

// The page's drawing: each dark module one square, inside a quiet zone of
// four light modules.
test('the SVG draws each dark module once, inside its quiet zone', () => {
  const link = `https://files.example.org/r/964126#${FRAGMENT}`;
  const modules = encodeQr(link, 'M');
  const svg = qrSvg(link);
  const side = Number(svg.match(/viewBox="0 0 (\d+) (\d+)"/)[1]);
  assert.equal(side, modules.length + 8);
  const drawn = new Set(Array.from(svg.matchAll(/M(\d+) (\d+)h1v1h-1z/g), ([, x, y]) => `${x - 4},${y - 4}`));
  const dark = new Set();
  modules.forEach((row, y) => row.forEach((on, x) => on && dark.add(`${x},${y}`)));
  assert.deepEqual(drawn, dark);
});
