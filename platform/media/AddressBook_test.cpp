/*
 * Tests AddressBook against files in the fixture's sandbox: reading people in file order with
 * their labelled values, a save() then open() round trip, an empty book when there is no file, one
 * corrupt-file error for each kind of malformed file, and refusal when access is denied.
 */
#include "platform/media/AddressBook.h"

#include <gtest/gtest.h>

#include "platform/media/MediaFixtures.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"

namespace platform {
namespace {

using namespace media_fixtures;

class AddressBookTest : public MediaTest {
 protected:
  // Writes raw JSON to the exact path open() reads, creating its directory first, so tests can
  // feed files that save() would never produce.
  void writeContacts(const std::string& json) {
    const std::string file = AddressBook::filePath(box_.sandbox());
    ASSERT_TRUE(FileManager::createDirectory(file.substr(0, file.rfind('/')), Intermediates::Create));
    writeFile(file, json);
  }
};

// Covers members left out (empty names and lists), a label left out (read as ""), a negative id,
// and lookup by id, including an id that no person has (8 gives nullptr).
TEST_F(AddressBookTest, ReadsPeopleInOrderWithLabelledValues) {
  writeContacts(R"({"people": [
    {"recordId": 7, "firstName": "Ann", "emails": [{"label": "work", "value": "ann@example.com"}],
     "phones": [{"label": "mobile", "value": "+1 (555) 010-0"}, {"value": "5550101"}]},
    {"recordId": -2, "firstName": "", "middleName": "Q", "lastName": "Lee"},
    {"recordId": 9}
  ]})");
  auto book = AddressBook::open(box_.sandbox());
  ASSERT_TRUE(book);
  ASSERT_EQ(book->people().size(), 3u);
  const Person& ann = book->people()[0];
  EXPECT_EQ(ann.recordId, 7);
  EXPECT_EQ(ann.firstName, "Ann");
  EXPECT_EQ(ann.lastName, "");
  EXPECT_EQ(ann.emails, (std::vector<LabeledValue>{{contact_label::kWork, "ann@example.com"}}));
  EXPECT_EQ(ann.phones, (std::vector<LabeledValue>{{contact_label::kMobile, "+1 (555) 010-0"}, {"", "5550101"}}));
  EXPECT_EQ(book->people()[1].middleName, "Q");
  EXPECT_TRUE(book->people()[2].emails.empty());

  EXPECT_EQ(book->personWithRecordId(-2)->lastName, "Lee");
  EXPECT_EQ(book->personWithRecordId(8), nullptr);
}

// The second person has every text member and list empty, so the round trip also checks that empty
// labels and names read back as empty.
TEST_F(AddressBookTest, WhatIsSavedReadsBackAndNoFileIsAnEmptyBook) {
  auto empty = AddressBook::open(box_.sandbox());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->people().empty());

  const std::vector<Person> people = {
      {1, "Ann", "", "Smith", {{contact_label::kHome, "a@b.c"}, {"", "x@y.z"}}, {{contact_label::kIPhone, "123"}}},
      {2, "", "", "", {}, {}},
  };
  ASSERT_TRUE(AddressBook::save(people, box_.sandbox()));
  EXPECT_EQ(AddressBook::open(box_.sandbox())->people(), people);
  // The current sandbox is the default.
  EXPECT_EQ(AddressBook::open()->people(), people);
}

// Each case must fail as a whole with the corrupt-file code, and `where` must appear in the
// description. For recordId the refused values are missing, text, a fraction and 4294967296, one
// above the 32-bit range.
TEST_F(AddressBookTest, AMalformedFileIsReportedWhole) {
  struct Case {
    const char* json;
    const char* where;  // part of the description
  } cases[] = {
      {"{\"people\": [", "not valid JSON"},
      {"[]", "top level"},
      {R"({"people": {}})", "people is not an array"},
      {R"({"people": [3]})", "people[0] is not an object"},
      {R"({"people": [{"firstName": "Ann"}]})", "people[0].recordId"},
      {R"({"people": [{"recordId": "7"}]})", "people[0].recordId"},
      {R"({"people": [{"recordId": 1.5}]})", "people[0].recordId"},
      {R"({"people": [{"recordId": 4294967296}]})", "people[0].recordId"},
      {R"({"people": [{"recordId": 1}, {"recordId": 1}]})", "people[1].recordId 1 is used twice"},
      {R"({"people": [{"recordId": 1, "lastName": 5}]})", "people[0].lastName is not text"},
      {R"({"people": [{"recordId": 1, "emails": [{"label": "home"}]}]})", "people[0].emails[0].value"},
      {R"({"people": [{"recordId": 1, "phones": [{"label": 1, "value": "1"}]}]})", "people[0].phones[0].label"},
      {R"({"people": [{"recordId": 1, "phones": "555"}]})", "people[0].phones is not an array"},
  };
  // Every case overwrites the same file, so each open() sees only its own case.
  for (const auto& c : cases) {
    writeContacts(c.json);
    auto book = AddressBook::open(box_.sandbox());
    ASSERT_FALSE(book) << c.json;
    const Error& e = book.error();
    EXPECT_EQ(e.domain(), kCocoaErrorDomain) << c.json;
    EXPECT_EQ(e.code(), cocoa_error::kFileReadCorruptFile) << c.json;
    EXPECT_NE(e.localizedDescription().find(c.where), std::string::npos) << e.localizedDescription();
  }
}

TEST_F(AddressBookTest, DeniedAccessReadsNothing) {
  ASSERT_TRUE(AddressBook::save({{1, "Ann", "", "", {}, {}}}, box_.sandbox()));
  // The flag is process-wide; it is restored right after open() and before any ASSERT, which would
  // return early and leave access denied for later tests.
  AddressBook::setAccessGranted(false);
  auto book = AddressBook::open(box_.sandbox());
  AddressBook::setAccessGranted(true);
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error().domain(), kAddressBookErrorDomain);
  EXPECT_EQ(book.error().code(), kAddressBookNotPermitted);
  // With access granted again, the same file opens.
  EXPECT_TRUE(AddressBook::open(box_.sandbox()));
}

}  // namespace
}  // namespace platform
