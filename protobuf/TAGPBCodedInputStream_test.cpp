/*
 * Tests for the coded input stream, mostly table-driven. Each case makes a stream over bytes
 * written as hex, runs one reader and compares its result, rendered as text, with the expected
 * string. Error cases compare the text raisedBy gives, an exception name and reason such as
 * "NSParseErrorException: Invalid tag 14", with "nothing" expected where no exception should be
 * raised. The look-ahead tests check that countRunOfField and readTagIf leave the position alone.
 * Deep inputs come from nested(), which wraps one varint field in messages or groups.
 */
#include "protobuf/TAGPBCodedInputStream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/core/Format.h"
#include "protobuf/TAGPBTestSupport.h"

namespace fv {
namespace {

using pbtest::hexBytes;
using pbtest::hexOf;
using pbtest::parseTestMessage;
using pbtest::raisedBy;
using S = TAGPBCodedInputStream;

// Renders each integer result, and bool as 1 or 0, as text, so that every case can compare one
// string.
template <class T>
std::string str(T value) {
  return std::to_string(value);
}
// %g prints the shortest form, so 1.0f gives "1" and 1.5 gives "1.5", as the expected strings are
// written.
std::string str(float value) { return platform::format("%g", static_cast<double>(value)); }
std::string str(double value) { return platform::format("%g", value); }

// One reader case: the input as hex, a lambda that reads and renders the value, and the expected
// text.
struct ReadCase {
  const char* name;
  const char* hex;
  std::function<std::string(S&)> read;
  const char* expected;
};

// Worked example for the first case: tag 0x28 is 40, and 96 01 decodes as 0x16 | 1 << 7 = 150. The
// ten-byte -1 goes through the slow path, which keeps the low 32 bits of the first five bytes and
// discards the other five. fixed32 "01 02 03 04" is 0x04030201 = 67305985.
TEST(TAGPBCodedInputStream, EachReaderDecodesItsWireFormAndConsumesExactlyIt) {
  const ReadCase cases[] = {
      {"tag then int32", "28 96 01", [](S& s) {
         std::string tag = str(s.readTag());
         return tag + " " + str(s.readInt32());
       }, "40 150"},
      {"int32 written as ten bytes", "ff ff ff ff ff ff ff ff ff 01", [](S& s) { return str(s.readInt32()); }, "-1"},
      {"uint32 keeps the low 32 bits", "ff ff ff ff ff 01", [](S& s) { return str(s.readUInt32()); }, "4294967295"},
      {"enum of five bytes", "ff ff ff ff 0f", [](S& s) { return str(s.readEnum()); }, "-1"},
      {"bool any non-zero", "02", [](S& s) { return str(s.readBool()); }, "1"},
      {"bool zero", "00", [](S& s) { return str(s.readBool()); }, "0"},
      {"sint32 -1", "01", [](S& s) { return str(s.readSInt32()); }, "-1"},
      {"sint32 minimum", "ff ff ff ff 0f", [](S& s) { return str(s.readSInt32()); }, "-2147483648"},
      {"int64 -1", "ff ff ff ff ff ff ff ff ff 01", [](S& s) { return str(s.readInt64()); }, "-1"},
      {"uint64 maximum", "ff ff ff ff ff ff ff ff ff 01", [](S& s) { return str(s.readUInt64()); },
       "18446744073709551615"},
      {"sint64 -2", "03", [](S& s) { return str(s.readSInt64()); }, "-2"},
      {"fixed32 little-endian", "01 02 03 04", [](S& s) { return str(s.readFixed32()); }, "67305985"},
      {"sfixed32", "ff ff ff ff", [](S& s) { return str(s.readSFixed32()); }, "-1"},
      {"float", "00 00 80 3f", [](S& s) { return str(s.readFloat()); }, "1"},
      {"fixed64", "01 00 00 00 00 00 00 80", [](S& s) { return str(s.readFixed64()); }, "9223372036854775809"},
      {"sfixed64", "fe ff ff ff ff ff ff ff", [](S& s) { return str(s.readSFixed64()); }, "-2"},
      {"double", "00 00 00 00 00 00 f8 3f", [](S& s) { return str(s.readDouble()); }, "1.5"},
      {"string", "03 61 62 63", [](S& s) { return s.readString()->string(); }, "abc"},
      {"string drops the byte-order mark", "05 ef bb bf 68 69", [](S& s) { return s.readString()->string(); }, "hi"},
      {"string of invalid UTF-8 is empty", "02 c0 80",
       [](S& s) {
         // A utf8Length of 0 shows that the invalid bytes decoded to empty text, and not just to a
         // string that prints as empty.
         auto text = s.readString();
         return "'" + text->string() + "' " + str(text->utf8Length());
       },
       "'' 0"},
      {"empty string is the shared one", "00",
       [](S& s) { return str(s.readString() == TAGPBString::empty()); }, "1"},
      {"data", "03 00 ff 7f", [](S& s) { return hexOf(s.readData()); }, "00 ff 7f"},
      {"empty data", "00", [](S& s) { return str(s.readData().size()); }, "0"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Bytes bytes = hexBytes(c.hex);
    S stream(bytes);
    EXPECT_EQ(c.read(stream), c.expected);
    // Being at the end shows the reader took all of its wire form; a reader that took more would
    // have raised instead.
    EXPECT_TRUE(stream.isAtEnd());
  }
}

// Trace of the first case: after tag 08 come value 01, tag 08, value 96 01, tag 08 and value 03,
// and then 10 is another field, so the count is 3. With a limit of 3 after the first tag, only 01
// 08 02 is visible, so the count stops at 2.
TEST(TAGPBCodedInputStream, CountingARunOfOneFieldLooksAheadWithoutConsumingOrRaising) {
  struct Case {
    const char* name;
    const char* hex;  // starts with the tag that is read first
    std::size_t limit;  // 0: no limit after the tag
    std::size_t expected;
  };
  // Start-group tags reach the switch's default and count nothing ahead, and a count of 0 is
  // reported as 1, like an unreadable first value.
  const Case cases[] = {
      {"varints up to another field", "08 01 08 96 01 08 03 10 04", 0, 3},
      {"length-delimited values", "1a 01 61 1a 00 1a 02 62 63", 0, 3},
      {"fixed-width values", "0d 01 00 00 00 0d 02 00 00 00 09 01 02 03 04 05 06 07 08", 0, 2},
      {"a lone field", "08 01", 0, 1},
      {"stops at the limit", "08 01 08 02 08 03", 3, 2},
      {"another field ends the run", "08 01 1a 05 61", 0, 1},
      {"a truncated value ends the run", "08 01 08 02 08 ff", 0, 2},
      {"a length beyond the data counts nothing more", "1a 01 61 1a 7f 61", 0, 1},
      {"an unreadable first value still counts one", "1a 7f", 0, 1},
      {"group tags are not counted ahead", "0b 0c", 0, 1},
      {"two-byte tags", "a0 04 01 a0 04 02 a0 04 03", 0, 3},
      {"a tag that differs in its second byte ends the run", "a0 04 01 a0 05 02", 0, 1},
      {"a tag cut short by the end ends the run", "a0 04 01 a0", 0, 1},
      {"a value beyond the limit ends the run", "a0 04 01 a0 04 02", 3, 1},
      {"eight-byte values", "09 01 02 03 04 05 06 07 08 09 01 02 03 04 05 06 07 08", 0, 2},
      {"a long varint and a long length", "08 ff ff ff ff 0f 08 01 1a", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Bytes bytes = hexBytes(c.hex);
    S stream(bytes);
    const std::int32_t tag = stream.readTag();
    if (c.limit) stream.pushLimit(c.limit);
    // Without a limit, bytesUntilLimit answers -1, so the same comparison works for both kinds of
    // case.
    const std::int64_t before = c.limit ? stream.bytesUntilLimit() : -1;
    EXPECT_EQ(stream.countRunOfField(tag), c.expected);
    // An unchanged distance to the limit and an unchanged last tag together show that the count
    // consumed nothing.
    EXPECT_EQ(stream.bytesUntilLimit(), before);
    EXPECT_EQ(stream.lastTag(), tag);
  }
}

// Reading the next tag only when it is a given one: the parser's way
// through a run of one repeated field.
TEST(TAGPBCodedInputStream, ReadingATagIfItIsTheOneGivenConsumesNothingElse) {
  // Each readable case puts the value 01 after its tag, so reading one varint afterwards confirms
  // the position moved past the tag exactly.
  struct Case {
    const char* name;
    const char* hex;  // what follows the value just read
    std::int32_t tag;
    std::size_t limit;  // 0: no limit
    bool read;
  };
  // Tag 0xe0 is written as e0 01, with the low seven bits plus the continuation bit and then 0xe0
  // >> 7. So "e0 02" differs in its second byte and is not read.
  const Case cases[] = {
      {"a one-byte tag", "08 01", 0x08, 0, true},
      {"a two-byte tag", "e0 01 01", 0xe0, 0, true},
      {"another tag", "10 01", 0x08, 0, false},
      {"a two-byte tag of another field", "e0 02 01", 0xe0, 0, false},
      {"the end of the data", "", 0x08, 0, false},
      {"a tag beyond the limit", "01 08 01", 0x08, 1, false},
      {"half of a two-byte tag before the end", "e0", 0xe0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Bytes bytes = hexBytes(c.hex);
    S stream(bytes);
    // A limit of one byte that covers the leading 01, then consumed, leaves the following tag just
    // beyond the limit.
    if (c.limit) {
      stream.pushLimit(c.limit);
      stream.readRawVarint32();
    }
    // bytesUntilEnd measures to the nearer of the limit and the data's end, so an equal value
    // after a false answer means nothing was read.
    const auto before = stream.bytesUntilEnd();
    EXPECT_EQ(stream.readTagIf(c.tag), c.read);
    if (c.read) {
      EXPECT_EQ(stream.lastTag(), c.tag);
      EXPECT_EQ(stream.readRawVarint32(), 1u);  // the value after the tag
    } else {
      EXPECT_EQ(stream.bytesUntilEnd(), before);
    }
  }
}

// Empty input reads tag 0 and has no limit; parsing it gives a message with no fields and raises
// nothing.
TEST(TAGPBCodedInputStream, EmptyInputIsAnEmptyMessage) {
  S stream(platform::Bytes{});
  EXPECT_EQ(stream.readTag(), 0);
  EXPECT_TRUE(stream.isAtEnd());
  EXPECT_EQ(stream.bytesUntilLimit(), -1);
  EXPECT_EQ(raisedBy([] { EXPECT_TRUE(parseTestMessage(platform::Bytes{}).fields.empty()); }), "nothing");
}

// With a null reader, the bytes are parsed as a whole test message; the raised text has an empty
// reason for plain truncation.
struct ErrorCase {
  const char* name;
  const char* hex;
  std::function<void(S&)> read;  // null: parse the bytes as a whole message
  const char* raised;
};

TEST(TAGPBCodedInputStream, MalformedInputRaisesNamedExceptions) {
  // Trace for "longer than its parent": the outer length 04 read at position 2 sets limit 6. The
  // inner length 05 read at position 4 asks for 9, which is beyond 6. Tag 0x14 is field 2's
  // end-group (2 << 3 | 4 = 20), which ends field 1's group with the wrong tag. The 2^31 lengths
  // are unsigned and fail only as too long.
  const ErrorCase cases[] = {
      {"varint cut short", "96", [](S& s) { s.readInt32(); }, "NSParseErrorException: "},
      {"fixed32 cut short", "01 02 03", [](S& s) { s.readFixed32(); }, "NSParseErrorException: "},
      {"fixed64 cut short", "01 02 03 04 05 06 07", [](S& s) { s.readDouble(); }, "NSParseErrorException: "},
      {"varint32 of eleven bytes", "ff ff ff ff ff ff ff ff ff ff 01", [](S& s) { s.readInt32(); },
       "NSParseErrorException: Unable to read varint32"},
      {"varint64 of eleven bytes", "ff ff ff ff ff ff ff ff ff ff 01", [](S& s) { s.readInt64(); },
       "NSParseErrorException: Unable to read varint64"},
      {"tag 0 amid data", "08 01 00", nullptr, "NSParseErrorException: Invalid last tag 0"},
      {"wire type 6", "0e", [](S& s) { s.skipMessage(); }, "NSParseErrorException: Invalid tag 14"},
      {"wire type 7", "0f", nullptr, "NSParseErrorException: Invalid tag 15"},
      {"string longer than the data", "05 61 62", [](S& s) { s.readString(); }, "NSParseErrorException: "},
      {"bytes length of 2^31", "80 80 80 80 08 08 01", [](S& s) { s.readData(); }, "NSParseErrorException: "},
      {"bytes length of 2^32 - 1", "ff ff ff ff 0f 08 01", [](S& s) { s.readData(); }, "NSParseErrorException: "},
      {"message longer than the data", "0a 05 08 01", nullptr, "NSParseErrorException: "},
      {"message length of 2^31", "0a 80 80 80 80 08 08 01", nullptr, "NSParseErrorException: "},
      {"message longer than its parent", "0a 04 0a 05 08 01 08 01 08", nullptr,
       "NSInvalidArgumentException: byteLimit > oldLimit: 9 > 6"},
      {"end-group tag inside a message", "0a 01 0c", nullptr, "NSParseErrorException: Last tag: 12 should be 0"},
      {"group closed by another field's end", "0b 14", nullptr, "NSParseErrorException: Last tag: 20 should be 12"},
      {"group never closed", "0b 08 01", nullptr, "NSParseErrorException: Last tag: 0 should be 12"},
      {"skipped group never closed", "0b", [](S& s) { s.skipMessage(); },
       "NSParseErrorException: Last tag: 0 should be 12"},
      {"end-group tag at top level", "0c", nullptr, "NSParseErrorException: Last tag: 12 should be 0"},
      {"packed element across its limit", "1a 01 80 01", nullptr, "NSParseErrorException: "},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Bytes bytes = hexBytes(c.hex);
    S stream(bytes);
    // Either reader path must raise exactly the expected text.
    EXPECT_EQ(raisedBy([&] { c.read ? c.read(stream) : (void)parseTestMessage(bytes); }), c.raised);
  }
}

TEST(TAGPBCodedInputStream, LimitBoundsReadsAndPopsBack) {
  platform::Bytes bytes = hexBytes("08 01 08 02 08 03");
  S stream(bytes);
  EXPECT_EQ(stream.readTag(), 8);
  // After the one-byte tag the position is 1, so a limit of 2 covers just 01 08, and the stream
  // has no enclosing limit to return.
  std::uint64_t old = stream.pushLimit(2);
  EXPECT_EQ(old, S::kNoLimit);
  EXPECT_EQ(stream.bytesUntilLimit(), 2);
  EXPECT_EQ(stream.readInt32(), 1);
  EXPECT_EQ(stream.bytesUntilLimit(), 1);
  EXPECT_EQ(stream.readTag(), 8);
  EXPECT_TRUE(stream.isAtEnd());
  EXPECT_EQ(stream.readTag(), 0);  // the limit reads as the end
  // A read across the limit fails and leaves the stream at the limit.
  EXPECT_EQ(raisedBy([&] { stream.readFixed32(); }), "NSParseErrorException: ");
  EXPECT_EQ(stream.bytesUntilLimit(), 0);
  stream.popLimit(old);
  EXPECT_EQ(stream.bytesUntilLimit(), -1);
  // After the pop, the position is 3 and 02 is read. Then only two bytes remain, so a limit of 3
  // would end at 7, beyond the 6 bytes of data, which is truncated input.
  EXPECT_EQ(stream.readInt32(), 2);
  // A limit beyond the end of the data is truncated input.
  EXPECT_EQ(raisedBy([&] { stream.pushLimit(3); }), "NSParseErrorException: ");
}

// `depth` levels of nesting around one varint field: groups opened by
// `open` and closed by `close`, or length-delimited messages of field 1 when
// `close` is null.
platform::Bytes nested(int depth, const char* open, const char* close) {
  // Built from the inside out, starting with the innermost field 08 01.
  platform::Bytes bytes = hexBytes("08 01");
  if (close == nullptr) {
    for (int i = 0; i < depth; ++i) {
      platform::Bytes outer = hexBytes(open);
      std::size_t length = bytes.size();
      // The length goes in as a varint, low seven bits first with the continuation bit set: a
      // length of 200 gives c8 01.
      for (; length >= 0x80; length >>= 7) outer.push_back(static_cast<std::uint8_t>(length | 0x80));
      outer.push_back(static_cast<std::uint8_t>(length));
      outer.insert(outer.end(), bytes.begin(), bytes.end());
      bytes = std::move(outer);
    }
    return bytes;
  }
  // Groups need no lengths: every open tag, then the field, then every close tag.
  platform::Bytes start = hexBytes(open), end = hexBytes(close), out;
  for (int i = 0; i < depth; ++i) out.insert(out.end(), start.begin(), start.end());
  out.insert(out.end(), bytes.begin(), bytes.end());
  for (int i = 0; i < depth; ++i) out.insert(out.end(), end.begin(), end.end());
  return out;
}

TEST(TAGPBCodedInputStream, NestingBeyondSixtyFourLevelsRaises) {
  struct Case {
    const char* name;
    const char* open;
    const char* close;
  };
  // Field 1000 as a start-group tag is 8003, which is written c3 3e; its end-group tag 8004 is c4
  // 3e. These unknown groups are skipped, but they still count toward the depth.
  const Case kinds[] = {
      {"messages", "0a", nullptr},
      {"groups", "0b", "0c"},
      {"skipped unknown groups", "c3 3e", "c4 3e"},  // field 1000
  };
  const char* tooDeep = "NSParseErrorException: recursionDepth(64) >= 64";
  for (const Case& k : kinds) {
    SCOPED_TRACE(k.name);
    // 64 levels pass, because enterNested raises only when the depth is already 64; the 65th level
    // raises with depth 64.
    EXPECT_EQ(raisedBy([&] { parseTestMessage(nested(64, k.open, k.close)); }), "nothing");
    // 200000 skipped groups must stop at level 65 with the same exception, long before the stack
    // could run out.
    EXPECT_EQ(raisedBy([&] { parseTestMessage(nested(65, k.open, k.close)); }), tooDeep);
  }
  // Hostile depth raises instead of exhausting the stack.
  EXPECT_EQ(raisedBy([&] { parseTestMessage(nested(200000, "c3 3e", "c4 3e")); }), tooDeep);
}

}  // namespace
}  // namespace fv
