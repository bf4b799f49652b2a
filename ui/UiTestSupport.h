#pragma once
// Test support for the screens' library: the application's English strings
// table in the main bundle, with single texts replaced where a test needs
// its own wording.

#include <gtest/gtest.h>

#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/device/Bundle.h"
#include "platform/storage/PropertyList.h"

namespace fvtest {

// The strings table of ui/resources in the main bundle while it lives, no
// key recorded as missing at the start; an empty table afterwards.
class ScopedEnglishStrings {
 public:
  ScopedEnglishStrings() {
    platform::Error error;
    const auto table = platform::PropertyList::readFile(FERRO_STRINGS_TABLE, nullptr, &error);
    EXPECT_TRUE(table && table->isDictionary()) << error.localizedDescription();
    if (table && table->isDictionary()) table_ = changed_ = table->asDictionary();
    platform::Bundle::main().setLocalizedStrings(table_);
    platform::Bundle::main().clearMissingLocalizedKeys();
  }
  ~ScopedEnglishStrings() { platform::Bundle::main().setLocalizedStrings({}); }
  ScopedEnglishStrings(const ScopedEnglishStrings&) = delete;
  ScopedEnglishStrings& operator=(const ScopedEnglishStrings&) = delete;

  // The text of `key` in the table as shipped ("" when it has none).
  std::string text(const std::string& key) const {
    const platform::Value* text = table_.find(key);
    return text && text->isString() ? text->asString() : std::string();
  }
  // Replaces one text while this lives.
  void set(const std::string& key, const std::string& text) {
    changed_.set(key, platform::Value(text));
    platform::Bundle::main().setLocalizedStrings(changed_);
  }

 private:
  platform::Dictionary table_;
  platform::Dictionary changed_;
};

}  // namespace fvtest
