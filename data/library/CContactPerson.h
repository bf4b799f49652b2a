#pragma once
// CContactPerson is one person of the address book as a contact to send: its
// names, the display name made once at creation, its record id (which names
// the staged vCard file, so that a later resend finds the person again) and
// its vCard 3.0 text. A value; it holds a copy of the address-book record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/AddressBook.h"

namespace fv {

class CContactPerson {
 public:
  explicit CContactPerson(platform::Person person);

  // First and last name joined by a blank, or whichever exists, or "".
  const std::string& getDisplayName() const { return displayName_; }
  // None when empty.
  const std::optional<std::string>& getFirstName() const { return firstName_; }
  const std::optional<std::string>& getLastName() const { return lastName_; }

  std::int32_t recordId() const { return recordId_; }
  void setRecordId(std::int32_t recordId) { recordId_ = recordId; }
  const platform::Person& person() const { return person_; }
  // Only the record; the names and the display name stay as made.
  void setPerson(platform::Person person) { person_ = std::move(person); }

  const std::vector<platform::LabeledValue>& getPhones() const { return person_.phones; }
  const std::vector<platform::LabeledValue>& getEmails() const { return person_.emails; }
  // The value at `index`; none when the index is not below the count.
  std::optional<std::string> getPhone(std::size_t index) const;
  std::optional<std::string> getEmail(std::size_t index) const;

  // BEGIN and VERSION, FN, the phonetic first and last names where they
  // exist, every e-mail address and phone number with its type word, and
  // END (without a line end after it); values escaped.
  std::string getVCardContent() const;
  // First name, last name and ".vcf".
  std::string getVCardName() const;

 private:
  platform::Person person_;
  std::optional<std::string> firstName_;
  std::optional<std::string> lastName_;
  std::string displayName_;
  std::int32_t recordId_ = 0;
};

}  // namespace fv
