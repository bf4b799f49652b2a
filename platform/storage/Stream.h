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
//
// Events: a stream scheduled in a run loop tells its delegate, on that loop,
// that it opened, that bytes can be read (or written), that it reached the
// end, or that it failed. Events are posted, never delivered inside the call
// that caused them, and an event whose stream is gone by then is dropped. A
// stream that is not scheduled anywhere reports nothing. A stream also keeps
// properties by key, for whoever reads or sets them.
//
// The public operations are virtual so that a stream can stand in for
// another (one that forwards everything to a stream it wraps).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/storage/FileHandle.h"

namespace platform {

class RunLoop;
class Stream;

enum class StreamStatus { NotOpen, Opening, Open, Reading, Writing, AtEnd, Closed, Error };

// The platform's event codes.
enum class StreamEvent : unsigned {
  None = 0,
  OpenCompleted = 1,
  HasBytesAvailable = 2,
  HasSpaceAvailable = 4,
  ErrorOccurred = 8,
  EndEncountered = 16,
};
const char* streamEventName(StreamEvent event);

// Hears a stream's events on the run loop the stream is scheduled in.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void streamHandleEvent(Stream& stream, StreamEvent event) = 0;
};

class Stream {
 public:
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  virtual void open();
  virtual void close();
  virtual StreamStatus status() const { return status_; }
  // The error that moved the stream to StreamStatus::Error.
  virtual const std::optional<Error>& streamError() const { return error_; }

  // Not kept alive by the stream; null when none is set.
  virtual std::shared_ptr<StreamDelegate> delegate() const { return delegate_.lock(); }
  virtual void setDelegate(std::weak_ptr<StreamDelegate> delegate) { delegate_ = std::move(delegate); }
  // Events go to every loop the stream is scheduled in (each once, however
  // many modes); the loop's thread is the one that should use the stream.
  virtual void scheduleInRunLoop(const std::shared_ptr<RunLoop>& loop, std::string_view mode);
  virtual void removeFromRunLoop(const std::shared_ptr<RunLoop>& loop, std::string_view mode);
  // A null value when the key is not set.
  virtual Value propertyForKey(std::string_view key) const;
  // A null value removes the key. Answers whether the stream took it.
  virtual bool setProperty(Value value, std::string_view key);

 protected:
  Stream();
  virtual Status doOpen() = 0;
  virtual void doClose() {}
  // The event that says the stream can be used (bytes to read, room to write).
  virtual StreamEvent readinessEvent() const { return StreamEvent::None; }
  // Whether the stream can be read or written now.
  bool isUsable() const { return status_ == StreamStatus::Open || status_ == StreamStatus::AtEnd; }
  std::ptrdiff_t failWith(Error error);
  void setStatus(StreamStatus status) { status_ = status; }
  // Posts `event` to the delegate on each scheduled loop. Readiness events
  // are coalesced: one waits undelivered at most.
  void reportEvent(StreamEvent event);

 private:
  struct EventTarget;

  StreamStatus status_ = StreamStatus::NotOpen;
  std::optional<Error> error_;
  std::weak_ptr<StreamDelegate> delegate_;
  Dictionary properties_;
  struct Scheduled {
    std::weak_ptr<RunLoop> loop;
    std::string mode;
  };
  std::vector<Scheduled> scheduled_;
  // Shared with posted events, which find the stream through it; cleared
  // by the destructor.
  std::shared_ptr<EventTarget> eventTarget_;
};

class InputStream : public Stream {
 public:
  virtual std::ptrdiff_t read(std::uint8_t* buffer, std::size_t max);
  // True while open and the end has not been reached.
  virtual bool hasBytesAvailable() const { return status() == StreamStatus::Open; }
  // Direct access to the stream's buffer; the platform's streams answer
  // false, and so do these.
  virtual bool getBuffer(std::uint8_t** buffer, std::size_t* length) {
    (void)buffer;
    (void)length;
    return false;
  }

 protected:
  StreamEvent readinessEvent() const override { return StreamEvent::HasBytesAvailable; }
  // The count read (at most `max`), 0 at the end, or the Error that failed
  // the stream.
  virtual Result<std::size_t> doRead(std::uint8_t* buffer, std::size_t max) = 0;
};

class OutputStream : public Stream {
 public:
  std::ptrdiff_t write(const std::uint8_t* bytes, std::size_t length);
  bool hasSpaceAvailable() const { return status() == StreamStatus::Open; }

 protected:
  StreamEvent readinessEvent() const override { return StreamEvent::HasSpaceAvailable; }
  // The count taken (at most `length`), or the Error that failed the stream.
  virtual Result<std::size_t> doWrite(const std::uint8_t* bytes, std::size_t length) = 0;
};

class FileInputStream final : public InputStream {
 public:
  explicit FileInputStream(std::string path, std::uint64_t startOffset = 0)
      : path_(std::move(path)), startOffset_(startOffset) {}

 private:
  Status doOpen() override;
  Result<std::size_t> doRead(std::uint8_t* buffer, std::size_t max) override;
  void doClose() override { file_.reset(); }

  std::string path_;
  std::uint64_t startOffset_;
  std::optional<FileHandle> file_;
};

class MemoryInputStream final : public InputStream {
 public:
  explicit MemoryInputStream(Bytes data) : data_(std::move(data)) {}

 private:
  Status doOpen() override { return {}; }
  Result<std::size_t> doRead(std::uint8_t* buffer, std::size_t max) override;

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
  Status doOpen() override;
  Result<std::size_t> doWrite(const std::uint8_t* bytes, std::size_t length) override;
  void doClose() override { file_.reset(); }

  std::string path_;
  FileWriteMode mode_;
  std::optional<FileHandle> file_;
};

class MemoryOutputStream final : public OutputStream {
 public:
  const Bytes& data() const { return data_; }

 private:
  Status doOpen() override { return {}; }
  Result<std::size_t> doWrite(const std::uint8_t* bytes, std::size_t length) override;

  Bytes data_;
};

// Keeps the first `capacity` bytes written, then fails as a full disk does.
class FailingOutputStream final : public OutputStream {
 public:
  explicit FailingOutputStream(std::size_t capacity) : capacity_(capacity) {}
  const Bytes& data() const { return data_; }

 private:
  Status doOpen() override { return {}; }
  Result<std::size_t> doWrite(const std::uint8_t* bytes, std::size_t length) override;

  std::size_t capacity_;
  Bytes data_;
};

}  // namespace platform
