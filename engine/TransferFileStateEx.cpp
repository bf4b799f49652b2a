#include "engine/TransferFileStateEx.h"

namespace fv {

std::optional<platform::Url> TransferFileStateEx::url() const {
  std::lock_guard lock(urlMutex_);
  return url_;
}

void TransferFileStateEx::setUrl(std::optional<platform::Url> url) {
  std::lock_guard lock(urlMutex_);
  url_ = std::move(url);
}

}  // namespace fv
