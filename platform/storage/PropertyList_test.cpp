/*
 * Exercises the property list reader and writer from both directions. Values built in code are
 * serialized to the binary and XML forms and parsed back. Hand-assembled, truncated or damaged
 * inputs must be refused with the corrupt-read code. `same` compares results strictly, and
 * `everyKind` builds one value that reaches every supported type and size boundary. `smallBinary`
 * and `sharedArrays` assemble binary lists byte by byte so single bytes can be patched. The file
 * test works inside a temporary sandbox, so nothing touches the real home.
 */
#include "platform/storage/PropertyList.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"

namespace platform {
namespace {

// Value's own equality lets 1 equal 1.0 and ignores key order; a property
// list must keep both, so the comparison here is strict.
::testing::AssertionResult same(const Value& a, const Value& b, const std::string& at = "top") {
  // Type is checked first, so an integer 1 against a real 1.0 fails here before the value
  // comparison at the end could call them equal.
  if (a.type() != b.type()) {
    return ::testing::AssertionFailure() << at << ": " << typeName(a.type()) << " vs " << typeName(b.type());
  }
  if (a.isArray()) {
    if (a.count() != b.count()) return ::testing::AssertionFailure() << at << ": array sizes differ";
    for (std::size_t i = 0; i < a.count(); ++i) {
      // Each recursion extends `at` with the index, so a failure reports a path such as
      // top.ints[3].
      auto r = same(a[i], b[i], at + "[" + std::to_string(i) + "]");
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.isDictionary()) {
    // Comparing the key vectors checks both the set of keys and their order; once they match,
    // `b[key]` below always finds an entry.
    if (a.asDictionary().keys() != b.asDictionary().keys()) {
      return ::testing::AssertionFailure() << at << ": keys or their order differ";
    }
    for (const auto& [key, item] : a.asDictionary()) {
      auto r = same(item, b[key], at + "." + key);
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  // Only scalar leaves reach this point: strings, numbers, booleans, data and dates.
  if (a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << at << ": " << a.description() << " vs " << b.description();
}

// `fractionalDates` adds half a second to the first date; callers pass false for the XML form,
// which keeps whole seconds only.
Value everyKind(bool fractionalDates) {
  Array many;
  for (int i = 0; i < 300; ++i) many.push_back(i * 1000);  // more objects than one-byte references reach
  Bytes bytes300(300);
  for (std::size_t i = 0; i < bytes300.size(); ++i) bytes300[i] = static_cast<std::uint8_t>(i);
  // The integers sit on each side of the one-, two-, four- and eight-byte boundaries (255/256,
  // 65535/65536, 2^32), plus the int64 extremes and a negative. The strings include an empty one,
  // one longer than fifteen characters, multi-byte UTF-8, XML-special characters and control
  // characters. The data includes an empty block and a 300-byte block.
  return Value::dictionary({
      {"zeta", "keys keep their order"},
      {"alpha", true},
      {"no", false},
      {"ints", Value::array({0, 255, 256, 65535, 65536, 4294967296LL, INT64_MAX, -1, INT64_MIN})},
      {"reals", Value::array({1.5, -0.25, 1e300, 2.0, 0.1})},
      {"strings", Value::array({"", "plain", "a string longer than fifteen", "h\xc3\xa9llo \xe2\x9c\x93",
                                "\xf0\x9f\x98\x80 surrogates", "<tag> & \"quotes\"", "tab\tcr\r\nand\x01control"})},
      {"data", Value::array({Bytes{}, Bytes{0, 1, 2, 0xff}, bytes300})},
      {"dates", Value::array({Date::fromSeconds(fractionalDates ? 1300000000.5 : 1300000000),
                              Date::fromSeconds(-1000000000), Date::fromSeconds(978307200)})},
      {"nested", Value::dictionary({{"empty array", Value::array()},
                                    {"empty dict", Value::dictionary()},
                                    {"deeper", Value::array({Value::dictionary({{"k", "v"}})})}})},
      {"many", Value(many)},
      {"\xc3\xbcnicode key", 1},
  });
}

TEST(PropertyList, RoundTripsEveryKind) {
  for (auto format : {PropertyListFormat::Binary, PropertyListFormat::Xml}) {
    SCOPED_TRACE(static_cast<int>(format));
    // The XML form keeps whole seconds of a date only.
    const Value original = everyKind(format == PropertyListFormat::Binary);
    // `parse` takes no format argument, so it must recognise the form from the bytes and report
    // the same format through `detected`.
    auto bytes = PropertyList::serialize(original, format);
    ASSERT_TRUE(bytes) << bytes.error().description();
    PropertyListFormat detected{};
    auto back = PropertyList::parse(*bytes, &detected);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(detected, format);
    EXPECT_TRUE(same(original, *back));
  }
}

TEST(PropertyList, RefusesWhatIsNotAPropertyList) {
  // A bare Object subclass has no property list form.
  struct Obj : Object {};
  // Each case is invalid somewhere: a null at the top, a null nested in an array, an arbitrary
  // object inside a dictionary, and a string whose bytes are not valid UTF-8. The check and the
  // writer must both reject each case, the writer with the write-invalid code.
  const Value cases[] = {
      Value(),
      Value::array({1, Value()}),
      Value::dictionary({{"o", Value(std::make_shared<Obj>())}}),
      Value("bad \xff utf-8"),
  };
  for (const auto& v : cases) {
    EXPECT_FALSE(PropertyList::isPropertyList(v));
    auto bytes = PropertyList::serialize(v, PropertyListFormat::Binary);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().code(), cocoa_error::kPropertyListWriteInvalid);
  }
}

// {"a": 1} written by hand: three objects, one-byte offsets and references.
Bytes smallBinary() {
  // Layout: eight header bytes, then the three objects, then the offset table giving each object's
  // start (8, 11, 13) in one byte each, then the 32-byte trailer.
  Bytes b = {'b', 'p', 'l', 'i', 's', 't', '0', '0',
             0xD1, 0x01, 0x02,  // 8: dictionary of one entry: key object 1, value object 2
             0x51, 'a',         // 11: "a"
             0x10, 0x01,        // 13: 1
             0x08, 0x0B, 0x0D};  // 15: offset table
  // The trailer is zero except for the fields set below; its multi-byte fields are big-endian, so
  // a small value lives in a field's last byte.
  Bytes trailer(32, 0);
  trailer[6] = 1;   // offset size
  trailer[7] = 1;   // reference size
  trailer[15] = 3;  // object count
  // Object 0, the dictionary at offset 8, is the top.
  trailer[23] = 0;  // top object
  trailer[31] = 15;  // offset table offset
  b.insert(b.end(), trailer.begin(), trailer.end());
  return b;
}

TEST(PropertyList, ReadsAHandWrittenBinaryList) {
  auto v = PropertyList::parse(smallBinary());
  ASSERT_TRUE(v);
  EXPECT_TRUE(same(*v, Value::dictionary({{"a", 1}})));

  // UTF-16 text as other writers store it: "é😀" as 0x63 with three units.
  Bytes b = smallBinary();
  // These seven bytes replace the two bytes of the "a" string at offset 11, so everything from
  // offset 13 on shifts by five.
  Bytes utf16 = {0x63, 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00};
  b.erase(b.begin() + 11, b.begin() + 13);
  b.insert(b.begin() + 11, utf16.begin(), utf16.end());
  // Objects after it and the table move by five bytes.
  b[b.size() - 32 - 1] = 0x12;
  b[b.size() - 32 - 3 + 1] = 0x0B;
  b[b.size() - 32 - 3] = 0x08;
  b[b.size() - 1] = 20;
  v = PropertyList::parse(b);
  ASSERT_TRUE(v);
  // The UTF-16 key comes back as UTF-8.
  EXPECT_EQ(v->asDictionary().keys(), std::vector<std::string>{"\xc3\xa9\xf0\x9f\x98\x80"});
}

TEST(PropertyList, RefusesMalformedBinaryLists) {
  // Trailer fields are patched relative to `t`; header, object and table bytes are patched by
  // their absolute offsets in smallBinary.
  const std::size_t t = smallBinary().size() - 32;  // trailer start
  struct Patch {
    const char* name;
    std::vector<std::pair<std::size_t, std::uint8_t>> bytes;
  } cases[] = {
      {"offset into the header", {{15, 0x02}}},
      {"offset into the table", {{16, 0x10}}},
      {"reference past the last object", {{10, 0x07}}},
      {"dictionary refers to itself", {{10, 0x00}}},
      {"key is not a string", {{9, 0x02}}},
      {"count runs past the objects", {{8, 0xD5}}},
      {"extended count runs past the objects", {{8, 0xDF}, {9, 0x13}}},
      {"string runs past the objects", {{11, 0x5E}}},
      {"unknown marker", {{13, 0x70}}},
      {"zero reference size", {{t + 7, 0}}},
      {"nine-byte offsets", {{t + 6, 9}}},
      {"more objects than the table holds", {{t + 15, 200}}},
      {"top object out of range", {{t + 23, 3}}},
      {"table past the end", {{t + 31, 0xF0}}},
      {"table at the header", {{t + 31, 0}}},
      {"other version", {{7, '1'}}},
  };
  // Every case patches a fresh copy of the valid list, so each breaks only the bytes it names.
  for (const auto& c : cases) {
    Bytes b = smallBinary();
    for (auto [at, value] : c.bytes) b[at] = value;
    auto v = PropertyList::parse(b);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().code(), cocoa_error::kPropertyListReadCorrupt) << c.name;
  }

  // Every truncation, including those that cut the trailer.
  const Bytes whole = *PropertyList::serialize(everyKind(true), PropertyListFormat::Binary);
  // Every prefix shorter than the whole, from the empty span up to one byte short, must be
  // refused.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(PropertyList::parse(std::span(whole.data(), n))) << n;
  }
}

// A binary list of `levels` arrays, each holding the next one `width` times
// (shared, not copied), the last holding a string.
Bytes sharedArrays(int levels, int width) {
  Bytes b = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint64_t> offsets;
  for (int i = 0; i < levels; ++i) {
    offsets.push_back(b.size());
    // The array marker carries its count in the low four bits, so `width` must stay below 16. Each
    // element is a one-byte reference to object i + 1, which is the next level or, after the last
    // level, the string.
    b.push_back(static_cast<std::uint8_t>(0xA0 | width));
    for (int k = 0; k < width; ++k) b.push_back(static_cast<std::uint8_t>(i + 1));
  }
  offsets.push_back(b.size());
  // The length 200 does not fit the marker's low bits, so it follows as a one-byte integer, with
  // the same 0x10 marker that holds the value 1 in smallBinary.
  b.push_back(0x5F);
  b.push_back(0x10);
  b.push_back(200);
  b.insert(b.end(), 200, 'x');
  std::uint64_t table = b.size();
  // Each offset is written as two big-endian bytes, matching the offset size 2 set in the trailer.
  for (auto o : offsets) {
    b.push_back(static_cast<std::uint8_t>(o >> 8));
    b.push_back(static_cast<std::uint8_t>(o));
  }
  Bytes trailer(32, 0);
  trailer[6] = 2;
  trailer[7] = 1;
  // The object count is levels + 1 and must fit in one byte, as must every one-byte reference,
  // which keeps levels below 255.
  trailer[15] = static_cast<std::uint8_t>(offsets.size());
  trailer[30] = static_cast<std::uint8_t>(table >> 8);
  trailer[31] = static_cast<std::uint8_t>(table);
  b.insert(b.end(), trailer.begin(), trailer.end());
  return b;
}

TEST(PropertyList, SharedObjectsAreReadOnceButMayNotExplode) {
  auto modest = PropertyList::parse(sharedArrays(3, 2));
  ASSERT_TRUE(modest);
  // Level 0, [1] level 1, [0] level 2, [1] the string: each element of a level is the same object,
  // so any index path of this depth reaches it.
  EXPECT_EQ(modest->asArray()[1][0][1].asString(), std::string(200, 'x'));

  // 2^40 copies of the string if expanded: refused, quickly.
  auto exploding = PropertyList::parse(sharedArrays(40, 2));
  // The parser must report the list as corrupt rather than build the expanded tree.
  ASSERT_FALSE(exploding);
  EXPECT_EQ(exploding.error().code(), cocoa_error::kPropertyListReadCorrupt);
}

TEST(PropertyList, RefusesNestingBeyondTheLimit) {
  Value deep = Value::array();
  // The loop wraps the array kMaxDepth + 5 times, five levels past the limit.
  for (int i = 0; i < PropertyList::kMaxDepth + 5; ++i) deep = Value::array({deep});
  EXPECT_FALSE(PropertyList::serialize(deep, PropertyListFormat::Binary));

  std::string xml;
  // There are two thousand opening tags and no closing ones; the reader must answer with the
  // corrupt code either way.
  for (int i = 0; i < 2000; ++i) xml += "<array>";
  auto nested = PropertyList::parse(Bytes(xml.begin(), xml.end()));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().code(), cocoa_error::kPropertyListReadCorrupt);
}

TEST(PropertyList, SurvivesRandomDamage) {
  const Bytes whole = *PropertyList::serialize(everyKind(true), PropertyListFormat::Binary);
  // A fixed seed damages the same bytes on every run, so a failure can be reproduced.
  std::mt19937 random(1234);
  for (int round = 0; round < 3000; ++round) {
    Bytes b = whole;
    // Four random bytes are overwritten per round, and the same position may be hit twice.
    for (int k = 0; k < 4; ++k) b[random() % b.size()] = static_cast<std::uint8_t>(random());
    (void)PropertyList::parse(b);  // must answer, whatever it answers
  }
}

TEST(PropertyList, ReadsXmlAsOtherWritersProduceIt) {
  // The input mixes a declaration, a doctype and a comment with entity and character references,
  // CDATA and an empty string element. It also holds padded and hexadecimal integers, an exponent,
  // -infinity, a date, and base64 split across indented lines.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist SYSTEM "plist.dtd">
<!-- a comment -->
<plist version="1.0">
<dict>
  <key>text</key><string>a &lt;b&gt; &amp; &#233;&#x1F600; <![CDATA[<raw>]]></string>
  <key>empty</key><string/>
  <key>int</key><integer> -42 </integer>
  <key>hex</key><integer>0x1F</integer>
  <key>real</key><real>2.5e3</real>
  <key>inf</key><real>-infinity</real>
  <key>yes</key><true/>
  <key>date</key><date>2011-01-01T00:00:00Z</date>
  <key>data</key><data>
    AAEC
    /w==
  </data>
  <key>list</key><array><integer>1</integer><array/></array>
</dict>
</plist>
)";
  auto v = PropertyList::parse(Bytes(xml.begin(), xml.end()));
  ASSERT_TRUE(v) << v.error().description();
  // The base64 AAEC and /w== decode to 0, 1, 2 and 0xff; the line breaks and indentation inside
  // the data element are skipped.
  EXPECT_TRUE(same(*v, Value::dictionary({
                           {"text", "a <b> & \xc3\xa9\xf0\x9f\x98\x80 <raw>"},
                           {"empty", ""},
                           {"int", -42},
                           {"hex", 31},
                           {"real", 2500.0},
                           {"inf", -HUGE_VAL},
                           {"yes", true},
                           {"date", Date::fromSeconds(1293840000)},
                           {"data", Bytes{0, 1, 2, 0xff}},
                           {"list", Value::array({1, Value::array()})},
                       })));
}

TEST(PropertyList, RefusesMalformedXml) {
  // Each case is wrong in one way: empty or non-XML input, a key without a value, a value where a
  // key belongs, or an unclosed array. Others hold malformed or overflowing integers, a
  // non-numeric real, month 13, bad base64, unknown or NUL references, an unknown element, a
  // cut-off string, content after the plist, or a doctype-declared entity.
  const char* cases[] = {
      "",
      "not a plist",
      "<plist><dict><key>a</key></dict></plist>",
      "<plist><dict><string>a</string><string>b</string></dict></plist>",
      "<plist><array><integer>1</integer></plist>",
      "<plist><integer>12x</integer></plist>",
      "<plist><integer>99999999999999999999</integer></plist>",
      "<plist><real>one</real></plist>",
      "<plist><date>2011-13-01T00:00:00Z</date></plist>",
      "<plist><data>@@@@</data></plist>",
      "<plist><string>&unknown;</string></plist>",
      "<plist><string>&#0;</string></plist>",
      "<plist><thing/></plist>",
      "<plist><string>unterminated",
      "<plist><true/></plist><extra/>",
      "<!DOCTYPE plist [<!ENTITY x \"y\">]><plist><string>&x;</string></plist>",
  };
  for (const char* xml : cases) {
    std::string s = xml;
    auto v = PropertyList::parse(Bytes(s.begin(), s.end()));
    ASSERT_FALSE(v) << xml;
    EXPECT_EQ(v.error().code(), cocoa_error::kPropertyListReadCorrupt) << xml;
  }
}

TEST(PropertyList, FilesAreWrittenAtomicallyAndReadInEitherForm) {
  // The temporary sandbox keeps the written files out of the real home and removes them when the
  // test ends.
  ScopedTemporarySandbox box;
  const std::string dir = box.sandbox().documentsDirectory();
  const Value list = Value::dictionary({{"ids", Value::array({"a", "b"})}});
  for (auto format : {PropertyListFormat::Binary, PropertyListFormat::Xml}) {
    // Both formats go to the same path in turn, so the second write replaces the first, and
    // readFile must detect the form from the contents.
    ASSERT_TRUE(PropertyList::writeFile(dir + "/list", list, format));
    PropertyListFormat detected{};
    auto back = PropertyList::readFile(dir + "/list", &detected);
    ASSERT_TRUE(back);
    EXPECT_EQ(detected, format);
    EXPECT_TRUE(same(list, *back));
  }
  // After this refused write, the XML file from the last loop pass must still read back.
  auto written = PropertyList::writeFile(dir + "/list", Value(), PropertyListFormat::Binary);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), cocoa_error::kPropertyListWriteInvalid);
  EXPECT_TRUE(PropertyList::readFile(dir + "/list"));  // the earlier file is intact
  // A missing file maps to kFileReadNoSuchFile, not to a corrupt-read error.
  auto missing = PropertyList::readFile(dir + "/never written");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), cocoa_error::kFileReadNoSuchFile);
}

}  // namespace
}  // namespace platform
