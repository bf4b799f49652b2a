// What the tests share: the vectors of docs/e2e.md, read from the page
// itself, and the paths of the word list and the C++ exchange peer.

import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// Node 18 keeps WebCrypto off the global object unless asked; a page has it
// there. The same object Node 20 puts there, added only when missing.
if (!globalThis.crypto) globalThis.crypto = webcrypto;

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

export const DOC_PATH = process.env.FV_E2E_DOC ?? here('../../../../docs/e2e.md');
export const WORDS_PATH = process.env.FV_E2E_WORDS ?? here('../../../../e2e/words.txt');
// The e2e_peer helper (built with the tests); the exchange tests with the
// C++ side are skipped when it is not given.
export const PEER_PATH = process.env.FV_E2E_PEER;

export function hex(text) {
  if (!/^([0-9a-f]{2})*$/.test(text)) throw new Error(`not hex: ${text}`);
  return Uint8Array.from(text.match(/../g) ?? [], (b) => parseInt(b, 16));
}

// Each block fenced by ```vector NAME and ```, one `name = value` a line:
// a quoted value is a JSON string, index/rs/padded_size are numbers, the
// rest hexadecimal. A value is turned into its type when asked for.
export function readVectors(path = DOC_PATH) {
  const text = readFileSync(path, 'utf8');
  const vectors = new Map();
  for (const [, name, body] of text.matchAll(/^```vector ([\w-]+)\n([\s\S]*?)^```$/gm)) {
    const values = new Map();
    for (const line of body.split('\n').filter((l) => l !== '')) {
      const at = line.indexOf(' =');
      values.set(line.slice(0, at), line.slice(at + 2).replace(/^ /, ''));
    }
    vectors.set(name, {
      hex: (key) => hex(need(values, name, key)),
      text: (key) => JSON.parse(need(values, name, key)),
      int: (key) => Number.parseInt(need(values, name, key), 10),
      bytesOfText: (key) => new TextEncoder().encode(JSON.parse(need(values, name, key))),
    });
  }
  return vectors;
}

function need(values, name, key) {
  if (!values.has(key)) throw new Error(`vector ${name} has no ${key}`);
  return values.get(key);
}

export const utf8 = (text) => new TextEncoder().encode(text);
