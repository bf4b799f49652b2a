#pragma once
// ZipWriter lays out a ZIP archive of uncompressed entries whose sizes are
// known before the first byte, and hands it out in order as the entries'
// bytes arrive: nothing is copied to a temporary file, and the archive's
// whole size is known up front (a download can say its length, show
// progress and resume).
//
// Each entry is a local header with its real sizes and the entry's bytes.
// When its CRC-32 is known before its first byte (files on disk:
// CrcAt::header) the entry is stored (method 0) with the CRC in its local
// header. Else (bytes relayed as they arrive: CrcAt::descriptor) the CRC is
// computed as they go by and written in a data descriptor after them, and
// the entry is DEFLATE (method 8) made only of stored blocks (a 5-byte block
// header before every 65,535 bytes, the last block marked final; an empty
// entry is one empty final block): readers that walk the local headers
// refuse a stored entry followed by a descriptor, since they could not find
// its end, while a DEFLATE stream says where it ends. Nothing is compressed,
// so the compressed size, and the archive's, are still known up front.
// The central directory follows the last entry. Entries whose stored bytes
// reach 0xFFFFFFFF, or lying at or past offset 0xFFFFFFFF, and archives of
// 65,535 entries or more use ZIP64.
// Names are made safe and distinct before anything is laid out (see
// FileNames.h) and are flagged UTF-8.
//
// Easy to get wrong: after a `data` part the caller must pass exactly that
// many bytes of that entry through addData before asking for the next part,
// and with CrcAt::descriptor send what addData writes (the block headers
// between the bytes), not the bytes alone;
// with CrcAt::header, an entry's CRC must be given (knowCrc) before the
// part that holds its local header is asked for (crcNeeded says which);
// the archive is the same bytes every time for the same entries, which is
// what lets a download resume in the middle.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fvserver::web {

struct ZipEntry {
  std::string name;
  uint64_t size = 0;
  int64_t modifiedTime = 0;  // seconds since 1970
};

class ZipWriter {
 public:
  // Where an entry's CRC-32 is written (see above). The layout, and so the
  // archive's size, depends on it.
  enum class CrcAt { header, descriptor };

  // The names are made safe and distinct here; entries() tells what they became.
  explicit ZipWriter(std::vector<ZipEntry> entries, CrcAt crcAt = CrcAt::descriptor);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The archive's length in bytes.
  uint64_t size() const { return size_; }

  struct Part {
    enum class Kind { bytes, data, end };
    Kind kind = Kind::end;
    std::string bytes;   // bytes: the archive's own bytes (headers, descriptors, directory)
    size_t entry = 0;    // data: whose bytes come next,
    uint64_t length = 0; // how many of them,
    uint64_t span = 0;   // and how many bytes of the archive they make (with CrcAt::descriptor, block headers too)
  };
  // The next part of the archive; throws std::logic_error when the bytes of
  // the last data part have not all come.
  Part next();
  // Bytes of the entry the last data part named, in order; throws
  // std::logic_error past its length. `write` is given the archive's bytes
  // they make, in order: with CrcAt::header the piece itself, with
  // CrcAt::descriptor the piece with block headers where blocks start.
  void addData(std::string_view piece, const std::function<void(std::string_view)>& write = {});
  // CrcAt::header: the entry whose CRC the next part needs, while it is not
  // known; nothing once it is (and always with CrcAt::descriptor).
  std::optional<size_t> crcNeeded() const;
  // The entry whose local header the next part holds, if it does.
  std::optional<size_t> headerNext() const;
  // Whether entry `index`'s CRC-32 is known (given, or an empty entry's).
  bool crcKnown(size_t index) const { return layout_[index].crcKnown; }
  // Where entry `index`'s bytes end in the archive.
  uint64_t dataEndOf(size_t index) const;
  // CrcAt::header: entry `index`'s CRC-32, read before its bytes are sent.
  void knowCrc(size_t index, uint32_t crc);
  // In place of addData: all of the entry's bytes, not passed, whose CRC-32
  // is known (an entry wholly before the point a download resumes from).
  // With CrcAt::header it must be the CRC given to knowCrc.
  void skipData(uint32_t crc);
  // In place of addData: the entry's first `count` bytes, not passed, whose
  // running CRC-32 is `crc` (the entry a download resumes in the middle of);
  // its other bytes follow through addData. With CrcAt::header the CRC is
  // the whole entry's, known already, and `crc` is not used. (The archive's
  // bytes they would have made, block headers with them, are skipped too.)
  void skipPrefix(uint64_t count, uint32_t crc);
  // In place of addData, with CrcAt::header: the entry's next `count` bytes,
  // sent by someone else (the kernel, from the file). Throws
  // std::logic_error past the entry's length.
  void passData(uint64_t count);
  // An entry's CRC-32, once known: given, or its descriptor handed out.
  uint32_t crcOf(size_t index) const { return layout_[index].crc; }
  // Where in the archive the writer is.
  uint64_t position() const { return position_; }

 private:
  struct Layout {
    uint64_t headerOffset = 0;
    uint64_t span = 0;   // the bytes its data takes in the archive
    bool zip64 = false;  // the entry's sizes need 64 bits
    uint32_t crc = 0;
    bool crcKnown = false;
  };
  std::string localHeader(size_t index) const;
  std::string descriptor(size_t index) const;
  std::string centralRecord(size_t index) const;
  std::string endRecords() const;
  bool archiveNeedsZip64() const;
  uint16_t flags() const;
  void moveTo(uint64_t passed);

  const CrcAt crcAt_;
  std::vector<ZipEntry> entries_;
  std::vector<Layout> layout_;
  uint64_t directoryOffset_ = 0;
  uint64_t directorySize_ = 0;
  uint64_t size_ = 0;

  enum class Step { header, data, descriptor, central, end, done };
  Step step_ = Step::header;
  size_t index_ = 0;
  uint64_t dataLeft_ = 0;
  uint64_t dataStart_ = 0;  // where the current entry's data starts in the archive
  uint32_t crc_ = 0;
  uint64_t position_ = 0;
};

}  // namespace fvserver::web
