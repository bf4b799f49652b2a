#pragma once
// CVCard holds the fixed pieces of the vCard 3.0 text that a contact is sent
// as: the file extension, the opening and closing lines, the line end (a
// single line feed), the type words of e-mail addresses and phone numbers,
// and the escaping of values. Class methods only.

#include <string>
#include <string_view>

namespace fv {

class CVCard {
 public:
  CVCard() = delete;

  static std::string getExt() { return "vcf"; }
  // "BEGIN:VCARD" and "VERSION:3.0", each with its line end.
  static std::string getPrefix() { return "BEGIN:VCARD\nVERSION:3.0\n"; }
  // "END:VCARD", without a line end.
  static std::string getPostfix() { return "END:VCARD"; }
  static std::string getCRLF() { return "\n"; }

  // "HOME", "WORK", else "OTHER".
  static std::string getEmailType(std::string_view label);
  // "CELL" for mobile, "IPHONE", else "HOME".
  static std::string getPhoneType(std::string_view label);

  // A value as vCard 3.0 text: backslash, comma and semicolon escaped with a
  // backslash, every line break (CR LF, CR or LF) written as "\n", so that a
  // value can neither end its line nor add a property.
  static std::string escape(std::string_view value);
};

}  // namespace fv
