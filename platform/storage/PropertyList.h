#pragma once
// Property lists: the platform's file format for small structured values
// (settings, caches, stored state). A property list is a Value made only of
// booleans, integers, doubles, strings, data, dates, arrays and dictionaries;
// null and objects cannot be stored.
//
// Reading accepts the XML form and the compact binary form ("bplist00") and
// treats every file as outside input: each offset and count is checked
// against the bytes, nesting is limited, a binary list whose objects refer to
// themselves is refused, and a list that would expand far beyond its size
// through shared objects is refused. Writing produces either form; files are
// replaced atomically.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"

namespace platform {

// The platform's format codes.
enum class PropertyListFormat { OpenStep = 1, Xml = 100, Binary = 200 };

class PropertyList {
 public:
  // Deepest nesting of arrays and dictionaries read or written.
  static constexpr int kMaxDepth = 512;
  // Most entries of one dictionary that a reader accepts.
  static constexpr std::size_t kMaxDictionaryEntries = 1u << 15;
  // Largest file that readFile accepts.
  static constexpr std::size_t kMaxFileSize = 64u << 20;

  // `format` receives the detected format, when known, even on failure.
  static Result<Value> parse(std::span<const std::uint8_t> bytes, PropertyListFormat* format = nullptr);
  // Fails ("NSCocoaErrorDomain" 3851) for a value that is not a property
  // list, and for the OpenStep format, which is read-only on the platform.
  static Result<Bytes> serialize(const Value& value, PropertyListFormat format);

  static bool isPropertyList(const Value& value);

  static Result<Value> readFile(const std::string& path, PropertyListFormat* format = nullptr);
  static Status writeFile(const std::string& path, const Value& value,
                          PropertyListFormat format = PropertyListFormat::Binary);
};

}  // namespace platform
