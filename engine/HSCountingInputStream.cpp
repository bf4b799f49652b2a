#include "engine/HSCountingInputStream.h"

#include <algorithm>

#include "platform/storage/FileError.h"

namespace fv {

namespace {

// How many of `size` bytes equal `character`. Every upload byte passes
// through here, so it compares 16 bytes at a time into byte-wide lane
// counters (which the compiler turns into vector compares) and adds the
// lanes up before any of them can overflow.
std::uint32_t countCharacter(const std::uint8_t* data, std::size_t size, std::uint8_t character) {
  constexpr std::size_t kLanes = 16;
  constexpr std::size_t kBlocksPerFlush = 255;  // a lane grows by at most one per block
  std::uint32_t total = 0;
  std::size_t at = 0;
  while (size - at >= kLanes) {
    std::uint8_t lanes[kLanes] = {};
    const std::size_t blocks = std::min((size - at) / kLanes, kBlocksPerFlush);
    for (std::size_t b = 0; b < blocks; ++b, at += kLanes) {
      for (std::size_t i = 0; i < kLanes; ++i) lanes[i] += data[at + i] == character;
    }
    for (std::uint8_t lane : lanes) total += lane;
  }
  for (; at < size; ++at) total += data[at] == character;
  return total;
}

}  // namespace

HSCountingInputStream::HSCountingInputStream(std::unique_ptr<platform::InputStream> parent)
    : parentStream_(std::move(parent)) {}

platform::Status HSCountingInputStream::doOpen() {
  if (!parentStream_) return platform::Error(platform::kCocoaErrorDomain, platform::cocoa_error::kFileReadNoSuchFile);
  parentStream_->open();
  if (parentStream_->status() != platform::StreamStatus::Error) return {};
  return parentStream_->streamError().value_or(platform::Error());
}

void HSCountingInputStream::doClose() {
  if (parentStream_) parentStream_->close();
}

platform::Result<std::size_t> HSCountingInputStream::doRead(std::uint8_t* buffer, std::size_t max) {
  const std::ptrdiff_t count = parentStream_->read(buffer, max);
  if (count < 0) return parentStream_->streamError().value_or(platform::Error());
  characterCounter_ += countCharacter(buffer, static_cast<std::size_t>(count), characterToCount_);
  return static_cast<std::size_t>(count);
}

}  // namespace fv
