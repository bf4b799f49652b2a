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

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/TXJsonBase.h"
#include "platform/core/Value.h"

namespace fv {

class TXJsonParser : public TXJsonBase {
 public:
  TXJsonParser();
  ~TXJsonParser() override;

  // nullopt as the text stands for no text (a failed decode). A failure
  // answers the last error of the trace.
  platform::Result<platform::Value> objectWithString(std::optional<std::string_view> text);

 private:
  // The project's reader, set to this reader's dialect (platform/core/JsonReader.h).
  class Reader;
  std::unique_ptr<Reader> reader_;
};

// Parses `text` with a fresh parser; nothing on failure.
std::optional<platform::Value> JSONValue(std::string_view text);

}  // namespace fv
