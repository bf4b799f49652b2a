#pragma once
// TXJsonParser turns JSON text into platform Values: objects become
// Dictionaries, arrays Arrays, strings strings, true/false bools, null the
// null Value, integers that fit in 64 bits integers and every other number a
// Decimal (http/Decimal.h). Only an object or an array is accepted at the
// top level. A failure answers nothing and leaves the reasons in the error
// trace (TXJsonBase), innermost first.
//
// The reader is deliberately lenient where stored data and callers rely on
// it: the comma between elements and members may be left out, and the
// literals true, false and null are matched as prefixes ("[truefalse]" reads
// as two values). The text ends at its first NUL byte; text that is not valid
// UTF-8 up to there counts as no text at all.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/TXJsonBase.h"
#include "platform/core/Value.h"

namespace fv {

class TXJsonParser : public TXJsonBase {
 public:
  // nullopt as the text stands for no text (a failed decode).
  std::optional<platform::Value> objectWithString(std::optional<std::string_view> text);
  // The same; on failure stores the last error of the trace through `error`.
  std::optional<platform::Value> objectWithString(std::optional<std::string_view> text, platform::Error* error);

 private:
  bool scanValue(platform::Value& out);
  [[gnu::noinline]] bool scanString(platform::Value& out);
  bool scanRestOfLiteral(std::string_view rest, const char* failure);
  bool scanRestOfArray(platform::Value& out);
  bool scanRestOfDictionary(platform::Value& out);
  // An array's next element, read onto items_.
  bool scanElement();
  // The value of the member in members_[slot].
  bool scanMemberValue(std::size_t slot);
  // After an element: skips an optional comma, failing when `close` follows it.
  bool scanSeparator(char close, const char* trailingComma);
  bool scanRestOfString(std::string& out);
  bool scanUnicodeChar(std::string& out);
  bool scanHexQuad(unsigned& out);
  bool scanNumber(platform::Value& out);
  // Empties the stacks below after a call.
  void releaseScratch();
  // Skips white space; true when nothing is left.
  bool scanIsAtEnd();

  const char* c_ = nullptr;
  const char* end_ = nullptr;
  // Elements and members of the arrays and objects being read, innermost
  // last; kept between calls so that their room is reused.
  std::vector<platform::Value> items_;
  std::vector<platform::Dictionary::Entry> members_;
};

// Parses `text` with a fresh parser; nothing on failure.
std::optional<platform::Value> JSONValue(std::string_view text);

}  // namespace fv
