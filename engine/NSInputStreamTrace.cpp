#include "engine/NSInputStreamTrace.h"

#include <cerrno>

#include "engine/TaskState.h"
#include "platform/core/Mutex.h"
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

bool NSInputStreamTrace::doOpen(platform::Error& error) {
  platform::MutexLock lock(mutex_);
  if (detached_) {
    error = platform::posixError(ECANCELED);
    return false;
  }
  const std::uint64_t offset = ts_->transferSize();
  if (opener_) {
    setParentStream(opener_(offset));
  } else if (auto path = ts_->path()) {
    setParentStream(std::make_unique<platform::FileInputStream>(*path, offset));
  } else if (auto asset = ts_->asset()) {
    setParentStream(asset->openStream(offset));
  }
  report(offset != 0 ? DetailedState::TransferringResume : DetailedState::TransferringStartNewFile);
  return HSCountingInputStream::doOpen(error);
}

std::ptrdiff_t NSInputStreamTrace::doRead(std::uint8_t* buffer, std::size_t max, platform::Error& error) {
  platform::MutexLock lock(mutex_);
  if (detached_) {
    error = platform::posixError(ECANCELED);
    return -1;
  }
  if (changed_) {
    error = platform::posixError(ESTALE);
    return -1;
  }
  const std::ptrdiff_t count = HSCountingInputStream::doRead(buffer, max, error);
  const std::uint64_t total = ts_->totalSize();
  if (count < 0 || total == TransferFileState::kUnknownSize) return countRead(count);
  // The bytes sent are the bytes announced: a file that ends early or goes
  // on past its size fails its read, never sends a cut or a longer file.
  const std::uint64_t reached = ts_->transferSize() + static_cast<std::uint64_t>(count);
  bool changed = (count == 0 && reached < total) || reached > total;
  if (!changed && count > 0 && reached == total) {
    std::uint8_t beyond = 0;
    platform::Error ignored;
    changed = HSCountingInputStream::doRead(&beyond, 1, ignored) != 0;
  }
  if (changed) {
    changed_ = true;
    error = platform::posixError(ESTALE);
    return -1;
  }
  return countRead(count);
}

std::ptrdiff_t NSInputStreamTrace::countRead(std::ptrdiff_t count) {
  if (count > 0) {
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
