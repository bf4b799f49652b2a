/*
 * Serves reads from a list of shared byte pieces, taken in order with an index into the list and
 * an offset into the current piece. A one-byte in-memory companion stream answers for status,
 * error, properties and run-loop scheduling. Its events come back through a private relay that
 * passes them to the gather stream's own weakly held delegate. When the pieces are used up, a read
 * drains the companion, so its status and its end event follow the gather stream's end.
 */
#include "http/LTKGatherInputStream.h"

#include <algorithm>
#include <cstring>

namespace fv {

using platform::StreamEvent;

// Passes the companion's events on, naming the gather stream. Owned by the
// gather stream alone: the companion holds it weakly and dies first.
class LTKGatherInputStream::Relay final : public platform::StreamDelegate {
 public:
  explicit Relay(LTKGatherInputStream& owner) : owner_(owner) {}
  void streamHandleEvent(platform::Stream&, StreamEvent event) override { owner_.passOn(event); }

 private:
  LTKGatherInputStream& owner_;
};

std::shared_ptr<LTKGatherInputStream> LTKGatherInputStream::streamWithArray(Pieces pieces) {
  return std::make_shared<LTKGatherInputStream>(std::move(pieces));
}

LTKGatherInputStream::LTKGatherInputStream(Pieces pieces)
    : dataArray_(std::move(pieces)), dummyStream_(std::make_unique<platform::MemoryInputStream>(platform::Bytes{'x'})) {}

LTKGatherInputStream::~LTKGatherInputStream() = default;

// Only the companion is opened; `read` never checks status, so the pieces can be read either way.
void LTKGatherInputStream::open() { dummyStream_->open(); }

// With the pieces cleared and the index and offset reset, every later read finds nothing and
// returns 0 after draining the companion.
void LTKGatherInputStream::close() {
  dummyStream_->close();
  dataArray_.clear();
  arrayIndex_ = 0;
  dataOffset_ = 0;
}

// Example: pieces of 3 and 5 bytes with `max` 4 copy all 3 bytes of the first piece and move on,
// then 1 byte of the second at offset 1, and return 4. A second read copies the last 4 and returns
// 4. A third read returns 0.
std::ptrdiff_t LTKGatherInputStream::read(std::uint8_t* buffer, std::size_t max) {
  std::size_t copied = 0;
  while (arrayIndex_ < dataArray_.size() && copied < max) {
    // A null piece counts as empty: nothing is copied from it and the step below moves past it.
    const platform::Bytes& piece = dataArray_[arrayIndex_] ? *dataArray_[arrayIndex_] : platform::Bytes{};
    const std::size_t left = piece.size() - static_cast<std::size_t>(dataOffset_);
    const std::size_t n = std::min(max - copied, left);
    if (n > 0) std::memcpy(buffer + copied, piece.data() + dataOffset_, n);
    copied += n;
    dataOffset_ += n;
    // Moving on whenever the offset reaches the piece's size makes progress even when nothing was
    // copied, as with an empty or null piece.
    if (dataOffset_ == piece.size()) {
      ++arrayIndex_;
      dataOffset_ = 0;
    }
  }
  if (copied > 0) return static_cast<std::ptrdiff_t>(copied);
  // Nothing left: drain the companion so that it reaches its end and says so.
  std::uint8_t scratch[2];
  // Reads until the companion returns 0 or a negative count.
  while (dummyStream_->read(scratch, sizeof scratch) > 0) {
  }
  return 0;
}

// No direct buffer is offered, so callers must copy through `read`.
bool LTKGatherInputStream::getBuffer(std::uint8_t**, std::size_t*) { return false; }

platform::StreamStatus LTKGatherInputStream::status() const { return dummyStream_->status(); }

const std::optional<platform::Error>& LTKGatherInputStream::streamError() const { return dummyStream_->streamError(); }

std::shared_ptr<platform::StreamDelegate> LTKGatherInputStream::delegate() const { return delegate_.lock(); }

// The relay is made once and reused for every later delegate. An empty or already expired delegate
// clears both delegates, so the companion's events are no longer passed on.
void LTKGatherInputStream::setDelegate(std::weak_ptr<platform::StreamDelegate> delegate) {
  delegate_ = std::move(delegate);
  if (delegate_.lock()) {
    if (!relay_) relay_ = std::make_shared<Relay>(*this);
    dummyStream_->setDelegate(relay_);
  } else {
    delegate_.reset();
    dummyStream_->setDelegate({});
  }
}

void LTKGatherInputStream::passOn(StreamEvent event) {
  // The delegate is locked for each event; once it has expired, events are dropped.
  if (auto delegate = delegate_.lock()) delegate->streamHandleEvent(*this, event);
}

void LTKGatherInputStream::scheduleInRunLoop(const std::shared_ptr<platform::RunLoop>& loop, std::string_view mode) {
  // Scheduling belongs to the companion, so events arrive on whatever loop the companion is
  // scheduled in.
  dummyStream_->scheduleInRunLoop(loop, mode);
}

void LTKGatherInputStream::removeFromRunLoop(const std::shared_ptr<platform::RunLoop>& loop, std::string_view mode) {
  dummyStream_->removeFromRunLoop(loop, mode);
}

platform::Value LTKGatherInputStream::propertyForKey(std::string_view key) const {
  return dummyStream_->propertyForKey(key);
}

bool LTKGatherInputStream::setProperty(platform::Value value, std::string_view key) {
  return dummyStream_->setProperty(std::move(value), key);
}

}  // namespace fv
