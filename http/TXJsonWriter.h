#pragma once
// TXJsonWriter turns a platform Value (a Dictionary or an Array at the top)
// into JSON text, compact or human-readable (a line feed and two spaces per
// level, " : " between key and value), with keys in the dictionary's order
// or sorted. Numbers: bools as true/false, integers in full, doubles in the
// shortest text that reads back as the same double, Decimals in plain
// notation. NaN, infinities and values JSON cannot carry (data, dates, other
// objects) fail, and so do doubles too large or too small for the reader's
// Decimal (beyond about 1e165 or below 1e-128, subnormals included); a
// failure answers nothing and leaves the reasons in the error trace
// (TXJsonBase), the last of them "Not valid type for JSON".
//
// Strings are written as they are held (UTF-8), escaping only the control
// characters, the double quote and the backslash; a string or key that is
// not UTF-8 fails with "String is not valid UTF-8" (code 13), since no
// reader would take the text. Whatever the writer answers, its reader reads
// back as an equal value.

#include <atomic>
#include <optional>
#include <string>

#include "http/TXJsonBase.h"
#include "platform/core/Value.h"

namespace fv {

// A platform object that can stand in JSON as another value: the writer
// writes proxyForJson() in its place.
class TXJsonProxy {
 public:
  virtual ~TXJsonProxy() = default;
  virtual platform::Value proxyForJson() const = 0;
};

class TXJsonWriter : public TXJsonBase {
 public:
  // A failure answers the last error of the trace.
  platform::Result<std::string> stringWithObject(const platform::Value& value);

  bool humanReadable() const { return humanReadable_.load(std::memory_order_relaxed); }
  void setHumanReadable(bool on) { humanReadable_.store(on, std::memory_order_relaxed); }
  bool sortKeys() const { return sortKeys_.load(std::memory_order_relaxed); }
  void setSortKeys(bool on) { sortKeys_.store(on, std::memory_order_relaxed); }

 private:
  // The project's writer with this writer's forms for numbers and objects
  // (platform/core/JsonWriter.h).
  class Writer;
  std::optional<std::string> write(const platform::Value& value, unsigned proxyHops);

  std::atomic<bool> humanReadable_{false};
  std::atomic<bool> sortKeys_{false};
};

// Writes `value` compactly with a fresh writer; nothing on failure.
std::optional<std::string> JSONRepresentation(const platform::Value& value);

}  // namespace fv
