// The pages' sizes against the table of docs/sizes.md, which the C++
// (platform/core/SizeText_test.cpp) reads too: one file shows one size in
// the command, the window and the page.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { sizeText } from '../size.js';

const SIZES_DOC = process.env.FV_SIZES_DOC ?? fileURLToPath(new URL('../../../../docs/sizes.md', import.meta.url));

function documentedSizes() {
  const block = readFileSync(SIZES_DOC, 'utf8').match(/^```sizes\n([\s\S]*?)^```$/m);
  assert.ok(block, `no sizes block in ${SIZES_DOC}`);
  return block[1]
    .split('\n')
    .filter((line) => line.includes(' = '))
    .map((line) => {
      const at = line.indexOf(' = ');
      return [BigInt(line.slice(0, at)), line.slice(at + 3)];
    });
}

test('sizes read as the documented table says, for numbers and BigInts', () => {
  const table = documentedSizes();
  assert.ok(table.length > 0);
  for (const [bytes, text] of table) {
    assert.equal(sizeText(bytes), text, `${bytes} bytes as a BigInt`);
    if (bytes <= BigInt(Number.MAX_SAFE_INTEGER)) assert.equal(sizeText(Number(bytes)), text, `${bytes} bytes`);
  }
});

test('a size that is not a whole number is refused rather than shown wrong', () => {
  assert.throws(() => sizeText(1.5), RangeError);
  assert.throws(() => sizeText(Number.NaN), RangeError);
});
