// A size as a person reads it, by the rule of docs/sizes.md that the
// command, the application and the server's own pages follow
// (platform::sizeText in C++): "999 bytes", "730.6 kB", "3.0 MB". Worked
// out in whole numbers (BigInt), so that a size exactly halfway rounds as
// the C++ rounds it; toFixed would round 1.25 up where printf rounds down.

const UNITS = ['kB', 'MB', 'GB', 'TB', 'PB', 'EB'];

// `bytes`: a whole number (a File's size) or a BigInt.
export function sizeText(bytes) {
  const count = BigInt(bytes);
  if (count < 1000n) return `${count} ${count === 1n ? 'byte' : 'bytes'}`;
  let unit = 1000n;
  for (let i = 0; ; i++, unit *= 1000n) {
    const tenths = (count / unit) * 10n + ((count % unit) * 10n + unit / 2n) / unit;
    if (tenths < 10000n || i + 1 === UNITS.length) return `${tenths / 10n}.${tenths % 10n} ${UNITS[i]}`;
  }
}
