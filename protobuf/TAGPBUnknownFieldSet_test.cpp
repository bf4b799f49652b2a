/*
 * Tests the unknown-field set using byte strings written as spaced hex and converted by pbtest
 * helpers. They cover round trips for each wire form, tags that stop reading, rules on field
 * numbers, independence of copies and merges, equality, message-set output and descriptions. Each
 * test builds its own sets, so no test depends on another's state.
 */
#include "protobuf/TAGPBUnknownFieldSet.h"

#include <gtest/gtest.h>

#include "platform/core/Format.h"
#include "protobuf/TAGPBTestSupport.h"
#include "protobuf/TAGPBTextFormat.h"

namespace fv {
namespace {

using pbtest::hexBytes;
using pbtest::hexOf;
using pbtest::raisedBy;

using pbtest::textOf;

// Formats an address the same way the descriptions print %p, so the expected strings can be built.
std::string addressOf(const void* p) { return platform::format("%p", p); }

TEST(TAGPBUnknownFieldSet, ReadsWritesAndPrintsEveryWireForm) {
  struct Case {
    const char* name;
    const char* input;
    const char* text;
    const char* written;  // null: the input
  } cases[] = {
      {"a varint", "28 96 01", "5: 150\n", nullptr},
      {"two fixed32 values of one number make one list", "3d 01 00 00 00 3d 02 00 00 00", "7: 0x1\n7: 0x2\n", nullptr},
      {"a fixed64", "09 ff ff ff ff ff ff ff ff", "1: 0xFFFFFFFFFFFFFFFF\n", nullptr},
      {"length-delimited bytes", "22 03 41 0a ff", "4: \"A\\n\\377\"\n", nullptr},
      {"a group", "1b 08 01 1c", "3: {\n  1: 1\n}\n", nullptr},
      {"a group in a group", "1b 13 10 02 14 1c", "3: {\n  2: {\n    2: 2\n  }\n}\n", nullptr},
      {"fields by number, each field's values by kind", "30 01 28 05 2d 02 00 00 00 28 06", "5: 5\n5: 6\n5: 0x2\n6: 1\n",
       "28 05 28 06 2d 02 00 00 00 30 01"},
      {"empty", "", "", nullptr},
  };
  // Each case parses, prints as text, writes, and checks the written length against
  // serializedSize, so the size and write code must agree for every wire form.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TAGPBUnknownFieldSet set;
    set.mergeFromData(hexBytes(c.input));
    EXPECT_EQ(textOf(set), c.text);
    platform::Bytes written = set.data();
    // Only the case that mixes kinds writes differently from its input: field 5's values regroup
    // as varints then the fixed32, and field 5 moves ahead of field 6.
    EXPECT_EQ(hexOf(written), c.written ? c.written : c.input);
    EXPECT_EQ(set.serializedSize(), written.size());
    EXPECT_EQ(pbtest::serialize(set, 3), written);
  }
}

TEST(TAGPBUnknownFieldSet, EndGroupTagsAndWireTypes6And7StopReadingWithoutAddingAnything) {
  // 0x0c is an end-group tag for field 1; 0x0e and 0x0f carry wire types 6 and 7.
  for (std::int32_t tag : {0x0c, 0x0e, 0x0f}) {
    SCOPED_TRACE(tag);
    TAGPBUnknownFieldSet set;
    platform::Bytes rest = hexBytes("01");
    TAGPBCodedInputStream input(rest);
    EXPECT_FALSE(set.mergeFieldFrom(tag, input));
    EXPECT_EQ(set.countOfFields(), 0u);
  }
  EXPECT_FALSE(TAGPBUnknownFieldSet::isFieldTag(0x0c));
  EXPECT_TRUE(TAGPBUnknownFieldSet::isFieldTag(0x0b));
  TAGPBUnknownFieldSet set;
  // Tag 0x0e is 14, so reading stops there and the final check raises.
  EXPECT_EQ(raisedBy([&] { set.mergeFromData(hexBytes("28 01 0e")); }), "NSParseErrorException: Last tag: 14 should be 0");
}

TEST(TAGPBUnknownFieldSet, MergesFieldsByNumberAndRejectsNumberZero) {
  TAGPBUnknownFieldSet set;
  set.mergeVarintField(2, -1);  // sign-extended to 64 bits
  auto other = std::make_shared<TAGPBMutableField>(2);
  other->addFixed32(7);
  set.mergeField(*other);
  other->addFixed32(8);  // the set took the values, not the field
  // Field 2's varint -1 takes ten bytes after tag 0x10, followed by tag 0x15 with the fixed32 7;
  // the 8 added afterwards is absent.
  EXPECT_EQ(hexOf(set.data()), "10 ff ff ff ff ff ff ff ff ff 01 15 07 00 00 00");
  set.fieldBuilder(1).addVarint(1);
  EXPECT_TRUE(set.hasField(1));
  ASSERT_EQ(set.sortedFields().size(), 2u);
  EXPECT_EQ(set.sortedFields()[0]->number(), 1);

  set.addField(other);  // stored itself, replacing field 2
  EXPECT_EQ(set.getField(2), other);
  EXPECT_EQ(set.getField(3), nullptr);

  auto zero = std::make_shared<TAGPBMutableField>(0);
  const std::string rejected = "NSInvalidArgumentException: Zero is not a valid field number.";
  // addField, mergeField and mergeVarintField all reject number zero with the same message.
  EXPECT_EQ(raisedBy([&] { set.addField(zero); }), rejected);
  EXPECT_EQ(raisedBy([&] { set.mergeField(*zero); }), rejected);
  EXPECT_EQ(raisedBy([&] { set.mergeVarintField(0, 1); }), rejected);

  // Field number 0 can be parsed (tag 0x01 is not 0); merging such a set must not fail.
  TAGPBUnknownFieldSet parsed;
  // Tag 0x01 means field 0 with wire type 1, followed by eight bytes of fixed64.
  parsed.mergeFromData(hexBytes("01 02 00 00 00 00 00 00 00"));
  set.mergeUnknownFields(parsed);
  EXPECT_TRUE(set.hasField(0));
}

TEST(TAGPBUnknownFieldSet, CopiesAndMergesNeverShareWhatCanChange) {
  TAGPBUnknownFieldSet original;
  // Field 3 holds a group with varint 1, and field 5 holds varint 1.
  original.mergeFromData(hexBytes("1b 08 01 1c 28 01"));
  const std::string before = textOf(original);

  auto copy = original.copy();
  EXPECT_TRUE(copy->isEqual(original));
  copy->fieldBuilder(5).addVarint(2);
  // Changes a group nested inside the copy; since the copy holds groups of its own, the original's
  // group must not gain field 9.
  copy->getField(3)->groupList()->objectAtIndex(0).asObject<TAGPBUnknownFieldSet>()->fieldBuilder(9).addVarint(9);
  TAGPBUnknownFieldSet merged;
  merged.mergeUnknownFields(original);
  merged.fieldBuilder(5).addVarint(3);
  merged.getField(3)->groupList()->objectAtIndex(0).asObject<TAGPBUnknownFieldSet>()->fieldBuilder(9).addVarint(9);
  // After changes to both the copy and the merged set, the original still prints as before.
  EXPECT_EQ(textOf(original), before);
  EXPECT_FALSE(copy->isEqual(original));

  // Merging the set into itself doubles both the group list of field 3 and the varint list of
  // field 5.
  original.mergeUnknownFields(original);
  EXPECT_EQ(textOf(original), "3: {\n  1: 1\n}\n3: {\n  1: 1\n}\n5: 1\n5: 1\n");
}

TEST(TAGPBUnknownFieldSet, EqualityTreatsMissingAndEmptyListsAlike) {
  TAGPBMutableField a(1), b(1), c(1), emptied(1), none(1);
  a.addVarint(1);
  b.addVarint(1);
  c.addVarint(2);
  // addLengthDelimited followed by removeAllValues leaves a non-null but empty list, which must
  // equal the list that none never created.
  emptied.addLengthDelimited({});
  emptied.lengthDelimitedList()->removeAllValues();
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_FALSE(a.isEqual(c));
  EXPECT_TRUE(emptied.isEqual(none));

  TAGPBUnknownFieldSet x, y;
  EXPECT_TRUE(x.isEqual(y));
  x.mergeVarintField(1, 1);
  EXPECT_FALSE(x.isEqual(y));
  y.mergeVarintField(1, 1);
  EXPECT_TRUE(x.isEqual(y));
}

TEST(TAGPBUnknownFieldSet, WritesLengthDelimitedValuesAsMessageSetItems) {
  TAGPBUnknownFieldSet set;
  set.fieldBuilder(5).addLengthDelimited({'a', 'b'});
  set.fieldBuilder(5).addVarint(1);  // not written in this form
  set.fieldBuilder(4).addLengthDelimited({'c'});
  // The buffer is sized from serializedSizeAsMessageSet, so the expected hex also checks that
  // size.
  platform::Bytes bytes(set.serializedSizeAsMessageSet());
  TAGPBCodedOutputStream output{std::span<std::uint8_t>(bytes)};
  set.writeAsMessageSetTo(output);
  // Field 4's item comes first because fields go out by number; the varint of field 5 does not
  // appear.
  EXPECT_EQ(hexOf(bytes), "0b 10 04 1a 01 63 0c 0b 10 05 1a 02 61 62 0c");
}

TEST(TAGPBUnknownFieldSet, DescriptionsShowTheTextFormAndEveryList) {
  TAGPBUnknownFieldSet set;
  set.mergeFromData(hexBytes("28 96 01"));
  EXPECT_EQ(set.description(), "<TAGPBUnknownFieldSet " + addressOf(&set) + ">: TextFormat: {\n  5: 150\n}");

  TAGPBMutableField field(5);
  field.addVarint(150);
  field.addFixed32(1);
  field.addFixed64(2);
  field.addLengthDelimited({'a', 'b'});
  auto group = std::make_shared<TAGPBUnknownFieldSet>();
  field.addGroup(group);
  // The values print in list order: varints, fixed32s, fixed64s, the bytes as <6162>, then the
  // empty group's own description.
  EXPECT_EQ(field.description(), "<TAGPBMutableField " + addressOf(&field) + ">: Field: 5 {\n 150\n 1\n 2\n <6162>\n <TAGPBUnknownFieldSet " +
                                     addressOf(group.get()) + ">: TextFormat: {\n}\n}");
}

}  // namespace
}  // namespace fv
