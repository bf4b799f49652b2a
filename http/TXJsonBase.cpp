/*
 * Keeps the error trace behind traceMutex_. Each error is built outside the lock, then appended
 * with the current last entry as its underlying error, so the trace reads innermost first and its
 * last entry carries the whole chain.
 */
#include "http/TXJsonBase.h"

#include "platform/core/Mutex.h"

namespace fv {

void TXJsonBase::addErrorWithCode(unsigned code, std::string description) {
  platform::Error error(kTXJsonErrorDomain, static_cast<long>(code),
                        platform::Dictionary{{platform::kLocalizedDescriptionKey, std::move(description)}});
  platform::MutexLock lock(traceMutex_);
  // The first error of a call has no underlying error. A second one points at the first, and so
  // on.
  if (!trace_.empty()) error.setUnderlying(trace_.back());
  trace_.push_back(std::move(error));
}

void TXJsonBase::addError(TXJsonErrorCode code, const char* description) {
  addErrorWithCode(static_cast<unsigned>(code), description);
}

void TXJsonBase::addError(TXJsonErrorCode code, const char* description, std::string_view detail) {
  addErrorWithCode(static_cast<unsigned>(code), std::string(description).append(detail));
}

void TXJsonBase::clearErrorTrace() {
  platform::MutexLock lock(traceMutex_);
  trace_.clear();
}

std::vector<platform::Error> TXJsonBase::errorTrace() const {
  platform::MutexLock lock(traceMutex_);
  return trace_;
}

platform::Error TXJsonBase::lastError() const {
  platform::MutexLock lock(traceMutex_);
  // An empty trace answers a code-0 error in the JSON domain instead of failing.
  return trace_.empty() ? platform::Error(kTXJsonErrorDomain, 0) : trace_.back();
}

bool TXJsonBase::nestedTooDeep() {
  addError(TXJsonErrorCode::Depth, "Nested too deep");
  return false;
}

}  // namespace fv
