// A ZIP archive written as its files' bytes pass, for "Download all" of an
// encrypted key's page: the files are decrypted in the page, so the page
// makes the archive. Nothing is compressed: each one's CRC-32 is worked out
// as its bytes pass and written after them in a data descriptor, and since
// readers that walk the local headers refuse a stored entry with a
// descriptor, an entry is DEFLATE made only of stored blocks (a 5-byte
// header before every 65,535 bytes), as the server's own ZIPs of relayed
// files are (web/ZipWriter). Names are UTF-8 paths with "/" between
// folders, as the file list gives them. ZIP64 records are written where a
// size, an offset or the number of entries does not fit the classic
// fields, so the archive's size is known before its first byte.
//
// Easy to get wrong: an entry whose stream brings another number of bytes
// than its size would make every later offset wrong, so the archive's
// stream errors instead of going on.

const LIMIT32 = 0xffffffff;
const LIMIT16 = 0xffff;
const LOCAL_HEADER = 30;
const CENTRAL_HEADER = 46;
const END = 22;
const END64 = 56;
const LOCATOR64 = 20;
const FLAGS = 0x0808; // sizes and CRC after the data; names in UTF-8
const VERSION = 20;
const VERSION64 = 45;
const DEFLATE = 8;
const BLOCK = 65535;

// The DEFLATE size of `size` bytes in stored blocks (an empty file is one empty block).
function deflatedSize(size) {
  return size + 5 * Math.max(1, Math.ceil(size / BLOCK));
}

// The header of the stored block that starts at `at` of `size` bytes.
function blockHeader(at, size) {
  const length = Math.min(BLOCK, size - at);
  const last = at + length >= size;
  return Uint8Array.of(last ? 1 : 0, length & 0xff, length >> 8, ~length & 0xff, (~length >> 8) & 0xff);
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

// The CRC-32 of `bytes` going on from `crc` (the CRC of what came before).
export function crc32(bytes, crc = 0) {
  let c = (crc ^ LIMIT32) >>> 0;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ LIMIT32) >>> 0;
}

class Writer {
  constructor(size) {
    this.bytes = new Uint8Array(size);
    this.view = new DataView(this.bytes.buffer);
    this.at = 0;
  }

  u16(v) {
    this.view.setUint16(this.at, v, true);
    this.at += 2;
  }

  u32(v) {
    this.view.setUint32(this.at, v >>> 0, true);
    this.at += 4;
  }

  u64(v) {
    this.view.setBigUint64(this.at, BigInt(v), true);
    this.at += 8;
  }

  raw(bytes) {
    this.bytes.set(bytes, this.at);
    this.at += bytes.length;
  }
}

// The time and date fields of `seconds` since 1970 (UTC), kept within the
// years the fields hold.
function dosTime(seconds) {
  const when = new Date(Math.min(Math.max(seconds, 315532800), 4354819198) * 1000);
  const time = (when.getUTCHours() << 11) | (when.getUTCMinutes() << 5) | (when.getUTCSeconds() >> 1);
  const date = ((when.getUTCFullYear() - 1980) << 9) | ((when.getUTCMonth() + 1) << 5) | when.getUTCDate();
  return { time, date };
}

// Where everything goes: each entry's offset and whether it needs ZIP64
// fields, the central directory's place and size, the archive's size.
// options.zip64: write ZIP64 fields for every entry and the end (tests).
export function zipLayout(entries, options = {}) {
  const encoder = new TextEncoder();
  const always = Boolean(options.zip64);
  let at = 0;
  const placed = entries.map((entry) => {
    if (!Number.isSafeInteger(entry.size) || entry.size < 0) throw new RangeError('an entry needs its size');
    const name = encoder.encode(entry.name);
    if (name.length > LIMIT16) throw new RangeError('an entry name is too long');
    const packed = deflatedSize(entry.size);
    const big = always || packed >= LIMIT32;
    const offset = at;
    at += LOCAL_HEADER + name.length + (big ? 20 : 0) + packed + (big ? 24 : 16);
    const central64 = (big ? 16 : 0) + (always || offset >= LIMIT32 ? 8 : 0);
    return { entry, name, big, offset, packed, central64, ...dosTime(entry.modified ?? 0) };
  });
  const directoryAt = at;
  for (const p of placed) at += CENTRAL_HEADER + p.name.length + (p.central64 ? 4 + p.central64 : 0);
  const directorySize = at - directoryAt;
  const end64 = always || placed.length >= LIMIT16 || directoryAt >= LIMIT32 || directorySize >= LIMIT32;
  const size = at + (end64 ? END64 + LOCATOR64 : 0) + END;
  return { placed, directoryAt, directorySize, end64, size };
}

function localHeader(p) {
  const w = new Writer(LOCAL_HEADER + p.name.length + (p.big ? 20 : 0));
  w.u32(0x04034b50);
  w.u16(p.big ? VERSION64 : VERSION);
  w.u16(FLAGS);
  w.u16(DEFLATE);
  w.u16(p.time);
  w.u16(p.date);
  w.u32(0); // CRC and sizes follow the data
  w.u32(p.big ? LIMIT32 : 0);
  w.u32(p.big ? LIMIT32 : 0);
  w.u16(p.name.length);
  w.u16(p.big ? 20 : 0);
  w.raw(p.name);
  if (p.big) {
    w.u16(1);
    w.u16(16);
    w.u64(0);
    w.u64(0);
  }
  return w.bytes;
}

function dataDescriptor(p, crc) {
  const w = new Writer(p.big ? 24 : 16);
  w.u32(0x08074b50);
  w.u32(crc);
  if (p.big) {
    w.u64(p.packed);
    w.u64(p.entry.size);
  } else {
    w.u32(p.packed);
    w.u32(p.entry.size);
  }
  return w.bytes;
}

function directory(layout, crcs) {
  const w = new Writer(layout.size - layout.directoryAt);
  layout.placed.forEach((p, i) => {
    const sizes64 = p.central64 >= 16;
    const offset64 = p.central64 % 16 === 8;
    w.u32(0x02014b50);
    w.u16(p.central64 ? VERSION64 : VERSION);
    w.u16(p.central64 ? VERSION64 : VERSION);
    w.u16(FLAGS);
    w.u16(DEFLATE);
    w.u16(p.time);
    w.u16(p.date);
    w.u32(crcs[i]);
    w.u32(sizes64 ? LIMIT32 : p.packed);
    w.u32(sizes64 ? LIMIT32 : p.entry.size);
    w.u16(p.name.length);
    w.u16(p.central64 ? 4 + p.central64 : 0);
    w.u16(0); // comment
    w.u16(0); // disk
    w.u16(0); // internal attributes
    w.u32(0); // external attributes
    w.u32(offset64 ? LIMIT32 : p.offset);
    w.raw(p.name);
    if (p.central64) {
      w.u16(1);
      w.u16(p.central64);
      if (sizes64) {
        w.u64(p.entry.size);
        w.u64(p.packed);
      }
      if (offset64) w.u64(p.offset);
    }
  });
  const count = layout.placed.length;
  if (layout.end64) {
    const end64At = layout.directoryAt + layout.directorySize;
    w.u32(0x06064b50);
    w.u64(END64 - 12);
    w.u16(VERSION64);
    w.u16(VERSION64);
    w.u32(0);
    w.u32(0);
    w.u64(count);
    w.u64(count);
    w.u64(layout.directorySize);
    w.u64(layout.directoryAt);
    w.u32(0x07064b50);
    w.u32(0);
    w.u64(end64At);
    w.u32(1);
  }
  w.u32(0x06054b50);
  w.u16(0);
  w.u16(0);
  w.u16(layout.end64 ? LIMIT16 : count);
  w.u16(layout.end64 ? LIMIT16 : count);
  w.u32(layout.end64 ? LIMIT32 : layout.directorySize);
  w.u32(layout.end64 ? LIMIT32 : layout.directoryAt);
  w.u16(0);
  return w.bytes;
}

// The archive of `entries` ({ name, size, modified (seconds), open() giving
// a ReadableStream of the entry's bytes, called when the entry's turn
// comes }): { stream, size }. The stream errors with the error of an
// entry's stream, or when an entry's bytes are not `size` of them.
export function createZipStream(entries, options = {}) {
  const layout = zipLayout(entries, options);
  const crcs = [];
  async function* parts() {
    for (const p of layout.placed) {
      yield localHeader(p);
      const reader = p.entry.open().getReader();
      const size = p.entry.size;
      let crc = 0;
      let seen = 0;
      if (size === 0) yield blockHeader(0, 0);
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (seen + value.length > size) throw new RangeError(`"${p.entry.name}" is longer than its size`);
        crc = crc32(value, crc);
        // Cut at the blocks' bounds, each block's header before it.
        for (let at = 0; at < value.length;) {
          if (seen % BLOCK === 0) yield blockHeader(seen, size);
          const take = Math.min(value.length - at, BLOCK - (seen % BLOCK));
          yield value.subarray(at, at + take);
          at += take;
          seen += take;
        }
      }
      if (seen !== size) throw new RangeError(`"${p.entry.name}" is shorter than its size`);
      crcs.push(crc);
      yield dataDescriptor(p, crc);
    }
    yield directory(layout, crcs);
  }
  const iterator = parts();
  const stream = new ReadableStream({
    async pull(controller) {
      const { done, value } = await iterator.next();
      if (done) controller.close();
      else controller.enqueue(value);
    },
    async cancel() {
      await iterator.return();
    },
  }, { highWaterMark: 0 });
  return { stream, size: layout.size };
}
