#include "platform/device/Bundle.h"

#include <unistd.h>

#include <climits>

namespace platform {

namespace {

std::string executableName() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "ferrovane";
  std::string_view full(path, static_cast<std::size_t>(n));
  return std::string(full.substr(full.rfind('/') + 1));
}

}  // namespace

Bundle& Bundle::main() {
  static Bundle bundle(Dictionary{
      {kBundleExecutableKey, executableName()},
      {kBundleShortVersionKey, "1.0"},
      {kBundleShortVersionPostfixKey, ""},
  });
  return bundle;
}

Value Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return info_.get(key);
}

Dictionary Bundle::infoDictionary() const {
  std::lock_guard lock(mutex_);
  return info_;
}

void Bundle::setInfoValue(std::string key, Value value) {
  std::lock_guard lock(mutex_);
  if (value.isNull())
    info_.remove(key);
  else
    info_.set(std::move(key), std::move(value));
}

}  // namespace platform
