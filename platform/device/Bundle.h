#pragma once
// Bundle is the application's own description of itself: its information
// dictionary (version and build under the platform's usual keys) and its
// default strings table, through which every visible text is looked up by
// key. The program fills both at start-up; until then the dictionary and the
// table are empty. Safe to use from any thread.
//
// Easy to get wrong: a key with no entry in the table answers the given
// default, and with an empty default the key itself, so a missing text shows
// as its key rather than as nothing.

#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

namespace platform {

inline constexpr const char* kBundleShortVersionStringKey = "CFBundleShortVersionString";
inline constexpr const char* kBundleVersionKey = "CFBundleVersion";
inline constexpr const char* kBundleExecutableKey = "CFBundleExecutable";

class Bundle {
 public:
  static Bundle& main();

  Bundle() = default;
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // The entry, or null.
  Value objectForInfoDictionaryKey(std::string_view key) const;
  void setInfoDictionary(Dictionary info);

  std::string localizedString(std::string_view key, std::string_view defaultValue = {}) const;
  void setLocalizedStrings(Dictionary table);

 private:
  mutable std::mutex mutex_;
  Dictionary info_;
  Dictionary strings_;
};

}  // namespace platform
