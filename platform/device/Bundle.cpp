#include "platform/device/Bundle.h"

namespace platform {

Bundle& Bundle::main() {
  static Bundle bundle;
  return bundle;
}

Value Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return info_.get(key);
}

void Bundle::setInfoDictionary(Dictionary info) {
  std::lock_guard lock(mutex_);
  info_ = std::move(info);
}

std::string Bundle::localizedString(std::string_view key, std::string_view defaultValue) const {
  {
    std::lock_guard lock(mutex_);
    if (const Value* text = strings_.find(key); text && text->isString()) return text->asString();
  }
  return std::string(defaultValue.empty() ? key : defaultValue);
}

void Bundle::setLocalizedStrings(Dictionary table) {
  std::lock_guard lock(mutex_);
  strings_ = std::move(table);
}

}  // namespace platform
