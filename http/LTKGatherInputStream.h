#pragma once
// An input stream that reads a list of byte pieces one after the other
// without copying them together (a multipart body made of separators,
// header blocks and bodies).
//
// Status, error, properties, run-loop scheduling and events are those of a
// real one-byte companion stream: once the pieces are used up, a read
// drains the companion, so the delegate hears the end when the companion
// reaches its end, from the loop the gather stream is scheduled in, naming
// the gather stream as the source. A gather stream is read on one thread
// (the thread of its loop); `close` lets go of the pieces.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/core/Value.h"
#include "platform/storage/Stream.h"

namespace fv {

class LTKGatherInputStream final : public platform::InputStream {
 public:
  using Pieces = std::vector<std::shared_ptr<const platform::Bytes>>;

  static std::shared_ptr<LTKGatherInputStream> streamWithArray(Pieces pieces);
  explicit LTKGatherInputStream(Pieces pieces);
  ~LTKGatherInputStream() override;

  void open() override;
  void close() override;
  // Fills from the pieces in order; 0 once they are used up.
  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t max) override;
  bool getBuffer(std::uint8_t** buffer, std::size_t* length) override;
  // Always true, as the pieces are in memory.
  bool hasBytesAvailable() const override { return true; }
  platform::StreamStatus status() const override;
  const std::optional<platform::Error>& streamError() const override;
  std::shared_ptr<platform::StreamDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<platform::StreamDelegate> delegate) override;
  void scheduleInRunLoop(const std::shared_ptr<platform::RunLoop>& loop, std::string_view mode) override;
  void removeFromRunLoop(const std::shared_ptr<platform::RunLoop>& loop, std::string_view mode) override;
  platform::Value propertyForKey(std::string_view key) const override;
  bool setProperty(platform::Value value, std::string_view key) override;

 private:
  class Relay;

  platform::Status doOpen() override { return {}; }
  platform::Result<std::size_t> doRead(std::uint8_t*, std::size_t) override { return std::size_t{0}; }
  void passOn(platform::StreamEvent event);

  Pieces dataArray_;
  std::size_t arrayIndex_ = 0;
  std::uint64_t dataOffset_ = 0;
  std::unique_ptr<platform::MemoryInputStream> dummyStream_;
  std::weak_ptr<platform::StreamDelegate> delegate_;
  // The companion's delegate while the gather stream has one.
  std::shared_ptr<Relay> relay_;
};

}  // namespace fv
