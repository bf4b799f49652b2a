#pragma once
// ZipWriter lays out a ZIP archive of stored (uncompressed) entries whose
// sizes are known before the first byte, and hands it out in order as the
// entries' bytes arrive: nothing is copied to a temporary file, and the
// archive's whole size is known up front (a download can say its length,
// show progress and resume).
//
// Each entry is a local header with its real sizes, the entry's bytes, and
// a data descriptor carrying the CRC-32 computed as the bytes went by; the
// central directory follows the last entry. Entries of 4 GiB or more, or
// lying past 4 GiB, and archives of more than 65,535 entries use ZIP64.
// Names are made safe and distinct before anything is laid out (see
// FileNames.h) and are flagged UTF-8.
//
// Easy to get wrong: after a `data` part the caller must pass exactly that
// many bytes of that entry through addData before asking for the next part;
// the archive is the same bytes every time for the same entries, which is
// what lets a download resume in the middle.

#include <cstdint>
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
  // The names are made safe and distinct here; entries() tells what they became.
  explicit ZipWriter(std::vector<ZipEntry> entries);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The archive's length in bytes.
  uint64_t size() const { return size_; }

  struct Part {
    enum class Kind { bytes, data, end };
    Kind kind = Kind::end;
    std::string bytes;   // bytes: the archive's own bytes (headers, descriptors, directory)
    size_t entry = 0;    // data: whose bytes come next,
    uint64_t length = 0; // and how many of them
  };
  // The next part of the archive; throws std::logic_error when the bytes of
  // the last data part have not all come.
  Part next();
  // Bytes of the entry the last data part named, in order; throws
  // std::logic_error past its length.
  void addData(std::string_view piece);
  // In place of addData: all of the entry's bytes, not passed, whose CRC-32
  // is known (an entry wholly before the point a download resumes from).
  void skipData(uint32_t crc);
  // In place of addData: the entry's first `count` bytes, not passed, whose
  // running CRC-32 is `crc` (the entry a download resumes in the middle of);
  // its other bytes follow through addData.
  void skipPrefix(uint64_t count, uint32_t crc);
  // An entry's CRC-32, once its descriptor has been handed out.
  uint32_t crcOf(size_t index) const { return layout_[index].crc; }
  // Where in the archive the writer is.
  uint64_t position() const { return position_; }

 private:
  struct Layout {
    uint64_t headerOffset = 0;
    bool zip64 = false;  // the entry's sizes need 64 bits
    uint32_t crc = 0;
  };
  std::string localHeader(size_t index) const;
  std::string descriptor(size_t index) const;
  std::string centralRecord(size_t index) const;
  std::string endRecords() const;
  bool archiveNeedsZip64() const;

  std::vector<ZipEntry> entries_;
  std::vector<Layout> layout_;
  uint64_t directoryOffset_ = 0;
  uint64_t directorySize_ = 0;
  uint64_t size_ = 0;

  enum class Step { header, data, descriptor, central, end, done };
  Step step_ = Step::header;
  size_t index_ = 0;
  uint64_t dataLeft_ = 0;
  uint32_t crc_ = 0;
  uint64_t position_ = 0;
};

}  // namespace fvserver::web
