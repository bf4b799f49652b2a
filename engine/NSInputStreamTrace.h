#pragma once
// NSInputStreamTrace is the body of one upload request: it reads a file's
// bytes from the offset the file server reported (the record's transfer
// size), from a path or from a photo-library item, adds each read to the
// record's transfer size and tells its delegate about it: one report when it
// opens (109 for a file starting at byte 0, 111 for a resume) and one 107
// report per read.
//
// Easy to get wrong: the request body is read on the network thread, so the
// delegate is called there and must hand the report over to its own run
// loop; the stream keeps its delegate alive, so the delegate must not keep
// the task (a task must never end on the network thread). When the task
// gives up the request it calls detach(); once detach() has returned, the
// stream neither counts nor reports again (a read still under way finishes
// first), so the record's size stays the task's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/HSCountingInputStream.h"
#include "engine/TaskState.h"
#include "engine/TransferFileStateEx.h"
#include "platform/core/Mutex.h"

namespace fv {

class NSInputStreamTrace : public HSCountingInputStream, public std::enable_shared_from_this<NSInputStreamTrace> {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // On the thread that reads; `detailedState` is 107, 109 or 111.
    virtual void streamDidReport(NSInputStreamTrace& stream, DetailedState detailedState) = 0;
  };

  // What the body reads from an offset, in place of the file's path or
  // photo-library item (an encrypted stream of them).
  using Opener = std::function<std::unique_ptr<platform::InputStream>(std::uint64_t offset)>;

  NSInputStreamTrace(std::shared_ptr<TransferFileStateEx> fileState, std::shared_ptr<Delegate> delegate,
                     Opener opener = nullptr);

  const std::shared_ptr<TransferFileStateEx>& fileState() const { return ts_; }

  // Stops counting and reporting for good; reads fail from then on.
  void detach() EXCLUDES(mutex_);
  bool isDetached() const EXCLUDES(mutex_);
  // The file ended before the size it was announced with, or went on past
  // it: it changed after it was measured. Its reads failed from then on,
  // so that no other bytes than those announced are ever sent.
  bool fileChanged() const EXCLUDES(mutex_);

 protected:
  platform::Status doOpen() override EXCLUDES(mutex_);
  platform::Result<std::size_t> doRead(std::uint8_t* buffer, std::size_t max) override EXCLUDES(mutex_);

 private:
  void report(DetailedState detailedState);
  // Counts and reports `count` bytes read (none for 0).
  std::size_t countRead(std::size_t count) REQUIRES(mutex_);

  std::shared_ptr<TransferFileStateEx> ts_;
  std::shared_ptr<Delegate> delegate_;
  Opener opener_;
  mutable platform::Mutex mutex_;
  bool detached_ GUARDED_BY(mutex_) = false;
  bool changed_ GUARDED_BY(mutex_) = false;
};

}  // namespace fv
