#pragma once
// An input stream that reads from the stream it wraps and tells a read
// delegate of every block of bytes read, on the thread that created the
// monitor: a read on that thread reports at once with the caller's own
// buffer (no copy); a read on any other thread (the network thread that
// sends a request body) copies the bytes and posts the report to the
// creating thread's run loop without waiting for it. Every other operation
// goes straight to the wrapped stream.
//
// Easy to get wrong: reports from other threads arrive only while the
// creating thread runs its loop, and a report posted after the monitor is
// gone is dropped. The delegate is not kept alive by the monitor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Mutex.h"
#include "platform/storage/Stream.h"

namespace fv {

class LTKReadMonitorInputStream;

class LTKReadMonitorDelegate {
 public:
  virtual ~LTKReadMonitorDelegate() = default;
  // `length` bytes were read from `stream`; they are valid for this call only.
  virtual void inputStreamDidRead(LTKReadMonitorInputStream& stream, const std::uint8_t* bytes,
                                  std::ptrdiff_t length) = 0;
};

class LTKReadMonitorInputStream final : public platform::InputStream {
 public:
  static std::shared_ptr<LTKReadMonitorInputStream> inputStreamWithStream(std::shared_ptr<platform::InputStream> stream);
  // Null: a monitor of nothing, whose reads fail.
  explicit LTKReadMonitorInputStream(std::shared_ptr<platform::InputStream> stream = nullptr);
  ~LTKReadMonitorInputStream() override;

  // --- Any thread.
  std::shared_ptr<LTKReadMonitorDelegate> readDelegate() const EXCLUDES(mutex_);
  void setReadDelegate(std::weak_ptr<LTKReadMonitorDelegate> delegate) EXCLUDES(mutex_);
  // Kept for callers that set them; the creating loop has one mode.
  std::vector<std::string> runLoopModes() const EXCLUDES(mutex_);
  void setRunLoopModes(std::vector<std::string> modes) EXCLUDES(mutex_);
  // The report: tells the read delegate of `bytes`.
  void invokeReadSelectorWithBuffer(platform::ByteView bytes);

  // --- The thread that reads the stream.
  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t max) override;
  void open() override;
  void close() override;
  bool getBuffer(std::uint8_t** buffer, std::size_t* length) override;
  bool hasBytesAvailable() const override;
  platform::StreamStatus status() const override;
  const std::optional<platform::Error>& streamError() const override;
  std::shared_ptr<platform::StreamDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<platform::StreamDelegate> delegate) override;
  void scheduleInRunLoop(const std::shared_ptr<platform::RunLoop>& loop, std::string_view mode) override;
  void removeFromRunLoop(const std::shared_ptr<platform::RunLoop>& loop, std::string_view mode) override;
  platform::Value propertyForKey(std::string_view key) const override;
  bool setProperty(platform::Value value, std::string_view key) override;

 private:
  // Reached by reports posted to the creating loop; cleared by the
  // destructor, under its lock, so that a report never meets a dead monitor.
  struct Home {
    platform::RecursiveMutex mutex;
    LTKReadMonitorInputStream* monitor GUARDED_BY(mutex) = nullptr;
  };

  platform::Status doOpen() override { return {}; }
  platform::Result<std::size_t> doRead(std::uint8_t*, std::size_t) override { return platform::Error(); }

  const std::shared_ptr<platform::InputStream> inputStream_;
  const std::thread::id thread_;
  const std::shared_ptr<platform::RunLoop> loop_;
  const std::shared_ptr<Home> home_;

  mutable platform::Mutex mutex_;
  std::weak_ptr<LTKReadMonitorDelegate> readDelegate_ GUARDED_BY(mutex_);
  std::vector<std::string> runLoopModes_ GUARDED_BY(mutex_);
};

}  // namespace fv
