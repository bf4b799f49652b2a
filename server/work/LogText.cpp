/*
 * Escapes text byte by byte for one log line and cuts it at maxBytes.
 */
#include "server/work/LogText.h"

#include "platform/core/Format.h"

namespace fvserver {

std::string printable(std::string_view text, size_t maxBytes) {
  std::string out;
  for (unsigned char c : text.substr(0, maxBytes)) {
    // A backslash is escaped as well, so input that already reads \x41 is logged as \x5cx41 and
    // cannot pass for an escape.
    if (c < 0x20 || c > 0x7e || c == '\\') {
      out += platform::format("\\x%02x", static_cast<unsigned>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (text.size() > maxBytes) out += "...";
  return out;
}

}  // namespace fvserver
