#pragma once
// Byte streams with the platform's status model: a stream is opened, read or
// written in pieces, and closed; a failure moves it to the Error status and
// keeps the error. `read` answers the count read, 0 at the end and -1 on
// error; `write` answers the count taken (possibly fewer than offered) or -1.
// A stream is used by one thread at a time.
//
// Implementations: files (an input file can start at an offset), memory, and
// FailingOutputStream, which takes a set number of bytes and then fails, for
// testing what writers do with a failed write.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/storage/FileHandle.h"

namespace platform {

enum class StreamStatus { NotOpen, Opening, Open, Reading, Writing, AtEnd, Closed, Error };

class Stream {
 public:
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void open();
  void close();
  StreamStatus status() const { return status_; }
  // The error that moved the stream to StreamStatus::Error.
  const std::optional<Error>& streamError() const { return error_; }

 protected:
  Stream() = default;
  virtual bool doOpen(Error& error) = 0;
  virtual void doClose() {}
  // Whether the stream can be read or written now.
  bool isUsable() const { return status_ == StreamStatus::Open || status_ == StreamStatus::AtEnd; }
  std::ptrdiff_t failWith(Error error);
  void setStatus(StreamStatus status) { status_ = status; }

 private:
  StreamStatus status_ = StreamStatus::NotOpen;
  std::optional<Error> error_;
};

class InputStream : public Stream {
 public:
  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t max);
  // True while open and the end has not been reached.
  bool hasBytesAvailable() const { return status() == StreamStatus::Open; }

 protected:
  // Count read, 0 at the end, -1 with `error` set.
  virtual std::ptrdiff_t doRead(std::uint8_t* buffer, std::size_t max, Error& error) = 0;
};

class OutputStream : public Stream {
 public:
  std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t length);
  bool hasSpaceAvailable() const { return status() == StreamStatus::Open; }

 protected:
  virtual std::ptrdiff_t doWrite(const std::uint8_t* bytes, std::size_t length, Error& error) = 0;
};

class FileInputStream final : public InputStream {
 public:
  explicit FileInputStream(std::string path, std::uint64_t startOffset = 0)
      : path_(std::move(path)), startOffset_(startOffset) {}

 private:
  bool doOpen(Error& error) override;
  std::ptrdiff_t doRead(std::uint8_t* buffer, std::size_t max, Error& error) override;
  void doClose() override { file_.reset(); }

  std::string path_;
  std::uint64_t startOffset_;
  std::optional<FileHandle> file_;
};

class MemoryInputStream final : public InputStream {
 public:
  explicit MemoryInputStream(Bytes data) : data_(std::move(data)) {}

 private:
  bool doOpen(Error&) override { return true; }
  std::ptrdiff_t doRead(std::uint8_t* buffer, std::size_t max, Error& error) override;

  Bytes data_;
  std::size_t position_ = 0;
};

enum class FileWriteMode { Truncate, Append };

class FileOutputStream final : public OutputStream {
 public:
  // Creates the file when missing.
  explicit FileOutputStream(std::string path, FileWriteMode mode = FileWriteMode::Truncate)
      : path_(std::move(path)), mode_(mode) {}

 private:
  bool doOpen(Error& error) override;
  std::ptrdiff_t doWrite(const std::uint8_t* bytes, std::size_t length, Error& error) override;
  void doClose() override { file_.reset(); }

  std::string path_;
  FileWriteMode mode_;
  std::optional<FileHandle> file_;
};

class MemoryOutputStream final : public OutputStream {
 public:
  const Bytes& data() const { return data_; }

 private:
  bool doOpen(Error&) override { return true; }
  std::ptrdiff_t doWrite(const std::uint8_t* bytes, std::size_t length, Error& error) override;

  Bytes data_;
};

// Keeps the first `capacity` bytes written, then fails as a full disk does.
class FailingOutputStream final : public OutputStream {
 public:
  explicit FailingOutputStream(std::size_t capacity) : capacity_(capacity) {}
  const Bytes& data() const { return data_; }

 private:
  bool doOpen(Error&) override { return true; }
  std::ptrdiff_t doWrite(const std::uint8_t* bytes, std::size_t length, Error& error) override;

  std::size_t capacity_;
  Bytes data_;
};

}  // namespace platform
