#include "tagmanager/macros/TAGRandomSource.h"

#include <span>

#include "platform/core/Mutex.h"
#include "platform/security/Random.h"

namespace fv {

namespace {

// Rejection sampling: draws that fall into the incomplete last run of
// `upperBound` values are drawn again, so that every result is equally likely.
std::optional<std::uint32_t> secureUniform(std::uint32_t upperBound) {
  const std::uint32_t rejectBelow = (0u - upperBound) % upperBound;  // 2^32 mod upperBound
  for (;;) {
    std::uint32_t draw = 0;
    if (!platform::fillRandom(std::span(reinterpret_cast<std::uint8_t*>(&draw), sizeof draw))) return std::nullopt;
    if (draw >= rejectBelow) return draw % upperBound;
  }
}

platform::Mutex& functionMutex() {
  static platform::Mutex mutex;
  return mutex;
}

TAGRandomSource::Function& installedFunction() {
  static TAGRandomSource::Function function;  // guarded by functionMutex()
  return function;
}

}  // namespace

std::optional<std::uint32_t> TAGRandomSource::uniform(std::uint32_t upperBound) {
  if (upperBound < 2) return 0;
  Function function;
  {
    platform::MutexLock lock(functionMutex());
    function = installedFunction();
  }
  return function ? function(upperBound) : secureUniform(upperBound);
}

TAGRandomSource::Function TAGRandomSource::setFunction(Function function) {
  platform::MutexLock lock(functionMutex());
  return std::exchange(installedFunction(), std::move(function));
}

}  // namespace fv
