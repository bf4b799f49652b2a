/*
 * Reads and writes the people of a sandbox's contacts file. open() checks the process-wide access
 * flag, reads the file with a size cap, decodes JSON with a depth cap, then hands the tree to
 * peopleOf(), which checks every member and throws Malformed at the first fault with a path such
 * as "people[2].emails[0].value". open() turns that into one corrupt-file error for the whole
 * file. save() builds the same JSON shape, creates the directory and replaces the file atomically.
 */
#include "platform/media/AddressBook.h"

#include <atomic>
#include <limits>
#include <set>

#include "platform/core/Data.h"
#include "platform/core/Json.h"
#include "platform/core/Try.h"
#include "platform/media/MediaError.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"

namespace platform {

namespace {

// Process-wide and atomic, so setAccessGranted() on any thread takes effect at the next open();
// true until someone sets it false.
std::atomic<bool> gContactsAccessGranted{true};

// An address book of tens of thousands of people stays far below this.
constexpr std::size_t kMaxFileSize = 16u << 20;
// A file of the expected shape nests five levels deep (root object, people array, person, emails
// or phones array, entry), so this leaves room while refusing deeply nested input.
constexpr std::size_t kMaxJsonDepth = 8;

// What is wrong with the file, and where; stays inside this file.
struct Malformed {
  // Never leaves the file: open() catches it and turns `what` into the error's description.
  std::string what;
};

// Callers treat a null result as a member that is absent.
const Value& member(const Dictionary& object, const char* key) { return object.get(key); }

// Absent and JSON null both give the empty string, which Person uses for "none"; any other
// non-text value throws with its path, e.g. "people[0].lastName is not text".
std::string text(const Value& v, const std::string& where) {
  if (v.isNull()) return {};
  if (!v.isString()) throw Malformed{where + " is not text"};
  return v.asString();
}

// Null gives an empty list. Each entry must be an object whose "value" is text; "label" may be
// absent, giving "". The path grows per entry, e.g. "people[0].phones[0].label".
std::vector<LabeledValue> labeledValues(const Value& v, const std::string& where) {
  std::vector<LabeledValue> out;
  if (v.isNull()) return out;
  if (!v.isArray()) throw Malformed{where + " is not an array"};
  for (std::size_t i = 0; i < v.asArray().size(); ++i) {
    const std::string at = where + "[" + std::to_string(i) + "]";
    const Value& entry = v.asArray()[i];
    if (!entry.isDictionary()) throw Malformed{at + " is not an object"};
    const Value& value = member(entry.asDictionary(), "value");
    if (!value.isString()) throw Malformed{at + ".value is missing or not text"};
    out.push_back({text(member(entry.asDictionary(), "label"), at + ".label"), value.asString()});
  }
  return out;
}

// A missing "people" member is an empty book, but a "people" that is present and not an array is
// an error. Record ids must be unique across the whole array.
std::vector<Person> peopleOf(const Value& root) {
  if (!root.isDictionary()) throw Malformed{"the top level is not an object"};
  const Value& list = member(root.asDictionary(), "people");
  std::vector<Person> people;
  if (list.isNull()) return people;
  if (!list.isArray()) throw Malformed{"people is not an array"};
  std::set<std::int32_t> ids;
  for (std::size_t i = 0; i < list.asArray().size(); ++i) {
    const std::string at = "people[" + std::to_string(i) + "]";
    const Value& entry = list.asArray()[i];
    if (!entry.isDictionary()) throw Malformed{at + " is not an object"};
    const Dictionary& p = entry.asDictionary();
    const Value& id = member(p, "recordId");
    // The range check comes before the cast so that no id is silently changed: 4294967296 is 2^32
    // and would become 0 as an int32_t.
    if (!id.isInt() || id.asInt() < std::numeric_limits<std::int32_t>::min() ||
        id.asInt() > std::numeric_limits<std::int32_t>::max())
      throw Malformed{at + ".recordId is missing or not a 32-bit integer"};
    Person person;
    person.recordId = static_cast<std::int32_t>(id.asInt());
    // insert() reports false when the id is already in the set; the error names the later entry,
    // e.g. "people[1].recordId 1 is used twice".
    if (!ids.insert(person.recordId).second)
      throw Malformed{at + ".recordId " + std::to_string(person.recordId) + " is used twice"};
    person.firstName = text(member(p, "firstName"), at + ".firstName");
    person.middleName = text(member(p, "middleName"), at + ".middleName");
    person.lastName = text(member(p, "lastName"), at + ".lastName");
    person.emails = labeledValues(member(p, "emails"), at + ".emails");
    person.phones = labeledValues(member(p, "phones"), at + ".phones");
    people.push_back(std::move(person));
  }
  return people;
}

// An empty label is left out rather than written as "", which labeledValues() reads back as ""
// again, so save() then open() gives equal values.
Value toValue(const std::vector<LabeledValue>& values) {
  Array out;
  for (const auto& v : values) {
    Dictionary entry;
    if (!v.label.empty()) entry.set("label", Value(v.label));
    entry.set("value", Value(v.value));
    out.emplace_back(std::move(entry));
  }
  return Value(std::move(out));
}

}  // namespace

// The file sits in an "AddressBook" directory under the sandbox's library directory; save()
// creates that directory from this path.
std::string AddressBook::filePath(const Sandbox& sandbox) {
  return sandbox.libraryDirectory() + "/AddressBook/contacts.json";
}

bool AddressBook::accessGranted() { return gContactsAccessGranted.load(); }
void AddressBook::setAccessGranted(bool granted) { gContactsAccessGranted.store(granted); }

// The access check comes first so that nothing is read when access is denied. A read failure is
// passed on through FERRO_TRY unchanged.
Result<AddressBook> AddressBook::open(const Sandbox& sandbox) {
  if (!accessGranted()) {
    return Error(kAddressBookErrorDomain, kAddressBookNotPermitted,
                 Dictionary{{kLocalizedDescriptionKey, Value("the user denied access to the address book")}});
  }
  const std::string path = filePath(sandbox);
  // No file yet is not an error: it is an empty address book.
  if (!FileManager::fileExists(path)) return AddressBook({});
  auto bytes = FERRO_TRY(FileManager::readContents(path, kMaxFileSize));
  auto root = jsonDecode(textView(bytes), JsonReadOptions(JsonRead::Default, kMaxJsonDepth));
  if (!root) {
    Error e = mediaError(cocoa_error::kFileReadCorruptFile,
                         "address book is not valid JSON: " + root.error().localizedDescription(), path);
    // The decoder's own error is kept as the underlying error beneath the corrupt-file error.
    return std::move(e.setUnderlying(root.error()));
  }
  // peopleOf() either returns every person or throws, so a half-read book is never returned.
  try {
    return AddressBook(peopleOf(*root));
  } catch (const Malformed& m) {
    return mediaError(cocoa_error::kFileReadCorruptFile, "address book: " + m.what, path);
  }
}

Status AddressBook::save(const std::vector<Person>& people, const Sandbox& sandbox) {
  Array list;
  for (const auto& p : people) {
    // Every member is written, empty names included; toValue() drops only empty labels.
    list.push_back(Value::dictionary({{"recordId", Value(p.recordId)},
                                      {"firstName", Value(p.firstName)},
                                      {"middleName", Value(p.middleName)},
                                      {"lastName", Value(p.lastName)},
                                      {"emails", toValue(p.emails)},
                                      {"phones", toValue(p.phones)}}));
  }
  auto json = FERRO_TRY(jsonEncode(Value::dictionary({{"people", Value(std::move(list))}}), JsonWrite::Pretty));
  const std::string path = filePath(sandbox);
  // The directory is everything before the last '/', created with its parents because a fresh
  // sandbox may not have it.
  FERRO_TRY(FileManager::createDirectory(path.substr(0, path.rfind('/')), Intermediates::Create, 0700));
  return FileManager::writeAtomically(path, byteView(json), 0600, ModeFromUmask::Apply);
}

// A linear scan; open() refuses duplicate ids, so the first match is the only one.
const Person* AddressBook::personWithRecordId(std::int32_t recordId) const {
  for (const auto& p : people_)
    if (p.recordId == recordId) return &p;
  return nullptr;
}

}  // namespace platform
