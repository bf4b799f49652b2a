#pragma once
// Test support for the tag manager's tests (not part of the library).

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Log.h"
#include "platform/runtime/RunLoop.h"
#include "protobuf/TAGPContainerFormat.h"

namespace fvtest {

// The tag manager's error lines, as its default logger writes them to the
// platform log while this lives, without their "LumoTagManager error: "
// prefix (and its warning lines likewise). Lines may come from any thread;
// each one also wakes the main run loop, so that a test pumping it with
// runUntil() sees the line at once.
class TagErrorLog {
 public:
  TagErrorLog() {
    previous_ = platform::setLogSink([this](std::string_view line) {
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }
      platform::RunLoop::main()->post([] {});
    });
  }
  ~TagErrorLog() { platform::setLogSink(std::move(previous_)); }
  TagErrorLog(const TagErrorLog&) = delete;
  TagErrorLog& operator=(const TagErrorLog&) = delete;

  std::vector<std::string> errors() const { return linesOf("LumoTagManager error: "); }
  // The warning lines, the same way (the default logger shows warnings).
  std::vector<std::string> warnings() const { return linesOf("LumoTagManager warning: "); }
  std::vector<std::string> sortedErrors() const {
    auto out = errors();
    std::sort(out.begin(), out.end());
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::vector<std::string> linesOf(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  platform::LogSink previous_;
};

// Container values made by hand, apart from the conversions under test.
using ValuePointer = std::shared_ptr<fv::TAGPValue>;

inline ValuePointer makeValue(fv::TAGPValue_Type type) {
  auto value = fv::TAGPValue::message();
  value->setType(type);
  return value;
}

inline ValuePointer stringValue(std::string text) {
  auto value = makeValue(fv::TAGPValue_TypeString);
  value->setString(std::move(text));
  return value;
}

inline ValuePointer integerValue(std::int64_t integer) {
  auto value = makeValue(fv::TAGPValue_TypeInteger);
  value->setInteger(integer);
  return value;
}

inline ValuePointer booleanValue(bool boolean) {
  auto value = makeValue(fv::TAGPValue_TypeBoolean);
  value->setBoolean(boolean);
  return value;
}

inline ValuePointer macroReferenceValue(std::string name) {
  auto value = makeValue(fv::TAGPValue_TypeMacroReference);
  value->setMacroReference(std::move(name));
  value->setContainsReferences(true);
  return value;
}

inline void append(fv::TAGPBMutableArray& array, ValuePointer value) {
  array.addObject(std::shared_ptr<platform::Object>(std::move(value)));
}

inline ValuePointer listValue(std::initializer_list<ValuePointer> items) {
  auto value = makeValue(fv::TAGPValue_TypeList);
  for (const auto& item : items) append(*value->listItemArray(), item);
  return value;
}

inline ValuePointer mapValue(std::initializer_list<ValuePointer> keys, std::initializer_list<ValuePointer> values) {
  auto value = makeValue(fv::TAGPValue_TypeMap);
  for (const auto& key : keys) append(*value->mapKeyArray(), key);
  for (const auto& item : values) append(*value->mapValueArray(), item);
  return value;
}

inline ValuePointer templateValue(std::initializer_list<ValuePointer> tokens) {
  auto value = makeValue(fv::TAGPValue_TypeTemplateValue);
  for (const auto& token : tokens) append(*value->templateTokenArray(), token);
  return value;
}

}  // namespace fvtest
