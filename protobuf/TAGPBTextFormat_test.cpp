/*
 * Tests the text format: escaping of bytes and strings, the printed form of each number type, and
 * labels, comments, enum notes, nesting and unknown fields for a sample message. It also checks
 * that a repeated element of the wrong kind raises the same exception when printed as when
 * written. Expected texts are compared whole, so any change to spacing or order shows.
 */
#include "protobuf/TAGPBTextFormat.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "protobuf/TAGPBSampleMessages.h"
#include "protobuf/TAGPBTestSupport.h"

namespace fv {
namespace {

using pbtest::hexBytes;
using pbtest::SampleChild;
using pbtest::SampleMessage;

TEST(TAGPBTextFormat, EscapesBytesAndStrings) {
  struct Case {
    const char* hex;
    const char* bytes;   // as bytes
    const char* string;  // the same bytes as a string
  } cases[] = {
      {"41 0a ff", R"("A\n\377")", "\"A\\n\xff\""},
      {"09 0d 22 27 5c", R"("\t\r\"\'\\")", R"("\t\r\"\'\\")"},
      {"00 1f 7f 20 7e", R"("\000\037\177 ~")", "\"\x1f\x7f ~\""},
      {"c3 a9", R"("\303\251")", "\"\xc3\xa9\""},
      {"", R"("")", R"("")"},
  };
  // Each hex vector is escaped both as bytes and as a string, the string form checking that only
  // the six short escapes apply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    platform::Bytes bytes = hexBytes(c.hex);
    EXPECT_EQ(TAGPBEscapeBytes(bytes), c.bytes);
    std::string text(bytes.begin(), bytes.end());
    std::string expected = c.string;
    // The one case starting with 00 needs the NUL put back into the expected string, since its C
    // string literal ends at that byte.
    if (!bytes.empty() && bytes[0] == 0) expected.insert(1, 1, '\0');  // a NUL stays as it is
    EXPECT_EQ(TAGPBEscapeString(text), expected);
  }
}

TEST(TAGPBTextFormat, PrintsEachNumberTypeInItsFormat) {
  using Setup = void (*)(SampleMessage&);
  struct Case {
    Setup setup;
    const char* text;
  } cases[] = {
      {[](SampleMessage& m) { m.setOptionalFloat(0.1f); }, "optional_float: 0.1\n"},
      {[](SampleMessage& m) { m.setOptionalDouble(0.1); }, "optional_double: 0.1\n"},
      {[](SampleMessage& m) { m.setOptionalFloat(1234567.0f); }, "optional_float: 1.23457e+06\n"},
      {[](SampleMessage& m) { m.setOptionalDouble(1.0 / 3); }, "optional_double: 0.333333333333333\n"},
      {[](SampleMessage& m) { m.setOptionalUint64(std::numeric_limits<std::uint64_t>::max()); },
       "optional_uint64: 18446744073709551615\n"},
      {[](SampleMessage& m) { m.setOptionalFixed64(std::numeric_limits<std::uint64_t>::max()); },
       "optional_fixed64: 18446744073709551615\n"},
      {[](SampleMessage& m) { m.setOptionalInt64(std::numeric_limits<std::int64_t>::min()); },
       "optional_int64: -9223372036854775808\n"},
      {[](SampleMessage& m) { m.setOptionalFixed32(4294967295u); }, "optional_fixed32: 4294967295\n"},
      {[](SampleMessage& m) { m.setOptionalSint32(-5); }, "optional_sint32: -5\n"},
      {[](SampleMessage& m) { m.setOptionalBool(false); }, "optional_bool: false\n"},
      {[](SampleMessage& m) { m.setOptionalColour(7); }, "optional_colour: 7\n"},  // no such value: no note
      {[](SampleMessage& m) {
         m.repeatedDoubleArray()->addDouble(1.5);
         // Negative zero prints as -0, its sign kept by the %g form.
         m.repeatedDoubleArray()->addDouble(-0.0);
       },
       "repeated_double: 1.5\nrepeated_double: -0\n"},
      {[](SampleMessage& m) { m.setOptionalBytes(hexBytes("00 41")); }, "optional_bytes: \"\\000A\"\n"},
  };
  // Each setup sets one field on a fresh message, so the whole text is that field's single line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = SampleMessage::message();
    c.setup(*m);
    EXPECT_EQ(TAGPBTextFormatForMessage(*m, ""), c.text);
  }
}

TEST(TAGPBTextFormat, PrintsLabelsCommentsEnumNotesNestingAndUnknownFields) {
  auto m = SampleMessage::message();
  m->setOptionalInt32(1);
  m->optionalMessage()->setId(2);
  m->optionalMessage()->child()->setId(3);
  m->optionalGroup()->setId(4);
  m->setOptionalColour(pbtest::kGreen);
  m->setOptionalLevel(1);
  m->repeatedColourArray()->addInt32(pbtest::kBlue);
  m->setHiddenFlag(true);
  m->setDelete_p(8);
  m->hiddenNumberArray()->addInt32(5);
  m->hiddenNumberArray()->addInt32(6);
  m->mutableUnknownFields().mergeVarintField(100, 7);
  // Fields print in descriptor order: fields without a text-format name fall back to their number
  // with the name as a comment, delete_p is labelled delete, an enum without a generated
  // descriptor gets the marker note, and the unknown field set by hand comes last.
  const std::string text =
      "optional_int32: 1\n"
      "optional_message {\n"
      "  id: 2\n"
      "  child {\n"
      "    id: 3\n"
      "  }\n"
      "}\n"
      "OptionalGroup {\n"
      "  id: 4\n"
      "}\n"
      "optional_colour: 2  # value: SampleMessage_ColourGreen\n"
      "optional_level: 1  # EnumDescriptors not generated\n"
      "repeated_colour: 3  # value: SampleMessage_ColourBlue\n"
      "83: true  # hiddenFlag\n"
      "delete: 8\n"
      "# hiddenNumberArray\n"
      "85: 5\n"
      "85: 6\n"
      "# --- Unknown fields ---\n"
      "100: 7\n";
  EXPECT_EQ(TAGPBTextFormatForMessage(*m, ""), text);

  std::string indented;
  // description() must wrap the same text, each line indented by four blanks, between a header
  // with the class name and address and a closing brace.
  for (const std::string& line : platform::split(text, "\n")) {
    if (!line.empty()) indented += "    " + line + "\n";
  }
  EXPECT_EQ(m->description(), platform::format("<SampleMessage %p>: {\n", static_cast<const void*>(m.get())) + indented + "}");

  // These bytes hold varint 150 in field 101, which the sample message does not declare, so the
  // output is only the unknown section at the given indent.
  auto onlyUnknown = SampleMessage::parseFromData(hexBytes("a8 06 96 01"));
  EXPECT_EQ(TAGPBTextFormatForMessage(*onlyUnknown, "  "), "  # --- Unknown fields ---\n  101: 150\n");
}

// A repeated message field keeps its elements as messages: it refuses
// another value when it is added, with the reason a write gives.
TEST(TAGPBTextFormat, RaisesLikeWritingForARepeatedElementOfTheWrongKind) {
  auto m = SampleMessage::message();
  // The string array accepts an integer object, so both serializing and printing must raise with
  // the same reason.
  m->repeatedStringArray()->addObject(5);
  const std::string raised = "NSInvalidArgumentException: string expected (got 'integer')";
  EXPECT_EQ(pbtest::raisedBy([&] { (void)m->data(); }), raised);
  EXPECT_EQ(pbtest::raisedBy([&] { (void)m->description(); }), raised);

  auto n = SampleMessage::message();
  // A message array rejects the integer when it is added, so the message stays empty and
  // serializes to no bytes.
  EXPECT_EQ(pbtest::raisedBy([&] { n->repeatedMessageArray()->addObject(5); }),
            "NSInvalidArgumentException: message expected (got 'integer')");
  EXPECT_TRUE(n->data().empty());
}

}  // namespace
}  // namespace fv
