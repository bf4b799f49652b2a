#pragma once
// TAGPBString is the text of a string field as the input stream hands it
// out: the UTF-8 bytes are copied at parse time (a leading byte-order mark
// dropped) and checked only when the text is first used, so parsing a large
// container costs no decoding for strings that are never read.
//
// Easy to get wrong: bytes that are not well-formed UTF-8 turn the string
// into the empty string on first use, not into an error. A parsed string may
// be shared between threads; the first use from two threads at once decodes
// exactly once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Value.h"

namespace fv {

class TAGPBString final : public platform::Object {
 public:
  // Copies `length` bytes, dropping a leading EF BB BF.
  TAGPBString(const std::uint8_t* utf8, std::size_t length);
  TAGPBString(const TAGPBString&) = delete;
  TAGPBString& operator=(const TAGPBString&) = delete;

  // The text `utf8` reads as, decoded at once: without a leading EF BB BF,
  // and "" when the bytes are not valid UTF-8.
  static std::string decodedText(const std::uint8_t* utf8, std::size_t length);

  // The one shared empty string (what a zero-length field reads as).
  static const std::shared_ptr<TAGPBString>& empty();

  // The decoded text; "" when the bytes were not valid UTF-8.
  const std::string& string() const;
  // Byte count of the decoded text's UTF-8 form (0 for invalid input).
  std::size_t utf8Length() const { return string().size(); }
  std::size_t hash() const;

  // How many strings this process has decoded so far: each string's first
  // use decodes it once, however many threads ask at the same moment.
  static std::uint64_t decodeCount();

  std::string description() const override { return string(); }
  // Equal to another TAGPBString with the same decoded text.
  bool isEqual(const platform::Object& other) const override;

 private:
  void decode() const;

  mutable std::once_flag decoded_;
  mutable std::string utf8_;    // the copied bytes until decoded
  mutable std::string string_;  // the decoded text afterwards
};

// The text of a string value as fields and arrays hold it (a text Value, or
// a TAGPBString as parsing makes it); nothing for any other value. A view
// into the value: it lives no longer than the value.
std::optional<platform::StringRef> TAGPBStringValueText(const platform::Value& value);

}  // namespace fv
