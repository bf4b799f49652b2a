/*
 * Upload body that opens its source at the record's transfer size, adds each read to the record
 * and reports to its delegate. Every entry point takes mutex_, so detach() waits for a read under
 * way and then blocks the next one. doOpen chooses the parent from the opener, then the path, then
 * the asset. doRead refuses after detach or a detected change, and compares the file's end with
 * the announced total.
 */
#include "engine/NSInputStreamTrace.h"

#include <cerrno>

#include "engine/TaskState.h"
#include "platform/core/Mutex.h"
#include "platform/core/Try.h"
#include "platform/storage/FileError.h"

namespace fv {

NSInputStreamTrace::NSInputStreamTrace(std::shared_ptr<TransferFileStateEx> fileState,
                                       std::shared_ptr<Delegate> delegate, Opener opener)
    : HSCountingInputStream(nullptr),
      ts_(std::move(fileState)),
      delegate_(std::move(delegate)),
      opener_(std::move(opener)) {}

void NSInputStreamTrace::detach() {
  platform::MutexLock lock(mutex_);
  detached_ = true;
}

bool NSInputStreamTrace::isDetached() const {
  platform::MutexLock lock(mutex_);
  return detached_;
}

platform::Status NSInputStreamTrace::doOpen() {
  platform::MutexLock lock(mutex_);
  // After detach an open fails with ECANCELED before any parent stream is set or any report is
  // sent.
  if (detached_) return platform::posixError(ECANCELED);
  const std::uint64_t offset = ts_->transferSize();
  if (opener_) {
    setParentStream(opener_(offset));
  } else if (auto path = ts_->path()) {
    setParentStream(std::make_unique<platform::FileInputStream>(*path, offset));
  } else if (auto asset = ts_->asset()) {
    setParentStream(asset->openStream(offset));
  }
  // A nonzero offset means bytes were already counted, so the open is reported as a resume; offset
  // 0 is a new file.
  report(offset != 0 ? DetailedState::TransferringResume : DetailedState::TransferringStartNewFile);
  return HSCountingInputStream::doOpen();
}

platform::Result<std::size_t> NSInputStreamTrace::doRead(std::uint8_t* buffer, std::size_t max) {
  platform::MutexLock lock(mutex_);
  if (detached_) return platform::posixError(ECANCELED);
  // Once a change is seen, every later read fails with ESTALE too.
  if (changed_) return platform::posixError(ESTALE);
  const std::size_t count = FERRO_TRY(HSCountingInputStream::doRead(buffer, max));
  const std::uint64_t total = ts_->totalSize();
  // With an unknown total the end cannot be checked, so the read is counted as it is.
  if (total == TransferFileState::kUnknownSize) return countRead(count);
  // The bytes sent are the bytes announced: a file that ends early or goes
  // on past its size fails its read, never sends a cut or a longer file.
  const std::uint64_t reached = ts_->transferSize() + count;
  // With total 100 and 90 already counted: count 0 gives 90 < 100, ended early; count 15 gives 105
  // > 100, too long; count 10 reaches 100 exactly and goes on to the probe.
  bool changed = (count == 0 && reached < total) || reached > total;
  if (!changed && count > 0 && reached == total) {
    // A failed read of the byte beyond counts as a change too.
    std::uint8_t beyond = 0;
    // The probe byte is neither returned nor counted; anything but a clean end (a byte, or an
    // error) marks the file as longer.
    auto more = HSCountingInputStream::doRead(&beyond, 1);
    changed = !more || *more != 0;
  }
  if (changed) {
    changed_ = true;
    return platform::posixError(ESTALE);
  }
  return countRead(count);
}

std::size_t NSInputStreamTrace::countRead(std::size_t count) {
  if (count > 0) {
    // Only a nonzero count moves the record and sends a 107 report, so an empty read reports
    // nothing.
    ts_->addTransferSize(static_cast<std::uint64_t>(count));
    report(DetailedState::TransferringActive);
  }
  return count;
}

bool NSInputStreamTrace::fileChanged() const {
  platform::MutexLock lock(mutex_);
  return changed_;
}

void NSInputStreamTrace::report(DetailedState detailedState) {
  if (delegate_) delegate_->streamDidReport(*this, detailedState);
}

}  // namespace fv
