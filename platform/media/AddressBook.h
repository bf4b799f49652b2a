#pragma once
// AddressBook stands in for the phone's address book: the people of one
// sandbox, read from <sandbox>/Library/AddressBook/contacts.json, a file that
// tests and the demo write (save() writes it). An opened AddressBook is a
// snapshot: later changes of the file are seen by the next open(). The
// snapshot is immutable and may be read from any thread.
//
// The file is a JSON object whose "people" member is an array of persons:
//   {"people": [{"recordId": 7, "firstName": "Ann", "middleName": "",
//                "lastName": "", "emails": [{"label": "work", "value": "a@b.c"}],
//                "phones": [{"label": "mobile", "value": "+1 555 0100"}]}]}
// Only "recordId" is required; labels may be left out (no label).
//
// Easy to get wrong: the user can refuse access (setAccessGranted(false));
// open() then fails with kAddressBookErrorDomain / kAddressBookNotPermitted
// and nobody's data is read. A file that is not valid fails as a whole
// (kCocoaErrorDomain, kFileReadCorruptFile, saying where): a half-read
// address book would silently drop people.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/storage/Sandbox.h"

namespace platform {

inline constexpr const char* kAddressBookErrorDomain = "AddressBookErrorDomain";
inline constexpr long kAddressBookNotPermitted = 1;

// The labels the address book gives e-mail addresses and phone numbers; a
// person's entries may also carry labels of their own or none (empty).
namespace contact_label {
inline constexpr const char* kHome = "home";
inline constexpr const char* kWork = "work";
inline constexpr const char* kOther = "other";
inline constexpr const char* kMobile = "mobile";
inline constexpr const char* kIPhone = "iPhone";
}  // namespace contact_label

struct LabeledValue {
  std::string label;  // empty: no label
  std::string value;
  friend bool operator==(const LabeledValue&, const LabeledValue&) = default;
};

struct Person {
  std::int32_t recordId = 0;
  // Empty when the person has none.
  std::string firstName;
  std::string middleName;
  std::string lastName;
  // In the address book's order.
  std::vector<LabeledValue> emails;
  std::vector<LabeledValue> phones;
  friend bool operator==(const Person&, const Person&) = default;
};

class AddressBook {
 public:
  // The people of `sandbox`; a missing file is an empty address book.
  static Result<AddressBook> open(const Sandbox& sandbox);
  static Result<AddressBook> open() { return open(*Sandbox::current()); }

  // Replaces the file atomically with these people.
  static Status save(const std::vector<Person>& people, const Sandbox& sandbox);
  static std::string filePath(const Sandbox& sandbox);

  // The user's answer to the address book's access request; granted by
  // default.
  static bool accessGranted();
  static void setAccessGranted(bool granted);

  const std::vector<Person>& people() const { return people_; }
  // nullptr when no person has that id.
  const Person* personWithRecordId(std::int32_t recordId) const;

 private:
  explicit AddressBook(std::vector<Person> people) : people_(std::move(people)) {}

  std::vector<Person> people_;
};

}  // namespace platform
