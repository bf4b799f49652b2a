/*
 * Implements the PropertyList entry points. parse looks at the leading bytes to choose the binary
 * or XML reader. serialize first validates the value with checkWritable and then hands it to the
 * binary or XML writer. readFile and writeFile wrap those around FileManager's size-limited read
 * and atomic write. checkWritable is shared by isPropertyList and serialize, and the reason it
 * sets becomes the debug detail of the write error.
 */
#include "platform/storage/PropertyList.h"

#include <cstring>

#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/PropertyListInternal.h"

namespace platform {

namespace plist_detail {

// Every write refusal uses the same code and localized text, and only the debug description
// carries the specific reason.
Error writeError(const std::string& reason) {
  return Error(kCocoaErrorDomain, cocoa_error::kPropertyListWriteInvalid,
               Dictionary{{kLocalizedDescriptionKey, "The data couldn\xe2\x80\x99t be written because it isn\xe2\x80\x99t "
                                                     "a valid property list."},
                          {kDebugDescriptionKey, reason}});
}

// The top-level value is at depth 0 and each array or dictionary adds one, so a value at depth 513
// is refused. The check stops at the first failure with `reason` set. Kinds not handled by a case,
// such as numbers, booleans, data and dates, are accepted.
bool checkWritable(const Value& value, int depth, std::string& reason) {
  if (depth > PropertyList::kMaxDepth) {
    reason = "property list nested too deeply";
    return false;
  }
  switch (value.type()) {
    case Value::Type::Null:
    case Value::Type::Object:
      reason = std::string("property lists cannot contain objects of type '") + typeName(value.type()) + "'";
      return false;
    case Value::Type::String:
      if (!isValidUtf8(value.asString())) {
        reason = "string is not valid UTF-8";
        return false;
      }
      return true;
    case Value::Type::Array:
      for (const auto& item : value.asArray())
        if (!checkWritable(item, depth + 1, reason)) return false;
      return true;
    case Value::Type::Dictionary:
      for (const auto& [key, item] : value.asDictionary()) {
        if (!isValidUtf8(key)) {
          reason = "dictionary key is not valid UTF-8";
          return false;
        }
        if (!checkWritable(item, depth + 1, reason)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace plist_detail

using namespace plist_detail;

Result<Value> PropertyList::parse(std::span<const std::uint8_t> bytes, PropertyListFormat* format) {
  static constexpr char kBinaryMagic[] = "bplist";
  // Only the six letters are compared; the version characters after them are not checked here.
  if (bytes.size() >= 6 && std::memcmp(bytes.data(), kBinaryMagic, 6) == 0) {
    if (format) *format = PropertyListFormat::Binary;
    return parseBinary(bytes);
  }
  // Anything else must be XML: optional byte-order mark, white space, '<'.
  std::size_t i = 0;
  // A UTF-8 byte-order mark and ASCII white space are skipped only to find '<'. parseXml still
  // receives the whole input.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  if (i < bytes.size() && bytes[i] == '<') {
    if (format) *format = PropertyListFormat::Xml;
    return parseXml(bytes);
  }
  // In both failures `format` is left untouched, because no format was recognised.
  return readFormatError(bytes.empty() ? "empty data" : "unrecognized property list format");
}

bool PropertyList::isPropertyList(const Value& value) {
  std::string reason;
  return checkWritable(value, 0, reason);
}

Result<Bytes> PropertyList::serialize(const Value& value, PropertyListFormat format) {
  std::string reason;
  if (!checkWritable(value, 0, reason)) {
    // The message includes the numeric format code, for example 200 for Binary.
    return writeError("Property list invalid for format: " + std::to_string(static_cast<int>(format)) + " (" +
                      reason + ")");
  }
  switch (format) {
    case PropertyListFormat::Binary: return writeBinary(value);
    case PropertyListFormat::Xml: return writeXml(value);
    // OpenStep is valid input here but has no writer, so it falls through to the refusal below.
    case PropertyListFormat::OpenStep: break;
  }
  return writeError("Property list format not writable: " + std::to_string(static_cast<int>(format)));
}

Result<Value> PropertyList::readFile(const std::string& path, PropertyListFormat* format) {
  // The read is capped at kMaxFileSize (64 MiB), and a read failure is returned as is.
  auto bytes = FERRO_TRY(FileManager::readContents(path, kMaxFileSize));
  return parse(bytes, format);
}

Status PropertyList::writeFile(const std::string& path, const Value& value, PropertyListFormat format) {
  auto bytes = FERRO_TRY(serialize(value, format));
  // Writes with mode 0600, adjusted by the process umask, and replaces the file atomically.
  return FileManager::writeAtomically(path, bytes, 0600, ModeFromUmask::Apply);
}

}  // namespace platform
