#pragma once
// Bundle answers the program's information entries ("CFBundleExecutable",
// "CFBundleShortVersionString", ...), the way the phone platform answers
// them from an application's bundle. The main bundle starts with the
// executable's name and the version entries below; a program replaces or
// adds entries at start-up with setInfoValue(). Safe from any thread.

#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

namespace platform {

inline constexpr const char* kBundleExecutableKey = "CFBundleExecutable";
inline constexpr const char* kBundleShortVersionKey = "CFBundleShortVersionString";
inline constexpr const char* kBundleShortVersionPostfixKey = "CFBundleShortVersionString_Postfix";

class Bundle {
 public:
  static Bundle& main();

  Bundle() = default;
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Null when the entry is absent.
  Value objectForInfoDictionaryKey(std::string_view key) const;
  Dictionary infoDictionary() const;
  // A null value removes the entry.
  void setInfoValue(std::string key, Value value);

 private:
  explicit Bundle(Dictionary info) : info_(std::move(info)) {}

  mutable std::mutex mutex_;
  Dictionary info_;
};

}  // namespace platform
