#pragma once
// Keyed archives: the platform's format for an object graph stored as bytes
// (a binary property list whose top dictionary lists every object once under
// "$objects" and refers to objects by UID). KeyedArchive reads the graphs
// that Values can stand for: dictionaries with text keys, arrays, strings,
// numbers, data, dates and null; and writes such a Value as an archive.
//
// Reading treats the bytes as outside input: the property list is read by
// the hardened reader, every UID is checked against the object table, every
// archived object's class must be one of the few above, nesting is limited,
// and an object that contains itself is refused. Shared objects are read
// once, so an archive cannot make its reader do more work than its size.
//
// Easy to get wrong: an archive whose root is not the kind the caller wants
// (a dictionary, say) reads fine; checking the kind is the caller's part.

#include <cstdint>
#include <span>

#include "platform/core/Result.h"
#include "platform/core/Value.h"

namespace platform {

class KeyedArchive {
 public:
  // Deepest nesting of archived arrays and dictionaries read or written.
  static constexpr int kMaxDepth = 256;

  KeyedArchive() = delete;

  // The root object; a data-format error (kCocoaErrorDomain,
  // kDataFormatErrorCode) says what was wrong with a damaged archive.
  static Result<Value> unarchive(std::span<const std::uint8_t> bytes);

  // A binary archive of `root`. Dictionaries are archived as NSDictionary,
  // arrays as NSArray, dates as NSDate, null as the archive's null object.
  // Fails for a Value holding a platform object, or nested too deeply.
  static Result<Bytes> archive(const Value& root);
};

}  // namespace platform
