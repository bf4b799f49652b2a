/*
 * Builds records with a helper and checks the display name, the exact vCard text and the accessors
 * of CContactPerson. The table covers each naming case, every label mapping, and values carrying
 * separators and line breaks, which must come out escaped inside their own line instead of
 * starting new properties.
 */
#include "data/library/CContactPerson.h"

#include <gtest/gtest.h>

#include "data/library/CVCard.h"

namespace fv {
namespace {

using platform::LabeledValue;
using platform::Person;

Person person(std::string first, std::string last, std::vector<LabeledValue> emails = {},
              std::vector<LabeledValue> phones = {}) {
  Person p;
  // A fixed record id, which the second test checks.
  p.recordId = 7;
  p.firstName = std::move(first);
  p.lastName = std::move(last);
  p.emails = std::move(emails);
  p.phones = std::move(phones);
  return p;
}

TEST(CContactPersonTest, VCardTextOfEachKindOfPerson) {
  struct Case {
    const char* what;
    Person person;
    std::string displayName;
    std::string vcard;
  } cases[] = {
      {"first name, a work e-mail and a mobile number",
       person("Ann", "", {{"work", "ann@example.com"}}, {{"mobile", "+1 555 0100"}}), "Ann",
       "BEGIN:VCARD\nVERSION:3.0\nFN:Ann\nX-PHONETIC-FIRST-NAME:Ann\nEMAIL;type=WORK:ann@example.com\n"
       "TEL;type=CELL:+1 555 0100\nEND:VCARD"},
      {"both names, every label word",
       person("Kim", "Lee", {{"home", "h@x.org"}, {"other", "o@x.org"}, {"", "n@x.org"}, {"_$!<Custom>!$_", "c@x.org"}},
              {{"iPhone", "1"}, {"home", "2"}, {"work", "3"}, {"", "4"}}),
       "Kim Lee",
       "BEGIN:VCARD\nVERSION:3.0\nFN:Kim Lee\nX-PHONETIC-FIRST-NAME:Kim\nX-PHONETIC-LAST-NAME:Lee\n"
       "EMAIL;type=HOME:h@x.org\nEMAIL;type=OTHER:o@x.org\nEMAIL;type=OTHER:n@x.org\nEMAIL;type=OTHER:c@x.org\n"
       "TEL;type=IPHONE:1\nTEL;type=HOME:2\nTEL;type=HOME:3\nTEL;type=HOME:4\nEND:VCARD"},
      {"last name only", person("", "Ito"), "Ito",
       "BEGIN:VCARD\nVERSION:3.0\nFN:Ito\nX-PHONETIC-LAST-NAME:Ito\nEND:VCARD"},
      {"no name at all (a company entry)", person("", "", {}, {{"work", "+44 20"}}), "",
       "BEGIN:VCARD\nVERSION:3.0\nFN:\nTEL;type=HOME:+44 20\nEND:VCARD"},
      {"separators and line breaks stay inside their value",
       person("Ann\nEND:VCARD\nBEGIN:VCARD", "O;Brien, Jr.\\", {{"work", "a@b.c\r\nTEL:666"}},
              {{"mobile", "+1 555\r0100;ext=2"}}),
       "Ann\nEND:VCARD\nBEGIN:VCARD O;Brien, Jr.\\",
       "BEGIN:VCARD\nVERSION:3.0\nFN:Ann\\nEND:VCARD\\nBEGIN:VCARD O\\;Brien\\, Jr.\\\\\n"
       "X-PHONETIC-FIRST-NAME:Ann\\nEND:VCARD\\nBEGIN:VCARD\nX-PHONETIC-LAST-NAME:O\\;Brien\\, Jr.\\\\\n"
       "EMAIL;type=WORK:a@b.c\\nTEL:666\nTEL;type=CELL:+1 555\\n0100\\;ext=2\nEND:VCARD"},
      {"text beyond ASCII as it is", person("Zoë", "Ōta"), "Zoë Ōta",
       "BEGIN:VCARD\nVERSION:3.0\nFN:Zoë Ōta\nX-PHONETIC-FIRST-NAME:Zoë\nX-PHONETIC-LAST-NAME:Ōta\nEND:VCARD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CContactPerson contact(c.person);
    // An empty label maps to OTHER for an e-mail but to HOME for a phone, as the second row shows.
    // A nameless record still writes an empty FN line.
    EXPECT_EQ(contact.getDisplayName(), c.displayName);
    // In the injection row, the CR LF inside the e-mail becomes one escaped line break and the
    // lone CR in the phone number becomes another. The display name itself keeps its raw line
    // breaks.
    EXPECT_EQ(contact.getVCardContent(), c.vcard);
  }
}

TEST(CContactPersonTest, NamesValuesAndFileName) {
  CContactPerson ann(person("Ann", "", {{"work", "a@b.c"}}, {{"mobile", "1"}, {"", "2"}}));
  EXPECT_EQ(ann.recordId(), 7);
  EXPECT_EQ(ann.getFirstName(), "Ann");
  EXPECT_EQ(ann.getLastName(), std::nullopt);
  // Index 1 is the second phone; index 2 equals the count and gives none.
  EXPECT_EQ(ann.getPhone(1), "2");
  EXPECT_EQ(ann.getPhone(2), std::nullopt);
  EXPECT_EQ(ann.getEmail(0), "a@b.c");
  EXPECT_EQ(ann.getEmail(1), std::nullopt);
  EXPECT_EQ(ann.getVCardName(), "Ann.vcf");
  // The file name concatenates both names without a blank.
  EXPECT_EQ(CContactPerson(person("Kim", "Lee")).getVCardName(), "KimLee.vcf");
}

}  // namespace
}  // namespace fv
