/*
 * Wraps an input stream, forwards every operation to it, and reports each successful read to a
 * read delegate on the thread that created the monitor. The constructor records that thread and
 * its run loop and creates a shared Home that points back at the monitor. Reports made on other
 * threads are posted to that loop and hold the Home rather than the monitor, so a report arriving
 * after destruction finds a null pointer and is dropped. The delegate and run-loop modes sit under
 * a separate mutex_.
 */
#include "http/LTKReadMonitorInputStream.h"

#include "platform/core/Mutex.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileError.h"

#include <cerrno>

namespace fv {

std::shared_ptr<LTKReadMonitorInputStream> LTKReadMonitorInputStream::inputStreamWithStream(
    std::shared_ptr<platform::InputStream> stream) {
  return std::make_shared<LTKReadMonitorInputStream>(std::move(stream));
}

LTKReadMonitorInputStream::LTKReadMonitorInputStream(std::shared_ptr<platform::InputStream> stream)
    : inputStream_(std::move(stream)),
      thread_(std::this_thread::get_id()),
      loop_(platform::RunLoop::current()),
      home_(std::make_shared<Home>()) {
  // Set after the member initialisers because the Home must exist first; the Home's lifetime is
  // shared with every posted report.
  home_->monitor = this;
}

LTKReadMonitorInputStream::~LTKReadMonitorInputStream() {
  // Taking the Home lock makes clearing wait for a report that is running. Because the lock is
  // recursive, it also works when a delegate called from such a report drops the last reference to
  // the monitor on that same thread.
  platform::MutexLock lock(home_->mutex);
  home_->monitor = nullptr;
}

std::shared_ptr<LTKReadMonitorDelegate> LTKReadMonitorInputStream::readDelegate() const {
  platform::MutexLock lock(mutex_);
  // Locking the weak pointer returns null once the delegate is gone, and otherwise keeps it alive
  // for the caller.
  return readDelegate_.lock();
}

void LTKReadMonitorInputStream::setReadDelegate(std::weak_ptr<LTKReadMonitorDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  readDelegate_ = std::move(delegate);
}

std::vector<std::string> LTKReadMonitorInputStream::runLoopModes() const {
  platform::MutexLock lock(mutex_);
  return runLoopModes_;
}

void LTKReadMonitorInputStream::setRunLoopModes(std::vector<std::string> modes) {
  platform::MutexLock lock(mutex_);
  runLoopModes_ = std::move(modes);
}

void LTKReadMonitorInputStream::invokeReadSelectorWithBuffer(platform::ByteView bytes) {
  // readDelegate() holds mutex_ only while it copies the pointer, so the delegate runs without
  // that lock and cannot be freed during the call.
  if (auto delegate = readDelegate()) {
    delegate->inputStreamDidRead(*this, bytes.data(), static_cast<std::ptrdiff_t>(bytes.size()));
  }
}

std::ptrdiff_t LTKReadMonitorInputStream::read(std::uint8_t* buffer, std::size_t max) {
  // With no wrapped stream, the base class's failWith records EBADF and produces the result.
  if (!inputStream_) return failWith(platform::posixError(EBADF));
  const std::ptrdiff_t n = inputStream_->read(buffer, max);
  // End of stream and errors (n <= 0) pass through unreported, and with no delegate nothing is
  // copied or posted. The delegate is looked up again when the report is delivered, so it may be
  // gone by then.
  if (n <= 0 || !readDelegate()) return n;
  if (std::this_thread::get_id() == thread_) {
    // On the creating thread the report runs before read returns, using the caller's buffer.
    invokeReadSelectorWithBuffer(platform::ByteView(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n))));
  } else {
    // The caller may reuse its buffer as soon as read returns, which can be before the posted
    // report runs, so a read of n = 512 copies 512 bytes.
    platform::Bytes copy(buffer, buffer + n);
    loop_->post([home = home_, copy = std::move(copy)] {
      platform::MutexLock lock(home->mutex);
      // A null monitor here means the destructor has already run.
      if (home->monitor) home->monitor->invokeReadSelectorWithBuffer(copy);
    });
  }
  return n;
}

void LTKReadMonitorInputStream::open() {
  if (inputStream_) inputStream_->open();
}

void LTKReadMonitorInputStream::close() {
  if (inputStream_) inputStream_->close();
}

// With no wrapped stream, this and setProperty return false, and the getters below fall back to
// the base class's values or null.
bool LTKReadMonitorInputStream::getBuffer(std::uint8_t** buffer, std::size_t* length) {
  return inputStream_ && inputStream_->getBuffer(buffer, length);
}

bool LTKReadMonitorInputStream::hasBytesAvailable() const { return inputStream_ && inputStream_->hasBytesAvailable(); }

platform::StreamStatus LTKReadMonitorInputStream::status() const {
  return inputStream_ ? inputStream_->status() : InputStream::status();
}

const std::optional<platform::Error>& LTKReadMonitorInputStream::streamError() const {
  return inputStream_ ? inputStream_->streamError() : InputStream::streamError();
}

std::shared_ptr<platform::StreamDelegate> LTKReadMonitorInputStream::delegate() const {
  return inputStream_ ? inputStream_->delegate() : nullptr;
}

void LTKReadMonitorInputStream::setDelegate(std::weak_ptr<platform::StreamDelegate> delegate) {
  if (inputStream_) inputStream_->setDelegate(std::move(delegate));
}

void LTKReadMonitorInputStream::scheduleInRunLoop(const std::shared_ptr<platform::RunLoop>& loop,
                                                  std::string_view mode) {
  if (inputStream_) inputStream_->scheduleInRunLoop(loop, mode);
}

void LTKReadMonitorInputStream::removeFromRunLoop(const std::shared_ptr<platform::RunLoop>& loop,
                                                  std::string_view mode) {
  if (inputStream_) inputStream_->removeFromRunLoop(loop, mode);
}

platform::Value LTKReadMonitorInputStream::propertyForKey(std::string_view key) const {
  return inputStream_ ? inputStream_->propertyForKey(key) : platform::Value();
}

bool LTKReadMonitorInputStream::setProperty(platform::Value value, std::string_view key) {
  return inputStream_ && inputStream_->setProperty(std::move(value), key);
}

}  // namespace fv
