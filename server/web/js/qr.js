// A QR code drawn in the page, so that a link's secret fragment never
// leaves the browser: the same symbol, module for module, as the C++
// encoder of qrcode/ (QRSymbolEncoder) makes of the same text at the same
// level. Its tests hold it to that encoder (test/qr.test.js): the same
// segments (numeric, alphanumeric and byte runs merged where that is
// shorter), the smallest version that holds them, and the mask of least
// penalty as that encoder scores it.

const LEVEL_INDEX = { L: 0, M: 1, Q: 2, H: 3 };
// The two bits a level writes in the format information.
const LEVEL_FORMAT_BITS = [1, 0, 3, 2];

// Error-correction codewords per block, by level (L, M, Q, H) and version.
const ECC_PER_BLOCK = [
  [0, 7, 10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
    28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30],
  [0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
    26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28],
  [0, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
    28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30],
  [0, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
    30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30],
];
// Error-correction blocks, by level and version.
const BLOCK_COUNT = [
  [0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 6, 6, 6, 6, 7, 8,
    8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25],
  [0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16,
    17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49],
  [0, 1, 1, 2, 2, 4, 4, 6, 6, 8, 8, 8, 10, 12, 16, 12, 17, 16, 18, 21, 20,
    23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68],
  [0, 1, 1, 2, 4, 4, 4, 5, 6, 8, 8, 11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
    25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81],
];

const NUMERIC = 0;
const ALPHANUMERIC = 1;
const BYTE = 2;
const MODE_INDICATOR = [0x1, 0x2, 0x4];
// Width of the character count, by mode and version group (1-9, 10-26, 27-40).
const COUNT_WIDTH = [[10, 12, 14], [9, 11, 13], [8, 16, 16]];
const GROUP_VERSIONS = [[1, 9], [10, 26], [27, 40]];
const ALPHANUMERIC_CHARACTERS = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:';

// Modules left for codewords once the function patterns are laid.
function dataModules(version) {
  let result = (16 * version + 128) * version + 64;
  if (version >= 2) {
    const aligns = Math.floor(version / 7) + 2;
    result -= (25 * aligns - 10) * aligns - 55;
    if (version >= 7) result -= 36;
  }
  return result;
}
function totalCodewords(version) {
  return Math.floor(dataModules(version) / 8);
}
function dataCodewords(version, level) {
  return totalCodewords(version) - ECC_PER_BLOCK[level][version] * BLOCK_COUNT[level][version];
}

// ---- Segments

function alphanumericValue(byte) {
  return byte < 0x80 ? ALPHANUMERIC_CHARACTERS.indexOf(String.fromCharCode(byte)) : -1;
}
function modeOf(byte) {
  if (byte >= 0x30 && byte <= 0x39) return NUMERIC;
  return alphanumericValue(byte) >= 0 ? ALPHANUMERIC : BYTE;
}
function segmentBits(mode, length, group) {
  const header = 4 + COUNT_WIDTH[mode][group];
  if (mode === NUMERIC) {
    const rest = length % 3;
    return header + 10 * Math.floor(length / 3) + (rest === 1 ? 4 : rest === 2 ? 7 : 0);
  }
  if (mode === ALPHANUMERIC) return header + 11 * Math.floor(length / 2) + 6 * (length % 2);
  return header + 8 * length;
}

// Runs of one mode, then merged as qrcode/ merges them: a numeric run
// beside an alphanumeric one, and short runs between byte segments, where
// one segment costs fewer bits than two.
function segmentsOf(bytes, group) {
  const segments = [];
  for (const byte of bytes) {
    const mode = modeOf(byte);
    const last = segments[segments.length - 1];
    if (last && last.mode === mode) last.length++;
    else segments.push({ mode, length: 1 });
  }
  const mode = (i) => segments[i].mode;
  const length = (i) => segments[i].length;
  const bits = (m, n) => segmentBits(m, n, group);
  // Segment j takes in segment j + 1, as `into`.
  const merge = (j, into) => {
    segments[j] = { mode: into, length: length(j) + length(j + 1) };
    segments.splice(j + 1, 1);
  };

  let j = 0;
  while (j < segments.length - 1) {
    const a = mode(j);
    const b = mode(j + 1);
    const pair = (a === NUMERIC && b === ALPHANUMERIC) || (a === ALPHANUMERIC && b === NUMERIC);
    if (!pair) {
      j++;
      continue;
    }
    const costA = bits(a, length(j));
    const costB = bits(b, length(j + 1));
    const merged = bits(ALPHANUMERIC, length(j) + length(j + 1));
    if (merged >= costA + costB) {
      j++;
      continue;
    }
    let hasLeft = j > 0 && mode(j - 1) === BYTE;
    let hasRight = j + 2 < segments.length && mode(j + 2) === BYTE;
    let left = 0;
    let right = 0;
    if (hasLeft) {
      left = bits(BYTE, length(j - 1) + length(j)) + costB;
      if (bits(BYTE, length(j - 1)) + merged < left) hasLeft = false;
    }
    if (hasRight) {
      right = bits(BYTE, length(j + 1) + length(j + 2)) + costA;
      if (merged + bits(BYTE, length(j + 2)) < right) hasRight = false;
    }
    if (hasLeft && (!hasRight || left < right)) {
      merge(j - 1, BYTE);
    } else if (hasRight) {
      merge(j + 1, BYTE);
    } else {
      if (j + 2 < segments.length && mode(j + 2) === ALPHANUMERIC) merge(j + 1, mode(j + 1));
      merge(j, ALPHANUMERIC);
      if (j > 0 && mode(j - 1) === ALPHANUMERIC) merge(j - 1, ALPHANUMERIC);
    }
  }

  const byteHeader = 4 + COUNT_WIDTH[BYTE][group];
  j = 0;
  while (j < segments.length - 1) {
    const costA = bits(mode(j), length(j));
    const costB = bits(mode(j + 1), length(j + 1));
    const byteBefore = j > 0 && mode(j - 1) === BYTE;
    const byteAfter = j + 2 < segments.length && mode(j + 2) === BYTE;
    let merged = byteBefore ? 8 * (length(j) + length(j + 1)) : bits(BYTE, length(j) + length(j + 1));
    if (byteAfter) merged -= byteHeader;
    if (merged >= costA + costB) {
      j++;
      continue;
    }
    if (byteBefore) {
      merge(j - 1, BYTE);
      j--;
    }
    if (j + 2 < segments.length && mode(j + 2) === BYTE) merge(j + 1, BYTE);
    merge(j, BYTE);
    j = Math.max(j - 1, 0);
  }
  return segments;
}

// The segments' bits, one number (0 or 1) each.
function streamOf(bytes, segments, group) {
  const stream = [];
  const put = (value, count) => {
    for (let i = count - 1; i >= 0; i--) stream.push((value >>> i) & 1);
  };
  let at = 0;
  for (const { mode, length } of segments) {
    const piece = bytes.subarray(at, at + length);
    at += length;
    put(MODE_INDICATOR[mode], 4);
    put(length, COUNT_WIDTH[mode][group]);
    if (mode === NUMERIC) {
      let i = 0;
      for (; i + 3 <= length; i += 3) put((piece[i] - 48) * 100 + (piece[i + 1] - 48) * 10 + (piece[i + 2] - 48), 10);
      if (length - i === 2) put((piece[i] - 48) * 10 + (piece[i + 1] - 48), 7);
      if (length - i === 1) put(piece[i] - 48, 4);
    } else if (mode === ALPHANUMERIC) {
      let i = 0;
      for (; i + 2 <= length; i += 2) put(alphanumericValue(piece[i]) * 45 + alphanumericValue(piece[i + 1]), 11);
      if (i < length) put(alphanumericValue(piece[i]), 6);
    } else {
      for (const byte of piece) put(byte, 8);
    }
  }
  return stream;
}

// ---- Error correction: GF(256) over 0x11d, generator element 2

function multiply(x, y) {
  let z = 0;
  for (let i = 7; i >= 0; i--) {
    z = (z << 1) ^ ((z >>> 7) * 0x11d);
    z ^= ((y >>> i) & 1) * x;
  }
  return z;
}
function divisor(degree) {
  const result = new Array(degree).fill(0);
  result[degree - 1] = 1;
  let root = 1;
  for (let i = 0; i < degree; i++) {
    for (let j = 0; j < result.length; j++) {
      result[j] = multiply(result[j], root);
      if (j + 1 < result.length) result[j] ^= result[j + 1];
    }
    root = multiply(root, 0x02);
  }
  return result;
}
function remainder(data, by) {
  const result = by.map(() => 0);
  for (const byte of data) {
    const factor = byte ^ result.shift();
    result.push(0);
    by.forEach((coefficient, i) => {
      result[i] ^= multiply(coefficient, factor);
    });
  }
  return result;
}

// The data codewords in their blocks, each with its error correction,
// interleaved.
function codewordsOf(data, version, level) {
  const blockCount = BLOCK_COUNT[level][version];
  const eccLength = ECC_PER_BLOCK[level][version];
  const raw = totalCodewords(version);
  const shortBlocks = blockCount - (raw % blockCount);
  const shortData = Math.floor(raw / blockCount) - eccLength;
  const by = divisor(eccLength);
  const blocks = [];
  for (let i = 0, at = 0; i < blockCount; i++) {
    const piece = data.slice(at, at + shortData + (i < shortBlocks ? 0 : 1));
    at += piece.length;
    blocks.push({ data: piece, ecc: remainder(piece, by) });
  }
  const result = [];
  for (let i = 0; i <= shortData; i++) {
    for (const block of blocks) if (i < block.data.length) result.push(block.data[i]);
  }
  for (let i = 0; i < eccLength; i++) {
    for (const block of blocks) result.push(block.ecc[i]);
  }
  return result;
}

// ---- The matrix

function alignmentCentres(version) {
  if (version === 1) return [];
  const count = Math.floor(version / 7) + 2;
  const step = version === 32 ? 26 : Math.ceil((version * 4 + 4) / (count * 2 - 2)) * 2;
  const result = [6];
  for (let at = version * 4 + 10; result.length < count; at -= step) result.splice(1, 0, at);
  return result;
}

// `value` followed by the remainder of its division over GF(2) by
// `generator` of degree `degree`.
function withBchRemainder(value, generator, degree) {
  let rest = value << degree;
  for (let bit = 31; bit >= degree; bit--) if ((rest >>> bit) & 1) rest ^= generator << (bit - degree);
  return (value << degree) | rest;
}

const MASKS = [
  (row, column) => (row + column) % 2 === 0,
  (row) => row % 2 === 0,
  (row, column) => column % 3 === 0,
  (row, column) => (row + column) % 3 === 0,
  (row, column) => (Math.floor(row / 2) + Math.floor(column / 3)) % 2 === 0,
  (row, column) => ((row * column) % 2) + ((row * column) % 3) === 0,
  (row, column) => (((row * column) % 2) + ((row * column) % 3)) % 2 === 0,
  (row, column) => (((row * column) % 3) + ((row + column) % 2)) % 2 === 0,
];

// Function modules (fixed: finders, separators, timing, alignment, format
// and version areas) and the data modules' bits before any mask.
function unmasked(version, level, codewords) {
  const size = version * 4 + 17;
  const dark = [];
  const fixed = [];
  for (let i = 0; i < size; i++) {
    dark.push(new Array(size).fill(false));
    fixed.push(new Array(size).fill(false));
  }
  const set = (x, y, on) => {
    dark[y][x] = on;
    fixed[y][x] = true;
  };
  for (let i = 0; i < size; i++) {
    set(6, i, i % 2 === 0);
    set(i, 6, i % 2 === 0);
  }
  const finder = (cx, cy) => {
    for (let dy = -4; dy <= 4; dy++) {
      for (let dx = -4; dx <= 4; dx++) {
        const distance = Math.max(Math.abs(dx), Math.abs(dy));
        const x = cx + dx;
        const y = cy + dy;
        if (x >= 0 && x < size && y >= 0 && y < size) set(x, y, distance !== 2 && distance !== 4);
      }
    }
  };
  finder(3, 3);
  finder(size - 4, 3);
  finder(3, size - 4);
  const centres = alignmentCentres(version);
  const last = centres.length - 1;
  centres.forEach((ax, a) => {
    centres.forEach((ay, b) => {
      if ((a === 0 && b === 0) || (a === 0 && b === last) || (a === last && b === 0)) return;
      for (let dy = -2; dy <= 2; dy++) {
        for (let dx = -2; dx <= 2; dx++) set(ax + dx, ay + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
      }
    });
  });
  // The format areas, dark module included, as placed for mask 0; each
  // mask writes its own format bits there.
  placeFormat(set, size, level, 0);
  if (version >= 7) {
    const bits = withBchRemainder(version, 0x1f25, 12);
    for (let i = 0; i < 18; i++) {
      const on = ((bits >>> i) & 1) !== 0;
      const a = size - 11 + (i % 3);
      const b = Math.floor(i / 3);
      set(a, b, on);
      set(b, a, on);
    }
  }

  // The codewords in a zigzag from the bottom right, two columns at a
  // time, skipping the vertical timing line; the modules left over stay light.
  const totalBits = codewords.length * 8;
  let bit = 0;
  let upward = true;
  for (let right = size - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5;
    for (let step = 0; step < size; step++) {
      const y = upward ? size - 1 - step : step;
      for (let x = right; x >= right - 1; x--) {
        if (fixed[y][x]) continue;
        if (bit < totalBits) dark[y][x] = ((codewords[bit >>> 3] >>> (7 - (bit & 7))) & 1) !== 0;
        bit++;
      }
    }
    upward = !upward;
  }
  return { size, dark, fixed };
}

function placeFormat(set, size, level, mask) {
  const bits = withBchRemainder((LEVEL_FORMAT_BITS[level] << 3) | mask, 0x537, 10) ^ 0x5412;
  const on = (k) => ((bits >>> k) & 1) !== 0;
  for (let k = 0; k < 15; k++) {
    if (k < 6) set(8, k, on(k));
    else if (k < 8) set(8, k + 1, on(k));
    else if (k === 8) set(7, 8, on(k));
    else set(14 - k, 8, on(k));
    if (k < 8) set(size - 1 - k, 8, on(k));
    else set(8, size - 15 + k, on(k));
  }
  set(8, size - 8, true);
}

// The symbol under one mask: rows of booleans, true for dark.
function masked({ size, dark, fixed }, level, mask) {
  const result = dark.map((row, y) => row.map((on, x) => (fixed[y][x] ? on : on !== MASKS[mask](y, x))));
  placeFormat((x, y, on) => { result[y][x] = on; }, size, level, mask);
  return result;
}

// Runs of five or more of a colour, and stretches that look like a finder
// (dark, light, three dark, light, dark, with light on both sides and four
// light modules before or after), in one line; outside the symbol is light.
function linePenalty(module, size) {
  const at = (k) => k >= 0 && k < size && module(k);
  let penalty = 0;
  let run = 0;
  for (let k = 0; k <= size; k++) {
    if (k < size && k > 0 && module(k) === module(k - 1)) {
      run++;
      continue;
    }
    if (run >= 5) penalty += run - 2;
    run = 1;
  }
  for (let k = 0; k + 6 < size; k++) {
    const finderLike = at(k) && !at(k + 1) && at(k + 2) && at(k + 3) && at(k + 4) && !at(k + 5) && at(k + 6) &&
      !at(k - 1) && !at(k + 7);
    if (!finderLike) continue;
    const lightBefore = !at(k - 1) && !at(k - 2) && !at(k - 3) && !at(k - 4);
    const lightAfter = !at(k + 7) && !at(k + 8) && !at(k + 9) && !at(k + 10);
    if (lightBefore || lightAfter) penalty += 40;
  }
  return penalty;
}

function penaltyOf(modules) {
  const size = modules.length;
  let penalty = 0;
  let dark = 0;
  for (let i = 0; i < size; i++) {
    penalty += linePenalty((k) => modules[i][k], size) + linePenalty((k) => modules[k][i], size);
    for (let k = 0; k < size; k++) if (modules[i][k]) dark++;
  }
  for (let y = 0; y + 1 < size; y++) {
    for (let x = 0; x + 1 < size; x++) {
      const c = modules[y][x];
      if (modules[y][x + 1] === c && modules[y + 1][x] === c && modules[y + 1][x + 1] === c) penalty += 3;
    }
  }
  const lightPercent = Math.floor((100 * (size * size - dark)) / (size * size));
  return penalty + 10 * Math.floor(Math.abs(lightPercent - 50) / 5);
}

// The symbol of `text` (its UTF-8 bytes) at error-correction level `level`
// ('L', 'M', 'Q' or 'H'): rows of booleans, true for dark, without a quiet
// zone; null when the text is empty or does not fit version 40.
export function encodeQr(text, level = 'M') {
  const levelIndex = LEVEL_INDEX[level];
  if (levelIndex === undefined) throw new RangeError(`no QR level ${level}`);
  const bytes = new TextEncoder().encode(text);
  if (bytes.length === 0) return null;
  for (let group = 0; group < 3; group++) {
    const segments = segmentsOf(bytes, group);
    const stream = streamOf(bytes, segments, group);
    const needed = Math.ceil(stream.length / 8);
    const [first, last] = GROUP_VERSIONS[group];
    for (let version = first; version <= last; version++) {
      const capacity = dataCodewords(version, levelIndex);
      if (capacity >= needed) return symbolOf(stream, version, levelIndex, capacity);
    }
  }
  return null;
}

function symbolOf(stream, version, level, capacity) {
  const bits = stream.slice();
  for (let i = Math.min(4, capacity * 8 - bits.length); i > 0; i--) bits.push(0);
  while (bits.length % 8 !== 0) bits.push(0);
  const data = [];
  for (let i = 0; i < bits.length; i += 8) data.push(bits.slice(i, i + 8).reduce((byte, b) => (byte << 1) | b, 0));
  for (let pad = 0xec; data.length < capacity; pad ^= 0xec ^ 0x11) data.push(pad);

  const base = unmasked(version, level, codewordsOf(data, version, level));
  let best = null;
  let lowest = Infinity;
  for (let mask = 0; mask < 8; mask++) {
    const candidate = masked(base, level, mask);
    const penalty = penaltyOf(candidate);
    if (penalty < lowest) {
      lowest = penalty;
      best = candidate;
    }
  }
  return best;
}

// The page's QR code of a link: level M, as an SVG document with a quiet
// zone of four modules; null when the text does not fit.
export function qrSvg(text) {
  const modules = encodeQr(text, 'M');
  if (!modules) return null;
  const quiet = 4;
  let path = '';
  modules.forEach((row, y) => {
    row.forEach((dark, x) => {
      if (dark) path += `M${x + quiet} ${y + quiet}h1v1h-1z`;
    });
  });
  const side = modules.length + 2 * quiet;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${side} ${side}" shape-rendering="crispEdges">` +
    `<rect width="100%" height="100%" fill="#fff"/><path fill="#000" d="${path}"/></svg>`;
}
