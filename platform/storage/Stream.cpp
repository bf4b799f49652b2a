#include "platform/storage/Stream.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/storage/FileError.h"

namespace platform {

namespace {

Error notOpen() { return posixError(EBADF); }

}  // namespace

void Stream::open() {
  if (status_ != StreamStatus::NotOpen) return;
  status_ = StreamStatus::Opening;
  Error e;
  if (doOpen(e)) {
    status_ = StreamStatus::Open;
  } else {
    failWith(std::move(e));
  }
}

void Stream::close() {
  if (status_ == StreamStatus::Closed) return;
  doClose();
  status_ = StreamStatus::Closed;
}

std::ptrdiff_t Stream::failWith(Error error) {
  error_ = std::move(error);
  status_ = StreamStatus::Error;
  return -1;
}

std::ptrdiff_t InputStream::read(std::uint8_t* buffer, std::size_t max) {
  if (!isUsable()) return status() == StreamStatus::Error ? -1 : failWith(notOpen());
  if (status() == StreamStatus::AtEnd) return 0;
  setStatus(StreamStatus::Reading);
  Error e;
  std::ptrdiff_t n = doRead(buffer, max, e);
  if (n < 0) return failWith(std::move(e));
  setStatus(n == 0 && max > 0 ? StreamStatus::AtEnd : StreamStatus::Open);
  return n;
}

std::ptrdiff_t OutputStream::write(const std::uint8_t* bytes, std::size_t length) {
  if (!isUsable()) return status() == StreamStatus::Error ? -1 : failWith(notOpen());
  setStatus(StreamStatus::Writing);
  Error e;
  std::ptrdiff_t n = doWrite(bytes, length, e);
  if (n < 0) return failWith(std::move(e));
  setStatus(StreamStatus::Open);
  return n;
}

bool FileInputStream::doOpen(Error& error) {
  file_ = FileHandle::openForReading(path_, &error);
  return file_ && file_->seek(startOffset_, &error);
}

std::ptrdiff_t FileInputStream::doRead(std::uint8_t* buffer, std::size_t max, Error& error) {
  return file_->readInto(buffer, max, &error);
}

std::ptrdiff_t MemoryInputStream::doRead(std::uint8_t* buffer, std::size_t max, Error&) {
  std::size_t n = std::min(max, data_.size() - position_);
  if (n > 0) std::memcpy(buffer, data_.data() + position_, n);
  position_ += n;
  return static_cast<std::ptrdiff_t>(n);
}

bool FileOutputStream::doOpen(Error& error) {
  const int flags = O_WRONLY | O_CREAT | (mode_ == FileWriteMode::Append ? O_APPEND : O_TRUNC);
  file_ = FileHandle::open(path_, flags, 0666, &error);
  return file_.has_value();
}

std::ptrdiff_t FileOutputStream::doWrite(const std::uint8_t* bytes, std::size_t length, Error& error) {
  if (!file_->write(std::span(bytes, length), &error)) return -1;
  return static_cast<std::ptrdiff_t>(length);
}

std::ptrdiff_t MemoryOutputStream::doWrite(const std::uint8_t* bytes, std::size_t length, Error&) {
  data_.insert(data_.end(), bytes, bytes + length);
  return static_cast<std::ptrdiff_t>(length);
}

std::ptrdiff_t FailingOutputStream::doWrite(const std::uint8_t* bytes, std::size_t length, Error& error) {
  std::size_t room = capacity_ - data_.size();
  if (room == 0 && length > 0) {
    error = posixError(ENOSPC);
    return -1;
  }
  std::size_t n = std::min(room, length);
  data_.insert(data_.end(), bytes, bytes + n);
  return static_cast<std::ptrdiff_t>(n);
}

}  // namespace platform
