/*
 * Maps address-book labels to vCard type words and escapes property values so that separators and
 * line breaks stay inside their value.
 */
#include "data/library/CVCard.h"

#include "platform/media/AddressBook.h"

namespace fv {

std::string CVCard::getEmailType(std::string_view label) {
  if (label == platform::contact_label::kHome) return "HOME";
  if (label == platform::contact_label::kWork) return "WORK";
  return "OTHER";
}

std::string CVCard::getPhoneType(std::string_view label) {
  if (label == platform::contact_label::kMobile) return "CELL";
  if (label == platform::contact_label::kIPhone) return "IPHONE";
  return "HOME";
}

std::string CVCard::escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\':
      case ',':
      case ';':
        out += '\\';
        out += c;
        break;
      case '\r':
        // A CR directly followed by LF is one break. Skipping the LF makes a, CR, LF, b come out
        // as a, one escaped break, b, while a lone CR is escaped on its own.
        if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace fv
