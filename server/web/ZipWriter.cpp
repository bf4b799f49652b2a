/*
 * Streams a ZIP archive whose byte positions and total size are all fixed in the constructor,
 * before any entry data is read. With CrcAt::header, entries are stored as they are, and each CRC
 * must be given through knowCrc before next() reaches that entry's header. With CrcAt::descriptor,
 * entries are marked deflate but carry their bytes in stored DEFLATE blocks. Their CRC is computed
 * as data flows and written in a trailing descriptor. next() walks a state machine: header, data
 * and descriptor for each entry, then the central records, then the end records. After each data
 * part, the caller must account for every byte through addData, passData, skipData or skipPrefix
 * before calling next() again.
 */
#include "server/web/ZipWriter.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "server/web/FileNames.h"

namespace fvserver::web {
namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kEndSignature = 0x06054b50;
// All-ones values mark a 32- or 16-bit field as overflowed and send readers to the ZIP64 records,
// so a value equal to them already counts as overflow (hence the >= tests below).
constexpr uint32_t kMax32 = 0xffffffff;
constexpr uint16_t kMax16 = 0xffff;
// Bit 3: sizes and CRC follow the data in a descriptor; bit 11: names are UTF-8.
constexpr uint16_t kDescriptorFlag = 0x0008;
constexpr uint16_t kUtf8Flag = 0x0800;
// Made by Unix, format 3.0, so that the mode in the external attributes counts.
constexpr uint16_t kMadeBy = (3 << 8) | 30;
constexpr uint16_t kVersionPlain = 20;
constexpr uint16_t kVersionZip64 = 45;
// Unix mode of a regular file with permissions 644, stored in the high half of the external
// attributes.
constexpr uint32_t kRegularFileMode = 0100644;
constexpr size_t kLocalHeaderBytes = 30;
constexpr size_t kCentralHeaderBytes = 46;
constexpr size_t kZip64EndBytes = 56;
constexpr size_t kZip64LocatorBytes = 20;
constexpr size_t kEndBytes = 22;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflate = 8;
// A stored DEFLATE block: a byte holding the final flag and block type 00,
// then its length and the length's complement, then at most 65,535 bytes.
constexpr uint64_t kBlockBytes = 65535;
constexpr uint64_t kBlockHeaderBytes = 5;

void put16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>(value >> 8);
}
void put32(std::string& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value & 0xffff));
  put16(out, static_cast<uint16_t>(value >> 16));
}
void put64(std::string& out, uint64_t value) {
  put32(out, static_cast<uint32_t>(value & 0xffffffff));
  put32(out, static_cast<uint32_t>(value >> 32));
}
// Fills a 32-bit field, saturating to the overflow marker; the true value then goes in a ZIP64
// field.
uint32_t clamp32(uint64_t value) { return value >= kMax32 ? kMax32 : static_cast<uint32_t>(value); }

struct DosTime {
  uint16_t time = 0;
  uint16_t date = (1 << 5) | 1;  // 1980-01-01
};

// MS-DOS time has no zone: the time is written in UTC, which is what a
// server that serves every zone can say.
DosTime dosTime(int64_t seconds) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // Times at or before the epoch, or ones gmtime_r cannot convert, fall back to the default.
  if (seconds <= 0 || !::gmtime_r(&when, &parts)) return {};
  const int year = parts.tm_year + 1900;
  if (year < 1980) return {};
  if (year > 2107) return {0xbf7d, 0xff9f};  // 2107-12-31 23:59:58
  DosTime result;
  // Seconds keep two-second resolution: 13:45:31 gives (13<<11)|(45<<5)|15 = 28079.
  result.time = static_cast<uint16_t>((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2));
  result.date = static_cast<uint16_t>(((year - 1980) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday);
  return result;
}

// An entry's sizes need ZIP64 when its larger size, the bytes it takes in
// the archive, does; then both sizes go in the ZIP64 field.
bool centralNeedsZip64(uint64_t span, uint64_t headerOffset) { return span >= kMax32 || headerOffset >= kMax32; }

// A 4-byte header plus 8 bytes per overflowed value: two for the sizes, one for the offset. An
// entry overflowing both gets 4 + 8*3 = 28; one with only a large offset gets 12.
size_t centralExtraBytes(uint64_t span, uint64_t headerOffset) {
  if (!centralNeedsZip64(span, headerOffset)) return 0;
  size_t fields = 0;
  if (span >= kMax32) fields += 2;
  if (headerOffset >= kMax32) fields += 1;
  return 4 + 8 * fields;
}

// The archive's bytes that the first `passed` bytes of an entry make: with
// the block headers before them (a block's header goes out with its first byte).
uint64_t framedLength(uint64_t passed, bool blocks) {
  // Each started block of 65,535 bytes adds a 5-byte header: 100,000 bytes make two blocks and
  // 100,010 archive bytes.
  return blocks ? passed + kBlockHeaderBytes * ((passed + kBlockBytes - 1) / kBlockBytes) : passed;
}

// The first byte sets only the final-block bit, leaving block type 00 above it; length must not
// exceed 65,535.
std::string blockHeader(uint64_t length, bool last) {
  std::string out;
  out += static_cast<char>(last ? 1 : 0);
  put16(out, static_cast<uint16_t>(length));
  put16(out, static_cast<uint16_t>(~length & 0xffff));
  return out;
}

}  // namespace

ZipWriter::ZipWriter(std::vector<ZipEntry> entries, CrcAt crcAt) : crcAt_(crcAt), entries_(std::move(entries)) {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& entry : entries_) names.push_back(entry.name);
  names = distinctNames(std::move(names));
  layout_.resize(entries_.size());
  uint64_t offset = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    entries_[i].name = std::move(names[i]);
    auto& layout = layout_[i];
    layout.headerOffset = offset;
    const bool blocks = crcAt_ == CrcAt::descriptor;
    // An empty entry in block mode still needs one empty final block, so its span is 5 rather than
    // framedLength's 0.
    layout.span = entries_[i].size == 0 && blocks ? kBlockHeaderBytes : framedLength(entries_[i].size, blocks);
    layout.zip64 = layout.span >= kMax32;
    // An empty entry's CRC needs no reading.
    layout.crcKnown = crcAt_ == CrcAt::header && entries_[i].size == 0;
    // Local header plus name, plus a 20-byte ZIP64 extra (4-byte header, two 8-byte sizes) when
    // the span overflows; this must match what localHeader writes.
    offset += kLocalHeaderBytes + entries_[i].name.size() + (layout.zip64 ? 20 : 0);
    offset += layout.span;
    // Descriptor: signature, CRC and two sizes, 4+4+4+4 = 16 bytes, or 4+4+8+8 = 24 with ZIP64
    // sizes, matching descriptor().
    if (crcAt_ == CrcAt::descriptor) offset += layout.zip64 ? 24 : 16;
  }
  directoryOffset_ = offset;
  // Central records are sized only now, because their extra field depends on the header offsets
  // found above.
  for (size_t i = 0; i < entries_.size(); ++i) {
    directorySize_ += kCentralHeaderBytes + entries_[i].name.size() +
                      centralExtraBytes(layout_[i].span, layout_[i].headerOffset);
  }
  size_ = directoryOffset_ + directorySize_ + kEndBytes +
          (archiveNeedsZip64() ? kZip64EndBytes + kZip64LocatorBytes : 0);
}

bool ZipWriter::archiveNeedsZip64() const {
  // With exactly 65,535 entries the plain count would equal its overflow marker, so ZIP64 is
  // already needed.
  return entries_.size() >= kMax16 || directoryOffset_ >= kMax32 || directorySize_ >= kMax32;
}

std::string ZipWriter::localHeader(size_t index) const {
  const ZipEntry& entry = entries_[index];
  const Layout& layout = layout_[index];
  const DosTime when = dosTime(entry.modifiedTime);
  std::string out;
  out.reserve(kLocalHeaderBytes + entry.name.size() + 20);
  put32(out, kLocalSignature);
  put16(out, layout.zip64 ? kVersionZip64 : kVersionPlain);
  put16(out, flags());
  // Descriptor mode labels data deflate, which holds because it is framed as stored DEFLATE
  // blocks.
  put16(out, crcAt_ == CrcAt::header ? kStored : kDeflate);
  put16(out, when.time);
  put16(out, when.date);
  // The sizes are always known, and readers that walk the local headers
  // (streaming unzippers) find a stored entry's end by them; the CRC is
  // here when it is known already, else in the descriptor.
  put32(out, crcAt_ == CrcAt::header ? layout.crc : 0);
  put32(out, layout.zip64 ? kMax32 : static_cast<uint32_t>(layout.span));
  put32(out, layout.zip64 ? kMax32 : static_cast<uint32_t>(entry.size));
  put16(out, static_cast<uint16_t>(entry.name.size()));
  put16(out, layout.zip64 ? 20 : 0);
  out += entry.name;
  if (layout.zip64) {
    put16(out, 0x0001);
    put16(out, 16);
    put64(out, entry.size);
    put64(out, layout.span);
  }
  return out;
}

std::string ZipWriter::descriptor(size_t index) const {
  const ZipEntry& entry = entries_[index];
  const Layout& layout = layout_[index];
  std::string out;
  put32(out, kDescriptorSignature);
  put32(out, layout.crc);
  if (layout.zip64) {
    put64(out, layout.span);
    put64(out, entry.size);
  } else {
    put32(out, static_cast<uint32_t>(layout.span));
    put32(out, static_cast<uint32_t>(entry.size));
  }
  return out;
}

std::string ZipWriter::centralRecord(size_t index) const {
  const ZipEntry& entry = entries_[index];
  const Layout& layout = layout_[index];
  const DosTime when = dosTime(entry.modifiedTime);
  // ZIP64 is needed here also when only the header offset overflows, even if the sizes fit.
  const bool zip64 = centralNeedsZip64(layout.span, layout.headerOffset);
  const size_t extra = centralExtraBytes(layout.span, layout.headerOffset);
  std::string out;
  out.reserve(kCentralHeaderBytes + entry.name.size() + extra);
  put32(out, kCentralSignature);
  put16(out, kMadeBy);
  put16(out, zip64 ? kVersionZip64 : kVersionPlain);
  put16(out, flags());
  put16(out, crcAt_ == CrcAt::header ? kStored : kDeflate);
  put16(out, when.time);
  put16(out, when.date);
  // Every CRC is known by now: next() refuses a header-mode header without one, and descriptor
  // mode sets each at its descriptor step.
  put32(out, layout.crc);
  put32(out, layout.zip64 ? kMax32 : static_cast<uint32_t>(layout.span));
  put32(out, layout.zip64 ? kMax32 : static_cast<uint32_t>(entry.size));
  put16(out, static_cast<uint16_t>(entry.name.size()));
  put16(out, static_cast<uint16_t>(extra));
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, kRegularFileMode << 16);
  put32(out, clamp32(layout.headerOffset));
  out += entry.name;
  if (zip64) {
    put16(out, 0x0001);
    put16(out, static_cast<uint16_t>(extra - 4));
    // Only the fields whose 32-bit slots overflowed, in this order.
    if (layout.zip64) {
      put64(out, entry.size);
      put64(out, layout.span);
    }
    if (layout.headerOffset >= kMax32) put64(out, layout.headerOffset);
  }
  return out;
}

std::string ZipWriter::endRecords() const {
  std::string out;
  const uint64_t count = entries_.size();
  if (archiveNeedsZip64()) {
    const uint64_t zip64End = directoryOffset_ + directorySize_;
    put32(out, kZip64EndSignature);
    // The size field counts the bytes after itself: 56 minus the 4-byte signature and the 8-byte
    // field, 44.
    put64(out, kZip64EndBytes - 12);
    put16(out, kMadeBy);
    put16(out, kVersionZip64);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, directorySize_);
    put64(out, directoryOffset_);
    put32(out, kZip64LocatorSignature);
    put32(out, 0);
    // The locator points at the ZIP64 end record, which starts right after the central directory;
    // the final 1 is the total disk count.
    put64(out, zip64End);
    put32(out, 1);
  }
  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  // Overflowing counts, size and offset saturate to the markers that send readers to the ZIP64
  // records.
  put16(out, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  put16(out, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  put32(out, clamp32(directorySize_));
  put32(out, clamp32(directoryOffset_));
  put16(out, 0);
  return out;
}

// A data part is only a request: the caller must then supply or skip exactly part.length entry
// bytes, or the following descriptor step throws. Once done, next() returns a Part left as
// constructed.
ZipWriter::Part ZipWriter::next() {
  Part part;
  // Moving position_ by each byte part keeps it equal to the archive offset of the next byte.
  auto emit = [&](std::string bytes) {
    position_ += bytes.size();
    part.kind = Part::Kind::bytes;
    part.bytes = std::move(bytes);
    return part;
  };
  switch (step_) {
    case Step::header:
      if (index_ == entries_.size()) {
        step_ = Step::central;
        index_ = 0;
        return next();
      }
      // In header mode the caller must first call knowCrc for the index crcNeeded reports.
      if (crcNeeded()) throw std::logic_error("ZipWriter: an entry's CRC is needed before its header");
      step_ = Step::data;
      return emit(localHeader(index_));
    case Step::data:
      step_ = Step::descriptor;
      crc_ = static_cast<uint32_t>(::crc32_z(0, nullptr, 0));
      dataLeft_ = entries_[index_].size;
      // dataStart_ lets moveTo recompute position_ from a count of passed bytes.
      dataStart_ = position_;
      // An empty stored entry has no data part, so its descriptor step follows at once; in block
      // mode its whole span is the one empty final block.
      if (dataLeft_ == 0) return crcAt_ == CrcAt::header ? next() : emit(blockHeader(0, true));
      part.kind = Part::Kind::data;
      part.entry = index_;
      part.length = dataLeft_;
      part.span = layout_[index_].span;
      return part;
    case Step::descriptor:
      if (dataLeft_ != 0) throw std::logic_error("ZipWriter: an entry's bytes have not all come");
      step_ = Step::header;
      // Header mode has no descriptor, so this step only moves to the next entry.
      if (crcAt_ == CrcAt::header) {
        ++index_;
        return next();
      }
      layout_[index_].crc = crc_;
      layout_[index_].crcKnown = true;
      return emit(descriptor(index_++));
    case Step::central:
      if (index_ == entries_.size()) {
        step_ = Step::end;
        return next();
      }
      return emit(centralRecord(index_++));
    case Step::end:
      step_ = Step::done;
      return emit(endRecords());
    case Step::done:
      break;
  }
  return part;
}

// Pieces may be any size; in descriptor mode block headers are interleaved at 65,535-byte
// boundaries. With an empty write, only position_ advances.
void ZipWriter::addData(std::string_view piece, const std::function<void(std::string_view)>& write) {
  if (step_ != Step::descriptor || piece.size() > dataLeft_) {
    throw std::logic_error("ZipWriter: more bytes than the entry holds");
  }
  // With CrcAt::header the CRC is in the header already: computing it again would cost every download.
  if (crcAt_ == CrcAt::descriptor) {
    crc_ = static_cast<uint32_t>(::crc32_z(crc_, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
  }
  const uint64_t size = entries_[index_].size;
  while (!piece.empty()) {
    size_t length = piece.size();
    if (crcAt_ == CrcAt::descriptor) {
      // For a 70,000-byte entry, the second header goes out when passed reaches 65,535 and gets
      // length 4,465 and the final flag.
      const uint64_t passed = size - dataLeft_;
      const uint64_t inBlock = passed % kBlockBytes;
      if (inBlock == 0) {
        const uint64_t block = std::min(kBlockBytes, dataLeft_);
        const std::string header = blockHeader(block, passed + block == size);
        if (write) write(header);
        position_ += header.size();
      }
      // A piece is cut at its block's end so the next turn writes the following header.
      length = static_cast<size_t>(std::min<uint64_t>(length, kBlockBytes - inBlock));
    }
    if (write) write(piece.substr(0, length));
    position_ += length;
    dataLeft_ -= length;
    piece.remove_prefix(length);
  }
}

// Counts bytes as passed without receiving them, possible only in header mode, where data needs
// neither framing nor CRC.
void ZipWriter::passData(uint64_t count) {
  if (crcAt_ != CrcAt::header || step_ != Step::descriptor || count > dataLeft_) {
    throw std::logic_error("ZipWriter: bytes passed that the entry does not hold");
  }
  position_ += count;
  dataLeft_ -= count;
}

// Mid-block, framedLength has already counted that block's header, so a later addData writes no
// new one there.
void ZipWriter::moveTo(uint64_t passed) {
  dataLeft_ = entries_[index_].size - passed;
  position_ = dataStart_ + framedLength(passed, crcAt_ == CrcAt::descriptor);
}

uint16_t ZipWriter::flags() const { return crcAt_ == CrcAt::header ? kUtf8Flag : kUtf8Flag | kDescriptorFlag; }

// Index of the entry whose local header next() emits next, or nullopt when data or the directory
// comes first.
std::optional<size_t> ZipWriter::headerNext() const {
  // An empty entry's data and descriptor are no parts (with CrcAt::header),
  // so its successor's header follows.
  size_t next = index_;
  if (crcAt_ == CrcAt::header &&
      (step_ == Step::descriptor || (step_ == Step::data && entries_[index_].size == 0))) {
    next = index_ + 1;
  } else if (step_ != Step::header) {
    return std::nullopt;
  }
  if (next >= entries_.size()) return std::nullopt;
  return next;
}

std::optional<size_t> ZipWriter::crcNeeded() const {
  if (crcAt_ != CrcAt::header) return std::nullopt;
  const auto next = headerNext();
  if (!next || layout_[*next].crcKnown) return std::nullopt;
  return next;
}

// Archive offset just past an entry's data, where its descriptor, if any, begins.
uint64_t ZipWriter::dataEndOf(size_t index) const {
  const Layout& layout = layout_[index];
  return layout.headerOffset + kLocalHeaderBytes + entries_[index].name.size() + (layout.zip64 ? 20 : 0) + layout.span;
}

void ZipWriter::knowCrc(size_t index, uint32_t crc) {
  // Repeating the same CRC is accepted; a different one for an entry already known throws.
  if (crcAt_ != CrcAt::header || index >= entries_.size() || (layout_[index].crcKnown && layout_[index].crc != crc)) {
    throw std::logic_error("ZipWriter: a CRC given where it has no place");
  }
  layout_[index].crc = crc;
  layout_[index].crcKnown = true;
}

void ZipWriter::skipData(uint32_t crc) {
  if (step_ != Step::descriptor || dataLeft_ != entries_[index_].size) {
    throw std::logic_error("ZipWriter: an entry can be skipped only whole");
  }
  // The header already sent carries the CRC set by knowCrc, so a different one is refused.
  if (crcAt_ == CrcAt::header && crc != layout_[index_].crc) {
    throw std::logic_error("ZipWriter: an entry skipped with another CRC than its header's");
  }
  crc_ = crc;
  moveTo(entries_[index_].size);
}

void ZipWriter::skipPrefix(uint64_t count, uint32_t crc) {
  if (step_ != Step::descriptor || dataLeft_ != entries_[index_].size || count > dataLeft_) {
    throw std::logic_error("ZipWriter: only an entry's first bytes can be skipped");
  }
  // crc is the skipped prefix's CRC, so addData continues the checksum from it.
  crc_ = crc;
  moveTo(count);
}

}  // namespace fvserver::web
