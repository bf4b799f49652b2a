/*
 * Holds a string field's copied bytes until first use, then validates them once under a once_flag
 * and moves them into the decoded text. string(), hash, isEqual and description all go through
 * decode(). A process-wide counter tallies each decoding. The constructor and decodedText share
 * the byte-order-mark stripping.
 */
#include "protobuf/TAGPBString.h"

#include <atomic>
#include <functional>
#include <string_view>

#include "platform/core/Strings.h"

namespace fv {

namespace {

std::atomic<std::uint64_t> gDecodeCount{0};

// The text without a leading byte-order mark.
std::string_view withoutByteOrderMark(const std::uint8_t* utf8, std::size_t length) {
  std::string_view text(reinterpret_cast<const char*>(utf8), length);
  // Only a mark at the very start is dropped; the same three bytes later in the text stay.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace

TAGPBString::TAGPBString(const std::uint8_t* utf8, std::size_t length) : utf8_(withoutByteOrderMark(utf8, length)) {}

std::string TAGPBString::decodedText(const std::uint8_t* utf8, std::size_t length) {
  const std::string_view text = withoutByteOrderMark(utf8, length);
  return platform::isValidUtf8(text) ? std::string(text) : std::string();
}

const std::shared_ptr<TAGPBString>& TAGPBString::empty() {
  static const std::shared_ptr<TAGPBString> shared = [] {
    auto s = std::make_shared<TAGPBString>(nullptr, 0);
    s->decode();
    return s;
  }();
  return shared;
}

void TAGPBString::decode() const {
  std::call_once(decoded_, [this] {
    gDecodeCount.fetch_add(1, std::memory_order_relaxed);
    // Invalid bytes leave string_ empty, and utf8_ is released either way, so a decoded string
    // keeps one copy at most.
    if (platform::isValidUtf8(utf8_)) string_ = std::move(utf8_);
    utf8_.clear();
    utf8_.shrink_to_fit();
  });
}

const std::string& TAGPBString::string() const {
  decode();
  return string_;
}

std::uint64_t TAGPBString::decodeCount() { return gDecodeCount.load(std::memory_order_relaxed); }

// Hashes the decoded text, consistent with isEqual.
std::size_t TAGPBString::hash() const { return std::hash<std::string>{}(string()); }

bool TAGPBString::isEqual(const platform::Object& other) const {
  if (&other == this) return true;
  // Compares decoded text, so two strings whose bytes were both invalid UTF-8 compare equal, as
  // empty strings.
  const auto* s = dynamic_cast<const TAGPBString*>(&other);
  return s != nullptr && s->string() == string();
}

std::optional<platform::StringRef> TAGPBStringValueText(const platform::Value& value) {
  if (value.isString()) return value.asString();
  if (!value.isObject()) return std::nullopt;
  const auto* string = dynamic_cast<const TAGPBString*>(value.asObject().get());
  if (!string) return std::nullopt;
  return platform::StringRef(string->string());
}

}  // namespace fv
