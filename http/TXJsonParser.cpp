#include "http/TXJsonParser.h"

#include <cstring>
#include <memory>

#include "http/Decimal.h"
#include "platform/core/JsonReader.h"
#include "platform/core/Strings.h"

namespace fv {

using platform::Value;

// The project's reader with commas optional, every ASCII space character
// between tokens, numbers that are not 64-bit integers as Decimals, and its
// faults into the parser's trace.
class TXJsonParser::Reader final : public platform::JsonReader {
 public:
  explicit Reader(TXJsonParser& owner) : JsonReader(Commas::Optional, Space::Ascii, Numbers::Decimal), owner_(owner) {}

 private:
  bool makeNumber(const platform::JsonNumber& number, Value& out) override {
    // Kept inline in the Value: no allocation per number.
    if (number.digitsFit) {
      if (Decimal::assignFromParts(number.digits, number.scale, number.negative, out)) return true;
    } else if (const auto decimal = Decimal::fromString(number.text)) {
      out = Value(*decimal);
      return true;
    }
    owner_.addError(TXJsonErrorCode::Number, "Failed creating decimal instance");
    return false;
  }

  void fault(platform::JsonFault fault, const char* text, std::string_view detail) override {
    owner_.addError(static_cast<TXJsonErrorCode>(fault), text, detail);
  }

  TXJsonParser& owner_;
};

TXJsonParser::TXJsonParser() = default;
TXJsonParser::~TXJsonParser() = default;

platform::Result<Value> TXJsonParser::objectWithString(std::optional<std::string_view> text) {
  clearErrorTrace();
  // No text, as text that is not UTF-8 counts.
  const auto noInput = [this] {
    addError(TXJsonErrorCode::NoInput, "Input was 'nil'");
    return lastError();
  };
  if (text) {
    // The text ends at its first NUL.
    if (const void* nul = std::memchr(text->data(), 0, text->size()))
      text = text->substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text->data()));
  }
  if (!text) return noInput();
  if (!reader_) reader_ = std::make_unique<Reader>(*this);
  // 0 stands for no limit of the caller's own; the reader's ceiling stays.
  const unsigned limit = maxDepth() == 0 ? kNestingCeiling : maxDepth();
  Value value;
  // The reader checks the strings' UTF-8 as it reads; text that is not
  // UTF-8 is told apart (as no text, its faults dropped) once a read failed.
  const bool read = reader_->read(*text, limit, value);
  if ((!read || !reader_->atEnd()) && !platform::isValidUtf8(*text)) {
    clearErrorTrace();
    return noInput();
  }
  depth_ = reader_->depth();
  if (!read) return lastError();
  if (!reader_->atEnd()) {
    addError(TXJsonErrorCode::TrailingGarbage, "Garbage after JSON");
    return lastError();
  }
  if (!value.isDictionary() && !value.isArray()) {
    addError(TXJsonErrorCode::Fragment, "Valid fragment, but not JSON");
    return lastError();
  }
  return value;
}

std::optional<Value> JSONValue(std::string_view text) {
  TXJsonParser parser;
  auto value = parser.objectWithString(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace fv
