#pragma once
// HSCountingInputStream wraps another input stream: opening, closing, status
// and errors are the parent's, and every read comes from the parent while
// the stream counts how many of the bytes read equal `characterToCount`
// (zero unless set). Subclasses add what they need to do with each read.
//
// A stream, like its parent, is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/storage/Stream.h"

namespace fv {

class HSCountingInputStream : public platform::InputStream {
 public:
  // Null `parent`: the stream fails to open.
  explicit HSCountingInputStream(std::unique_ptr<platform::InputStream> parent);

  std::uint8_t characterToCount() const { return characterToCount_; }
  void setCharacterToCount(std::uint8_t character) { characterToCount_ = character; }
  std::uint32_t countedCharacters() const { return characterCounter_; }

 protected:
  // Replaces the parent before the stream is opened.
  void setParentStream(std::unique_ptr<platform::InputStream> parent) { parentStream_ = std::move(parent); }

  platform::Status doOpen() override;
  void doClose() override;
  platform::Result<std::size_t> doRead(std::uint8_t* buffer, std::size_t max) override;

 private:
  std::unique_ptr<platform::InputStream> parentStream_;
  std::uint8_t characterToCount_ = 0;
  std::uint32_t characterCounter_ = 0;
};

}  // namespace fv
