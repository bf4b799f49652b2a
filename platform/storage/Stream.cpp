/*
 * Implements the status machine shared by every stream, plus the file, memory and capacity-limited
 * hooks that do the actual I/O. The public open, read and write first check the status and set a
 * passing status (Opening, Reading, Writing). They then call the subclass's doOpen, doRead or
 * doWrite hook. On failure they record the error through failWith; on success they return to Open
 * or AtEnd and report an event. reportEvent posts one closure per distinct scheduled run loop, and
 * each closure reaches the stream only through the shared EventTarget. Because the destructor
 * clears that target, events that outlive their stream are dropped, and its readinessPending flag
 * coalesces readiness events.
 */
#include "platform/storage/Stream.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/core/Try.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileError.h"

namespace platform {

namespace {

// read and write record EBADF when they are used before open succeeds or after close.
Error notOpen() { return posixError(EBADF); }

}  // namespace

const char* streamEventName(StreamEvent event) {
  switch (event) {
    case StreamEvent::None: return "None";
    case StreamEvent::OpenCompleted: return "OpenCompleted";
    case StreamEvent::HasBytesAvailable: return "HasBytesAvailable";
    case StreamEvent::HasSpaceAvailable: return "HasSpaceAvailable";
    case StreamEvent::ErrorOccurred: return "ErrorOccurred";
    case StreamEvent::EndEncountered: return "EndEncountered";
  }
  // Reached only for a value outside the listed enumerators, such as a combination of event bits.
  return "?";
}

// What a posted event reaches its stream through; the destructor clears it.
struct Stream::EventTarget {
  Stream* stream = nullptr;
  bool readinessPending = false;
};

Stream::Stream() : eventTarget_(std::make_shared<EventTarget>()) { eventTarget_->stream = this; }

// Posted closures keep the target alive through their own shared_ptr copies, so clearing the
// pointer here is what makes them drop events for a destroyed stream.
Stream::~Stream() { eventTarget_->stream = nullptr; }

void Stream::scheduleInRunLoop(const std::shared_ptr<RunLoop>& loop, std::string_view mode) {
  if (!loop) return;
  for (const auto& s : scheduled_) {
    // The same loop and mode is never added twice, but the same loop under another mode is a
    // separate entry; reportEvent merges those.
    if (s.loop.lock() == loop && s.mode == mode) return;
  }
  scheduled_.push_back(Scheduled{loop, std::string(mode)});
}

void Stream::removeFromRunLoop(const std::shared_ptr<RunLoop>& loop, std::string_view mode) {
  // Also prunes entries whose loop has already been destroyed.
  std::erase_if(scheduled_, [&](const Scheduled& s) {
    auto held = s.loop.lock();
    return !held || (held == loop && s.mode == mode);
  });
}

Value Stream::propertyForKey(std::string_view key) const { return properties_.get(key); }

bool Stream::setProperty(Value value, std::string_view key) {
  if (value.isNull()) {
    properties_.remove(key);
  } else {
    properties_.set(std::string(key), std::move(value));
  }
  return true;
}

void Stream::reportEvent(StreamEvent event) {
  // With no loop, nothing is posted and readinessPending stays clear, so a stream scheduled later
  // is not blocked by a stale flag.
  if (event == StreamEvent::None || scheduled_.empty()) return;
  const bool readiness = event == readinessEvent();
  if (readiness) {
    // At most one readiness event waits at a time. For example, three reads before the loop runs
    // post HasBytesAvailable once.
    if (eventTarget_->readinessPending) return;
    eventTarget_->readinessPending = true;
  }
  std::vector<std::shared_ptr<RunLoop>> loops;
  for (const auto& s : scheduled_) {
    auto loop = s.loop.lock();
    // Duplicates are skipped, so a loop scheduled under two modes gets each event once.
    if (loop && std::find(loops.begin(), loops.end(), loop) == loops.end()) loops.push_back(std::move(loop));
  }
  for (const auto& loop : loops) {
    loop->post([target = eventTarget_, event, readiness] {
      // Cleared before delivery, so a delegate that reads again inside its handler can post the
      // next readiness event.
      if (readiness) target->readinessPending = false;
      Stream* stream = target->stream;
      if (!stream) return;
      // The delegate is looked up when the event is delivered, not when it was posted.
      if (auto delegate = stream->delegate()) delegate->streamHandleEvent(*stream, event);
    });
  }
}

// Only a NotOpen stream opens, so a stream that is closed or in error stays so.
void Stream::open() {
  if (status_ != StreamStatus::NotOpen) return;
  status_ = StreamStatus::Opening;
  if (auto opened = doOpen(); !opened) {
    failWith(std::move(opened).error());
    return;
  }
  status_ = StreamStatus::Open;
  reportEvent(StreamEvent::OpenCompleted);
  // For the base Stream the readiness event is None, which reportEvent ignores.
  reportEvent(readinessEvent());
}

void Stream::close() {
  if (status_ == StreamStatus::Closed) return;
  doClose();
  status_ = StreamStatus::Closed;
}

// Returns -1 so that read and write can return failWith(...) directly as their error result.
std::ptrdiff_t Stream::failWith(Error error) {
  error_ = std::move(error);
  status_ = StreamStatus::Error;
  reportEvent(StreamEvent::ErrorOccurred);
  return -1;
}

std::ptrdiff_t InputStream::read(std::uint8_t* buffer, std::size_t max) {
  // A stream already in Error answers -1 and keeps its first error. Any other unusable status
  // records EBADF.
  if (!isUsable()) return status() == StreamStatus::Error ? -1 : failWith(notOpen());
  if (status() == StreamStatus::AtEnd) return 0;
  setStatus(StreamStatus::Reading);
  auto n = doRead(buffer, max);
  if (!n) return failWith(std::move(n).error());
  // A zero count is the end only when bytes were asked for, so a read with max 0 leaves the stream
  // Open.
  const bool atEnd = *n == 0 && max > 0;
  setStatus(atEnd ? StreamStatus::AtEnd : StreamStatus::Open);
  reportEvent(atEnd ? StreamEvent::EndEncountered : readinessEvent());
  return static_cast<std::ptrdiff_t>(*n);
}

std::ptrdiff_t OutputStream::write(const std::uint8_t* bytes, std::size_t length) {
  if (!isUsable()) return status() == StreamStatus::Error ? -1 : failWith(notOpen());
  setStatus(StreamStatus::Writing);
  auto n = doWrite(bytes, length);
  if (!n) return failWith(std::move(n).error());
  // A short write still leaves the stream Open; only an error from doWrite fails it.
  setStatus(StreamStatus::Open);
  reportEvent(readinessEvent());
  return static_cast<std::ptrdiff_t>(*n);
}

Status FileInputStream::doOpen() {
  file_.reset();
  file_ = FERRO_TRY(FileHandle::openForReading(path_));
  // A file opened afresh reads from its start: no call to the kernel for it.
  if (startOffset_ == 0) return {};
  // An offset past the end still opens, and the first read then finds the end.
  return file_->seek(startOffset_);
}

Result<std::size_t> FileInputStream::doRead(std::uint8_t* buffer, std::size_t max) {
  return file_->readInto(buffer, max);
}

Result<std::size_t> MemoryInputStream::doRead(std::uint8_t* buffer, std::size_t max) {
  // position_ never passes data_.size(), so the subtraction cannot wrap. For example, with 20
  // bytes, position 18 and max 3, n is 2.
  std::size_t n = std::min(max, data_.size() - position_);
  if (n > 0) std::memcpy(buffer, data_.data() + position_, n);
  position_ += n;
  return n;
}

Status FileOutputStream::doOpen() {
  // Append keeps the existing bytes and writes after them; Truncate empties the file first.
  const int flags = O_WRONLY | O_CREAT | (mode_ == FileWriteMode::Append ? O_APPEND : O_TRUNC);
  file_.reset();
  file_ = FERRO_TRY(FileHandle::open(path_, flags, 0666));
  return {};
}

Result<std::size_t> FileOutputStream::doWrite(const std::uint8_t* bytes, std::size_t length) {
  // The full length is reported as taken once the handle's write succeeds.
  FERRO_TRY(file_->write(std::span(bytes, length)));
  return length;
}

Result<std::size_t> MemoryOutputStream::doWrite(const std::uint8_t* bytes, std::size_t length) {
  data_.insert(data_.end(), bytes, bytes + length);
  return length;
}

Result<std::size_t> FailingOutputStream::doWrite(const std::uint8_t* bytes, std::size_t length) {
  // data_ never grows past capacity_. With capacity 7, a write of 5 takes 5, the next takes 2, and
  // the third fails.
  std::size_t room = capacity_ - data_.size();
  // An empty write with no room left answers 0 instead of failing.
  if (room == 0 && length > 0) return posixError(ENOSPC);
  std::size_t n = std::min(room, length);
  data_.insert(data_.end(), bytes, bytes + n);
  return n;
}

}  // namespace platform
