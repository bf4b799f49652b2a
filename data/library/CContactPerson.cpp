/*
 * Wraps one address-book record as a contact to send. The names are read once at construction,
 * with empty ones becoming none, and joined into the display name. The vCard text and the file
 * name are then assembled from those cached names, the record's e-mails and phones, and CVCard's
 * fixed pieces.
 */
#include "data/library/CContactPerson.h"

#include "data/base/TextUtils.h"
#include "data/library/CVCard.h"

namespace fv {

namespace {

std::optional<std::string> valueAt(const std::vector<platform::LabeledValue>& values, std::size_t index) {
  return index < values.size() ? std::optional<std::string>(values[index].value) : std::nullopt;
}

}  // namespace

// The initializers read person_ after the move into it. This works because person_ is declared
// before the name members.
CContactPerson::CContactPerson(platform::Person person)
    : person_(std::move(person)),
      firstName_(noneIfEmpty(person_.firstName)),
      lastName_(noneIfEmpty(person_.lastName)),
      recordId_(person_.recordId) {
  if (firstName_ && lastName_) {
    displayName_ = *firstName_ + " " + *lastName_;
  } else {
    displayName_ = firstName_.value_or(lastName_.value_or(""));
  }
}

std::optional<std::string> CContactPerson::getPhone(std::size_t index) const { return valueAt(getPhones(), index); }

std::optional<std::string> CContactPerson::getEmail(std::size_t index) const { return valueAt(getEmails(), index); }

std::string CContactPerson::getVCardContent() const {
  const std::string end = CVCard::getCRLF();
  std::string text = CVCard::getPrefix();
  text += "FN:" + CVCard::escape(displayName_) + end;
  if (firstName_) text += "X-PHONETIC-FIRST-NAME:" + CVCard::escape(*firstName_) + end;
  if (lastName_) text += "X-PHONETIC-LAST-NAME:" + CVCard::escape(*lastName_) + end;
  for (const auto& email : getEmails()) {
    text += "EMAIL;type=" + CVCard::getEmailType(email.label) + ":" + CVCard::escape(email.value) + end;
  }
  for (const auto& phone : getPhones()) {
    text += "TEL;type=" + CVCard::getPhoneType(phone.label) + ":" + CVCard::escape(phone.value) + end;
  }
  return text + CVCard::getPostfix();
}

std::string CContactPerson::getVCardName() const {
  // Names are joined without a separator: Kim and Lee give "KimLee.vcf", and no names give ".vcf".
  return firstName_.value_or("") + lastName_.value_or("") + "." + CVCard::getExt();
}

}  // namespace fv
