#include "engine/HSCountingInputStream.h"

#include <algorithm>

#include "platform/storage/FileError.h"

namespace fv {

HSCountingInputStream::HSCountingInputStream(std::unique_ptr<platform::InputStream> parent)
    : parentStream_(std::move(parent)) {}

bool HSCountingInputStream::doOpen(platform::Error& error) {
  if (!parentStream_) {
    error = platform::Error(platform::kCocoaErrorDomain, platform::cocoa_error::kFileReadNoSuchFile);
    return false;
  }
  parentStream_->open();
  if (parentStream_->status() != platform::StreamStatus::Error) return true;
  if (parentStream_->streamError()) error = *parentStream_->streamError();
  return false;
}

void HSCountingInputStream::doClose() {
  if (parentStream_) parentStream_->close();
}

std::ptrdiff_t HSCountingInputStream::doRead(std::uint8_t* buffer, std::size_t max, platform::Error& error) {
  const std::ptrdiff_t count = parentStream_->read(buffer, max);
  if (count < 0) {
    if (parentStream_->streamError()) error = *parentStream_->streamError();
    return -1;
  }
  characterCounter_ += static_cast<std::uint32_t>(std::count(buffer, buffer + count, characterToCount_));
  return count;
}

}  // namespace fv
