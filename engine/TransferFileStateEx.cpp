/*
 * Implements the URL accessors of TransferFileStateEx, copying under urlMutex_, which guards only
 * url_ and is separate from the base's mutex_.
 */
#include "engine/TransferFileStateEx.h"

#include "platform/core/Mutex.h"

namespace fv {

std::optional<platform::Url> TransferFileStateEx::url() const {
  platform::MutexLock lock(urlMutex_);
  return url_;
}

void TransferFileStateEx::setUrl(std::optional<platform::Url> url) {
  platform::MutexLock lock(urlMutex_);
  url_ = std::move(url);
}

}  // namespace fv
