/*
 * Exercises generated protobuf message classes end to end: parsing wire data, including malformed,
 * unknown and repeated input, into SampleMessage and locally defined node classes; reading
 * accessors and defaults; autocreating sub-messages and arrays; merging, equality, copying,
 * initialization checks; and each way of writing. Two local classes, CountingNode and HasBitsNode,
 * are bound to their own field-description tables so tests can count constructions and size
 * requests, or place has-bits away from field indices. Table-driven tests loop over case structs
 * under SCOPED_TRACE so a failure names its case. RandomFiller drives a seeded round-trip check.
 * CountingNode's counters are static and shared by every test, so each measurement resets them
 * first.
 */
#include "protobuf/TAGPBGeneratedMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <latch>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "protobuf/TAGPBSampleMessages.h"
#include "protobuf/TAGPContainerFormat.h"
#include "protobuf/TAGPBTestSupport.h"
#include "protobuf/TAGPBTextFormat.h"

namespace fv {
namespace {

using pbtest::hexBytes;
using pbtest::hexOf;
using pbtest::raisedBy;
using pbtest::SampleChild;
using pbtest::SampleMessage;
using VT = TAGPBArrayValueType;

using pbtest::textOf;

// Builds a fresh SampleChild with only its id set. The initialization cases treat a present
// SampleChild without an id as not initialized, so sub-messages built here pass isInitialized.
std::shared_ptr<SampleChild> child(std::int32_t id) {
  auto c = SampleChild::message();
  c->setId(id);
  return c;
}

// A node that counts how often one is made and sized.
class CountingNode final : public TAGPBMessage<CountingNode> {
 public:
  // Counts every construction, whether through message(), a parse or autocreation. The parse test
  // zeroes the counter before measuring.
  CountingNode(ConstructionKey key, const TAGPBMessageClass& messageClass) : TAGPBMessage(key, messageClass) { ++made; }
  static const TAGPBMessageClass& messageClass();
  // Counts each size request and then defers to the base computation. Tests use the count to see
  // how many levels of a tree are asked for their size during one write.
  std::size_t serializedSize() const override {
    ++sized;
    return TAGPBMessage::serializedSize();
  }
  // The index passed here (0, then 1 below) matches the position and hasIndex of the same field in
  // kCountingNodeFields.
  TAGPB_MESSAGE_FIELD(CountingNode, child, Child, 0)
  TAGPB_ARRAY_FIELD(numberArray, NumberArray, 1)

  static inline int made = 0;
  // Both counters are static inline and shared by all instances. Nothing resets them, so a test
  // zeroes them before each step it measures.
  static inline int sized = 0;
};

// child is an optional message of this same class, so trees of any depth can be built from one
// class. numberArray is a repeated int32 field.
constexpr TAGPBMessageFieldDescription kCountingNodeFields[] = {
    {.name = "child", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::Message,
     .className = "CountingNode"},
    {.name = "numberArray", .number = 2, .hasIndex = 1, .flags = TAGPBFieldRepeated, .dataType = TAGPBDataType::Int32},
};

// Binds CountingNode to kCountingNodeFields, so parsing, sizing and writing of this class go
// through that table.
TAGPB_DEFINE_MESSAGE_CLASS(CountingNode, {.fields = kCountingNodeFields})

// Two classes of the same three fields whose has-bits are not their
// fields' indices: ascending with gaps (across two has-bit words), and out
// of order. Field 20's tag lies beyond those of the other two.
template <int Shape>
class HasBitsNode final : public TAGPBMessage<HasBitsNode<Shape>> {
 public:
  using TAGPBMessage<HasBitsNode<Shape>>::TAGPBMessage;
  // Defined once per Shape below, each returning its own class built from row Shape of
  // kHasBitsFields.
  static const TAGPBMessageClass& messageClass();
  // The third argument is the field's index. The has-bit actually used comes from the table's
  // hasIndex, which differs from the index in both shapes.
  TAGPB_INT32_FIELD(a, A, 0)
  TAGPB_STRING_FIELD(b, B, 1)
  TAGPB_ARRAY_FIELD(cArray, CArray, 2)
};
using SparseBitsNode = HasBitsNode<0>;
using ShuffledBitsNode = HasBitsNode<1>;

// Row 0 (SparseBitsNode) gives has-bits 0, 3 and 40. Row 1 (ShuffledBitsNode) gives 2, 0 and 1, so
// no field's bit equals its index. Field numbers and types are the same in both rows, so the same
// input bytes must parse identically into either class.
constexpr TAGPBMessageFieldDescription kHasBitsFields[2][3] = {
    {{.name = "a", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::Int32},
     {.name = "b", .number = 2, .hasIndex = 3, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::String},
     {.name = "cArray", .number = 20, .hasIndex = 40, .flags = TAGPBFieldRepeated, .dataType = TAGPBDataType::Int32}},
    {{.name = "a", .number = 1, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::Int32},
     {.name = "b", .number = 2, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::String},
     {.name = "cArray", .number = 20, .hasIndex = 1, .flags = TAGPBFieldRepeated, .dataType = TAGPBDataType::Int32}},
};

template <int Shape>
const TAGPBMessageClass& HasBitsNode<Shape>::messageClass() {
  // Built on the first call as a function-local static and never freed, so the returned reference
  // stays valid for the rest of the program. Each Shape gets its own static, name and typeid.
  static const TAGPBMessageClass* made = new TAGPBMessageClass(
      Shape == 0 ? "SparseBitsNode" : "ShuffledBitsNode", typeid(HasBitsNode<Shape>), &HasBitsNode<Shape>::make,
      TAGPBMessageDescription{.fields = kHasBitsFields[Shape]});
  return *made;
}

// --- Parsing: the edge cases as one table -----------------------------------

// Fields out of order, and unknown ones whose tags lie below the class's
// largest field tag (3), between it and 256 (25) and beyond (40).
template <class Node>
void parseAndWriteOwnFields() {
  // The input holds the three known fields out of number order, with the three unknown fields
  // interleaved among them.
  auto node = Node::parseFromData(hexBytes("c0 02 01 18 02 a0 01 07 12 01 61 08 05 c8 01 09"));
  EXPECT_TRUE(node->hasA());
  EXPECT_EQ(node->a(), 5);
  EXPECT_EQ(node->b(), "a");
  ASSERT_EQ(node->cArray()->count(), 1u);
  EXPECT_EQ(node->cArray()->int32AtIndex(0), 7);
  ASSERT_NE(node->unknownFields(), nullptr);
  // The three unknown fields described above are all kept, none dropped or merged into known ones.
  EXPECT_EQ(node->unknownFields()->countOfFields(), 3u);
  // Writing puts the known fields first in field-number order, with the unknown fields after them.
  EXPECT_EQ(node->data(), hexBytes("08 05 12 01 61 a0 01 07 18 02 c8 01 09 c0 02 01"));
  // Clearing a's presence drops only a from the output. With these has-bit layouts, this shows the
  // bit cleared is a's own hasIndex and not the bit at a's field index.
  node->setHasA(false);
  EXPECT_EQ(node->data(), hexBytes("12 01 61 a0 01 07 18 02 c8 01 09 c0 02 01"));
  node->setHasB(false);
  // Emptying the repeated field removes it from the output without any has-setter being called on
  // it. The unknown fields still come out unchanged.
  node->cArray()->removeAllValues();
  EXPECT_EQ(node->data(), hexBytes("18 02 c8 01 09 c0 02 01"));
}

// Runs the same checks on both has-bit layouts. SCOPED_TRACE labels a failure with the layout it
// came from.
TEST(TAGPBGeneratedMessage, HasBitsThatAreNotFieldIndicesParseAndWriteTheirOwnFields) {
  {
    SCOPED_TRACE("ascending with gaps");
    parseAndWriteOwnFields<SparseBitsNode>();
  }
  {
    SCOPED_TRACE("out of order");
    parseAndWriteOwnFields<ShuffledBitsNode>();
  }
}

TEST(TAGPBGeneratedMessage, ParsesEdgeCasesAndWritesThemBack) {
  // input and written are space-separated hex. raised is the exact text raisedBy must report. text
  // is the expected textOf rendering. initialized is the expected isInitialized result after the
  // parse.
  struct Case {
    const char* name;
    const char* input;
    const char* raised;  // "" when the input parses
    const char* text;
    const char* written;
    bool initialized;
  } cases[] = {
      {"empty input is an empty message", "", "", "", "", true},
      {"fields out of table order are found and written in number order", "40 05 08 01", "",
       "optional_bool: true\noptional_int32: 5\n", "08 01 40 05", true},
      {"an enum value outside the enum goes to the unknown fields, written after the known ones", "90 01 0a 08 01", "",
       "optional_bool: true\n# --- Unknown fields ---\n18: 10\n", "08 01 90 01 0a", true},
      {"a negative enum value outside the enum is kept sign-extended", "90 01 ff ff ff ff 0f", "",
       "# --- Unknown fields ---\n18: 18446744073709551615\n", "90 01 ff ff ff ff ff ff ff ff ff 01", true},
      {"a known number with another wire type is an unknown field", "42 01 61", "",
       "# --- Unknown fields ---\n8: \"a\"\n", "42 01 61", true},
      {"a required field that arrives with another wire type stays absent", "82 01 03 0a 01 61", "",
       "optional_message {\n  # --- Unknown fields ---\n  1: \"a\"\n}\n", "82 01 03 0a 01 61", false},
      {"two occurrences of a sub-message merge", "82 01 04 08 01 18 01 82 01 04 08 02 18 02", "",
       "optional_message {\n  id: 2\n  number: 1\n  number: 2\n}\n", "82 01 06 08 02 18 01 18 02", true},
      {"a group", "8b 01 08 07 8c 01", "", "OptionalGroup {\n  id: 7\n}\n", "8b 01 08 07 8c 01", true},
      {"a run of a repeated field", "9a 02 01 61 9a 02 01 62", "", "repeated_string: \"a\"\nrepeated_string: \"b\"\n",
       "9a 02 01 61 9a 02 01 62", true},
      {"a run split by another field: the second part goes beyond the room made for the first",
       "e0 01 01 e0 01 02 08 01 e0 01 03 e0 01 04", "",
       "optional_bool: true\nrepeated_int32: 1\nrepeated_int32: 2\nrepeated_int32: 3\nrepeated_int32: 4\n",
       "08 01 e0 01 01 e0 01 02 e0 01 03 e0 01 04", true},
      {"a split run of fixed-width values", "b5 01 01 00 00 00 08 01 b5 01 02 00 00 00", "",
       "optional_bool: true\nrepeated_fixed32: 1\nrepeated_fixed32: 2\n",
       "08 01 b5 01 01 00 00 00 b5 01 02 00 00 00", true},
      {"a split run of sub-messages", "a2 02 02 08 01 08 01 a2 02 02 08 02", "",
       "optional_bool: true\nrepeated_message {\n  id: 1\n}\nrepeated_message {\n  id: 2\n}\n",
       "08 01 a2 02 02 08 01 a2 02 02 08 02", true},
      {"a packed run of a field declared unpacked is unknown", "e2 01 02 01 02", "",
       "# --- Unknown fields ---\n28: \"\\001\\002\"\n", "e2 01 02 01 02", true},
      {"an unpacked element of a packed field is unknown", "80 03 07", "", "# --- Unknown fields ---\n48: 7\n",
       "80 03 07", true},
      {"enums in a packed run are judged one by one", "b2 03 03 01 05 02", "",
       "packed_colour: 1  # value: SampleMessage_ColourRed\npacked_colour: 2  # value: SampleMessage_ColourGreen\n"
       "# --- Unknown fields ---\n54: 5\n",
       "b2 03 02 01 02 b0 03 05", true},
      {"data ending inside a field", "40", "NSParseErrorException: ", "", "", true},
      {"data ending inside a sub-message", "82 01 04 08 01", "NSParseErrorException: ", "", "", true},
      {"an end-group tag at top level", "08 01 0c", "NSParseErrorException: Last tag: 12 should be 0", "", "", true},
      {"wire type 7", "0f", "NSParseErrorException: Last tag: 15 should be 0", "", "", true},
      {"a group closed by another group's end", "8b 01 08 07 0c", "NSParseErrorException: Last tag: 12 should be 140",
       "", "", true},
  };
  // Each case parses its input once, then checks the text form, the bytes written back, their size
  // and initialization.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Bytes input = hexBytes(c.input);
    std::shared_ptr<SampleMessage> message;
    // raisedBy reports "nothing" when the lambda returns normally, so an empty raised field is
    // compared against that word instead. message is assigned only if the parse returns.
    EXPECT_EQ(raisedBy([&] { message = SampleMessage::parseFromData(input); }), *c.raised ? c.raised : "nothing");
    // After a raised parse, message is still null, so the remaining checks are skipped.
    if (*c.raised) continue;
    EXPECT_EQ(textOf(*message), c.text);
    EXPECT_EQ(hexOf(message->data()), c.written);
    // serializedSize must agree with the bytes data() actually produced. A size computed apart
    // from the write would show up here.
    EXPECT_EQ(message->serializedSize(), message->data().size());
    EXPECT_EQ(message->isInitialized(), c.initialized);
  }
}

// A parse merged into a message whose repeated fields hold elements
// appends after them, through the arrays' growth rather than the room a
// parse makes for an empty field.
TEST(TAGPBGeneratedMessage, AParseIntoFilledRepeatedFieldsAppendsAfterTheirElements) {
  // The first parse fills three repeated fields with one element each.
  auto message = SampleMessage::parseFromData(hexBytes("e0 01 01 a2 02 02 08 01 9a 02 01 61"));
  // The merge appends to those filled arrays. The int32 field grows from one element to three, the
  // string and message fields from one to two.
  message->mergeFromData(hexBytes("e0 01 02 e0 01 03 a2 02 02 08 02 9a 02 01 62"));
  EXPECT_EQ(textOf(*message),
            "repeated_int32: 1\nrepeated_int32: 2\nrepeated_int32: 3\nrepeated_string: \"a\"\n"
            "repeated_string: \"b\"\nrepeated_message {\n  id: 1\n}\nrepeated_message {\n  id: 2\n}\n");
  EXPECT_EQ(message->repeatedInt32Array()->count(), 3u);
  EXPECT_EQ(message->repeatedMessageArray()->count(), 2u);
}

TEST(TAGPBGeneratedMessage, AnEnumValueOutsideTheEnumLeavesTheFieldAbsent) {
  // The optional colour value falls outside the enum. The level value is checked separately.
  auto message = SampleMessage::parseFromData(hexBytes("90 01 0a 98 01 07"));
  EXPECT_FALSE(message->hasOptionalColour());
  EXPECT_EQ(message->optionalColour(), pbtest::kRed);  // its default
  EXPECT_FALSE(message->hasOptionalLevel());           // judged by the verifier
  ASSERT_NE(message->unknownFields(), nullptr);
  // The level value rejected by its verifier survives as unknown field 19, holding one varint
  // equal to 7.
  EXPECT_EQ(message->unknownFields()->getField(19)->varintList()->uint64AtIndex(0), 7u);
}

// Each occurrence of a singular sub-message merges into what came before.
// Merging into a fresh copy each time makes crafted input (the same field
// repeated) cost time quadratic in its length; a parse merges in place into
// the sub-messages it made itself.
TEST(TAGPBGeneratedMessage, RepeatedOccurrencesOfASubMessageMergeInPlaceWithinOneParse) {
  // Builds 2000 copies of the same occurrence, each nesting one number into the grandchild. The
  // number is i % 128 so it stays below 128, keeping every occurrence exactly six bytes long.
  platform::Bytes input;
  for (int i = 0; i < 2000; ++i) {
    const platform::Bytes occurrence = {0x0a, 0x04, 0x0a, 0x02, 0x10, static_cast<std::uint8_t>(i % 128)};
    input.insert(input.end(), occurrence.begin(), occurrence.end());
  }
  // Reset because made is shared with every other test that builds CountingNodes.
  CountingNode::made = 0;
  auto root = CountingNode::parseFromData(input);
  EXPECT_EQ(CountingNode::made, 3);  // the root, its child and grandchild, each made once
  auto numbers = root->child()->child()->numberArray();
  // Each occurrence contributes one number, so 2000 in all. The last one is 1999 % 128 = 79.
  ASSERT_EQ(numbers->count(), 2000u);
  EXPECT_EQ(numbers->int32AtIndex(1999), 1999 % 128);
}

TEST(TAGPBGeneratedMessage, AParseMergesIntoACopyOfASubMessageItDidNotMake) {
  auto m = SampleMessage::message();
  auto held = child(1);
  // m's sub-message is held, a message m did not make during a parse.
  m->setOptionalMessage(held);
  auto snapshot = m->copy();  // shares `held`
  // Both occurrences land in one copy of held. The copy starts from held's id 1, then gains 5 and
  // then 6, while held itself is left untouched.
  m->mergeFromData(hexBytes("82 01 02 18 05 82 01 02 18 06"));
  EXPECT_EQ(hexOf(m->optionalMessage()->data()), "08 01 18 05 18 06");
  EXPECT_EQ(hexOf(held->data()), "08 01");
  // The snapshot still points at held, so the merge replaced m's pointer rather than writing into
  // the shared object.
  EXPECT_EQ(snapshot->optionalMessage(), held);

  m->mergeFromData(hexBytes("82 01 02 18 07"));  // a later parse does not reuse the earlier one's
  EXPECT_EQ(hexOf(m->optionalMessage()->data()), "08 01 18 05 18 06 18 07");
}

// Writing a message asks each sub-message for its size once; asking again
// while writing each level makes deep nesting quadratic. A tree written
// again unchanged answers its kept size at the root.
TEST(TAGPBGeneratedMessage, SizesAreComputedOncePerLevelForAWriteAndKeptWhileNothingChanges) {
  auto root = CountingNode::message();
  auto node = root;
  // Each pass autocreates the next level, and adding to its array attaches it. After 16 passes,
  // node is the deepest level, whose array holds 15.
  for (int depth = 0; depth < 16; ++depth) {
    node = node->child();
    node->numberArray()->addInt32(depth);
  }
  using Write = std::function<platform::Bytes(const CountingNode&)>;
  // Three ways to write the same tree. Each must ask every level for its size once.
  const Write writes[] = {
      [](const CountingNode& m) { return m.data(); },
      [](const CountingNode& m) {
        auto sink = std::make_shared<pbtest::CollectingSink>();
        m.writeToOutputStream(sink);
        return sink->bytes();
      },
      [](const CountingNode& m) { return m.delimitedData(); },
  };
  // The plain bytes of the whole tree, used to check each write's output and for the parse-back at
  // the end.
  platform::Bytes expected = root->data();
  for (const Write& write : writes) {
    // Marks the deepest node as changed, so no kept size on the path to the root can be reused and
    // every write in the loop starts from scratch.
    node->numberArray()->replaceInt32AtIndex(0, 15);  // the same value, but a change
    CountingNode::sized = 0;
    platform::Bytes bytes = write(*root);
    // 17 is the root plus the 16 levels below it, each sized once.
    EXPECT_EQ(CountingNode::sized, 17);
    // A search rather than equality, because delimitedData puts a length before the message bytes.
    EXPECT_TRUE(std::search(bytes.begin(), bytes.end(), expected.begin(), expected.end()) != bytes.end());
    CountingNode::sized = 0;
    // Writing the unchanged tree again must give identical bytes.
    EXPECT_EQ(write(*root), bytes);
    // Only the root is asked, and it answers with its kept size.
    EXPECT_EQ(CountingNode::sized, 1);
  }
  // Parsing the bytes back confirms they describe the same tree.
  EXPECT_TRUE(CountingNode::parseFromData(expected)->isEqual(*root));

  // Changes to the root alone since the last write: the levels below keep
  // their sizes.
  root->data();  // after the parse above, which may have changed anything
  // Two appends to the root's own array only. The child chain stays untouched.
  root->numberArray()->addInt32(7);
  root->numberArray()->addInt32(8);
  CountingNode::sized = 0;
  platform::Bytes bytes = root->data();
  EXPECT_EQ(CountingNode::sized, 2);  // the root, and its child answering its kept size
  EXPECT_TRUE(CountingNode::parseFromData(bytes)->isEqual(*root));

  // Unless another thread's change came in between, which may lie anywhere.
  root->data();
  root->numberArray()->addInt32(9);
  // The deepest node is changed from another thread. Per the comment above, a change like this may
  // lie anywhere, so the next write sizes all 17 levels again.
  std::thread([&] { node->numberArray()->addInt32(10); }).join();
  CountingNode::sized = 0;
  bytes = root->data();
  EXPECT_EQ(CountingNode::sized, 17);
  // The bytes still parse back to the changed tree, including the element added by the other
  // thread.
  EXPECT_TRUE(CountingNode::parseFromData(bytes)->isEqual(*root));
}

// A kept size must never outlive a change: each way of changing a message
// deep in a tree that was written, then the tree written again (a stale size
// would raise, or write past the room it took) and read back.
TEST(TAGPBGeneratedMessage, AWriteAfterAnyChangeDeepInTheTreeTakesTheNewSizes) {
  struct Case {
    const char* name;
    // Receives only the deepest message. The tree above it is never touched directly, so any size
    // kept higher up must be dropped by the change alone.
    std::function<void(SampleChild& deep)> change;
  } cases[] = {
      {"a scalar set", [](SampleChild& d) { d.setId(123456789); }},
      {"a text set", [](SampleChild& d) { d.setText(std::string(300, 'x')); }},
      {"a field cleared", [](SampleChild& d) { d.setHasText(false); }},
      {"a sub-message set", [](SampleChild& d) { d.setChild(child(99)); }},
      {"an autocreated sub-message written into", [](SampleChild& d) { d.child()->setId(5); }},
      {"an array element added", [](SampleChild& d) { d.numberArray()->addInt32(1 << 30); }},
      {"an array element replaced", [](SampleChild& d) { d.numberArray()->replaceInt32AtIndex(0, -1); }},
      {"an array emptied", [](SampleChild& d) { d.numberArray()->removeAllValues(); }},
      {"an array appended to", [](SampleChild& d) { d.numberArray()->appendArray(d.numberArray().get()); }},
      {"an array replaced",
       [](SampleChild& d) { d.setNumberArray(TAGPBMutableArray::arrayWithInt32s({7, 8, 9, TAGPBMutableArray::kInt32ListEnd})); }},
      {"the message cleared", [](SampleChild& d) { d.clear(); }},
      {"merged from another", [](SampleChild& d) {
         auto other = child(7);
         other->setText("merged text");
         d.mergeFrom(*other);
       }},
      {"parsed into", [](SampleChild& d) { d.mergeFromData(hexBytes("18 05 22 03 61 62 63")); }},
      {"an unknown field added", [](SampleChild& d) { d.mutableUnknownFields().mergeVarintField(99, 300); }},
      {"an unknown field's values grown",
       [](SampleChild& d) { d.unknownFields()->getField(98)->addVarint(std::uint64_t{1} << 40); }},
      {"unknown fields replaced", [](SampleChild& d) {
         auto set = std::make_shared<TAGPBUnknownFieldSet>();
         set->mergeVarintField(97, 1);
         d.setUnknownFields(set.get());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh three-level tree, with a repeated sibling next to the changed branch.
    auto root = SampleMessage::message();
    auto middle = child(1);
    auto deep = child(2);
    deep->setText("abc");
    deep->numberArray()->addInt32(300);
    deep->mutableUnknownFields().mergeVarintField(98, 1);
    middle->setChild(deep);
    root->setOptionalMessage(middle);
    root->repeatedMessageArray()->addObject(std::shared_ptr<platform::Object>(child(3)));
    // Writing twice makes sure every level has a kept size before the change, so a stale one would
    // be used by the next write.
    const platform::Bytes before = root->data();
    EXPECT_EQ(root->data(), before);

    c.change(*deep);
    platform::Bytes after;
    // A stale kept size would make this write raise, so "nothing" is the expected report.
    EXPECT_EQ(pbtest::raisedBy([&] { after = root->data(); }), "nothing");
    EXPECT_EQ(root->serializedSize(), after.size());
    // The reparse shows the new bytes carry the change, not the old content.
    EXPECT_TRUE(SampleMessage::parseFromData(after)->isEqual(*root));
  }
}

// The same for extensions: set, changed within, autocreated, cleared.
TEST(TAGPBGeneratedMessage, AWriteAfterAnExtensionChangesTakesTheNewSizes) {
  // Passed to the parse below so the extension on the value can be read back and compared.
  const TAGPBExtensionRegistry* registry = TAGPServingRoot::extensionRegistry();
  auto resource = TAGPResource::message();
  auto value = TAGPValue::message();
  value->setType(TAGPValue_TypeList);
  // value sits inside resource's array, so its extension's size is part of resource's size.
  resource->valueArray()->addObject(std::shared_ptr<platform::Object>(value));
  auto serving = TAGPServingValue::message();
  serving->listItemArray()->addInt32(1);
  // The changes build on one another in order: set, grown inside, a plain field set inside,
  // cleared, then written into through getExtension.
  const std::function<void()> changes[] = {
      [&] { value->setExtension(TAGPServingValue::ext(), serving); },
      [&] { serving->listItemArray()->addInt32(1 << 20); },
      [&] { serving->setMacroReference(77); },
      [&] { value->clearExtension(TAGPServingValue::ext()); },
      [&] {
        // Runs after the clear, so getExtension hands back a value that must attach when written
        // into and count in the next write's size.
        value->getExtension(TAGPServingValue::ext()).asObject<TAGPServingValue>()->setMacroNameReference(5);
      },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    // Writing before each change leaves every level with a kept size, which the change must then
    // invalidate.
    resource->data();
    changes[i]();
    platform::Bytes after;
    EXPECT_EQ(pbtest::raisedBy([&] { after = resource->data(); }), "nothing");
    EXPECT_TRUE(TAGPResource::parseFromData(after, registry)->isEqual(*resource));
  }
}

// --- Accessors ----------------------------------------------------------------

TEST(TAGPBGeneratedMessage, AbsentFieldsReadTheirDefaultsAndSettersMakeThemPresent) {
  auto m = SampleMessage::message();
  // Absent fields read the defaults from their field descriptions. The enum reads red, and a
  // string without a declared default reads empty.
  EXPECT_EQ(m->defaultedInt32(), 41);
  EXPECT_EQ(m->defaultedString(), "hello");
  EXPECT_EQ(m->defaultedBytes(), hexBytes("00 01 ff"));
  EXPECT_EQ(m->optionalColour(), pbtest::kRed);
  EXPECT_EQ(m->optionalString(), "");
  EXPECT_FALSE(m->hasDefaultedInt32());

  // Setting a field to its zero or empty value still makes it present, unlike leaving it absent.
  m->setDefaultedInt32(0);
  m->setOptionalString("");
  m->setOptionalDouble(-2.5);
  m->setOptionalUint64(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(m->hasDefaultedInt32());
  EXPECT_EQ(m->defaultedInt32(), 0);
  EXPECT_TRUE(m->hasOptionalString());  // present even though empty
  EXPECT_EQ(m->optionalDouble(), -2.5);
  EXPECT_EQ(m->optionalUint64(), std::numeric_limits<std::uint64_t>::max());
  // Each of the four fields set above is written, including the zero int32 and the empty string.
  EXPECT_EQ(hexOf(m->data()), "39 00 00 00 00 00 00 04 c0 68 ff ff ff ff ff ff ff ff ff 01 7a 00 80 05 00");

  // Clearing presence makes the getter return the declared default again, so the "x" set just
  // before is not kept.
  m->setHasDefaultedInt32(false);
  m->setDefaultedString("x");
  m->setHasDefaultedString(false);
  EXPECT_EQ(m->defaultedInt32(), 41);
  EXPECT_EQ(m->defaultedString(), "hello");
  EXPECT_FALSE(m->hasDefaultedString());
  // Has-setters only clear presence. Passing true raises instead of marking the field present.
  EXPECT_EQ(raisedBy([&] { m->setHasOptionalDouble(true); }),
            "NSInvalidArgumentException: has fields can only be set to NO");

  auto immutable = std::make_shared<TAGPBArray>(platform::Array{1, 2}, VT::Int32);
  m->setRepeatedInt32Array(immutable);
  // An immutable array passed in is copied into the field's own mutable array, which has equal
  // elements.
  EXPECT_NE(m->repeatedInt32Array().get(), immutable.get());  // kept as a mutable copy
  EXPECT_TRUE(m->repeatedInt32Array()->isEqual(*immutable));
  // The element type is checked. An Int64 array for this Int32 field raises with the expected type
  // named.
  EXPECT_EQ(raisedBy([&] { m->setRepeatedInt32Array(std::make_shared<TAGPBMutableArray>(VT::Int64)); }),
            "TAGPBArrayTypeMismatchException: array value type mismatch (expected 'TAGPBArrayValueTypeInt32')");
}

// --- Autocreation -------------------------------------------------------------

TEST(TAGPBGeneratedMessage, AnUnsetSubMessageIsAutocreatedAndAttachedOnItsFirstWrite) {
  auto m = SampleMessage::message();
  // Reading an unset sub-message creates an empty one and caches it, without marking the field
  // present.
  auto sub = m->optionalMessage();
  EXPECT_EQ(m->optionalMessage(), sub);  // the same empty message every time
  EXPECT_FALSE(m->hasOptionalMessage());
  EXPECT_TRUE(sub->wasAutocreatedBy(*m));
  // An autocreated, unwritten sub-message contributes no bytes.
  EXPECT_TRUE(m->data().empty());

  m->setHasOptionalMessage(false);  // an autocreated value is left alone
  EXPECT_EQ(m->optionalMessage(), sub);

  sub->child()->setId(3);  // two levels become visible at once
  EXPECT_TRUE(m->hasOptionalMessage());
  EXPECT_TRUE(sub->hasChild());
  EXPECT_EQ(m->optionalMessage(), sub);
  // Once attached, the object no longer counts as autocreated by its parent.
  EXPECT_FALSE(sub->wasAutocreatedBy(*m));
  EXPECT_EQ(hexOf(m->data()), "82 01 04 12 02 08 03");
}

TEST(TAGPBGeneratedMessage, AnUnsetArrayIsAutocreatedAndAttachedWhenItGrows) {
  auto m = SampleMessage::message();
  // Reading an unset array hands out the same cached array each time, with nothing written.
  auto keys = m->repeatedStringArray();
  EXPECT_EQ(m->repeatedStringArray(), keys);
  EXPECT_TRUE(m->data().empty());
  // Adding the first element attaches the array, so the field now appears in the output.
  keys->addObject("k");
  EXPECT_EQ(hexOf(m->data()), "9a 02 01 6b");
  EXPECT_TRUE(keys->delegate().expired());  // attached arrays report to nobody

  auto child = m->optionalGroup();  // an array of an autocreated sub-message attaches both
  child->numberArray()->addInt32(4);
  EXPECT_TRUE(m->hasOptionalGroup());
  EXPECT_EQ(hexOf(m->data()), "8b 01 18 04 8c 01 9a 02 01 6b");
}

TEST(TAGPBGeneratedMessage, AutocreatedObjectsAreDetachedWhenTheParentIsGoneClearedOrReplaced) {
  // orphan outlives its parent message.
  std::shared_ptr<SampleChild> orphan;
  {
    auto m = SampleMessage::message();
    orphan = m->optionalMessage();
  }
  orphan->setId(1);  // the parent is gone: nothing to attach to
  EXPECT_EQ(orphan->id(), 1);

  auto m = SampleMessage::message();
  m->setOptionalInt32(1);
  auto cleared = m->optionalMessage();
  // clear detaches every autocreated object. Writes into the old one no longer reach m, and the
  // next read creates a new object.
  m->clear();
  cleared->setId(1);
  EXPECT_TRUE(m->data().empty());
  EXPECT_NE(m->optionalMessage(), cleared);

  auto replaced = m->optionalMessage();
  // Setting an explicit sub-message detaches the autocreated one. A later write into it leaves the
  // new value, id 9, in place.
  m->setOptionalMessage(child(9));
  replaced->setId(1);
  EXPECT_EQ(m->optionalMessage()->id(), 9);

  auto reparsed = m->optionalGroup();
  // A parse that sets the group replaces the autocreated one, which stays detached.
  m->mergeFromData(hexBytes("8b 01 08 07 8c 01"));
  reparsed->setId(1);
  EXPECT_EQ(m->optionalGroup()->id(), 7);
  EXPECT_NE(m->optionalGroup(), reparsed);
}

// A repeated field's elements live in its message: the array handed out is
// the field's for good, and keeps the message alive.
TEST(TAGPBGeneratedMessage, AnArrayStaysItsFieldsThroughClearsAndReplacements) {
  std::shared_ptr<TAGPBMutableArray> held;
  std::weak_ptr<SampleMessage> parent;
  {
    auto m = SampleMessage::message();
    parent = m;
    // The handed-out array outlives the scope of its message and keeps that message alive, as the
    // weak pointer shows.
    held = m->repeatedInt32Array();
  }
  // Adding to the array makes the field present in the still-living parent.
  held->addInt32(1);
  EXPECT_FALSE(parent.expired());
  EXPECT_EQ(hexOf(parent.lock()->data()), "e0 01 01");

  auto m = SampleMessage::message();
  auto numbers = m->repeatedInt32Array();
  numbers->addInt32(1);
  // clear empties the field's array in place. The array is not replaced, so numbers still belongs
  // to the field.
  m->clear();
  EXPECT_EQ(numbers->count(), 0u);
  EXPECT_TRUE(m->data().empty());
  numbers->addInt32(2);  // present again
  EXPECT_EQ(hexOf(m->data()), "e0 01 02");

  auto other = TAGPBMutableArray::arrayWithInt32s({7, 8});
  m->setRepeatedInt32Array(other);  // the elements are copied in
  other->addInt32(9);
  // The field keeps its own array object. Only other's elements at the time of the set were
  // copied, so the 9 added later is not seen.
  EXPECT_EQ(m->repeatedInt32Array(), numbers);
  EXPECT_EQ(numbers->count(), 2u);
  m->setRepeatedInt32Array(numbers);  // its own elements: nothing changes
  EXPECT_EQ(hexOf(m->data()), "e0 01 07 e0 01 08");
  // nullptr empties the field, but the array stays the field's, so a later add makes it present
  // again.
  m->setRepeatedInt32Array(nullptr);
  EXPECT_TRUE(m->data().empty());
  numbers->addInt32(3);
  EXPECT_EQ(hexOf(m->data()), "e0 01 03");

  // The copy's array is separate, so adding to it leaves m's one element alone.
  auto copy = m->copy();  // a copy has elements of its own
  copy->repeatedInt32Array()->addInt32(4);
  EXPECT_EQ(numbers->count(), 1u);
  // Merging a message into itself appends one more copy of each element already there.
  m->mergeFrom(*m);  // from itself: each element once more
  EXPECT_EQ(hexOf(m->data()), "e0 01 03 e0 01 03");
}

TEST(TAGPBGeneratedMessage, ConcurrentReadersAutocreateOneObjectThatAttachesOnce) {
  constexpr int kThreads = 8;
  // Twenty rounds of eight threads, released together by the latch, so their first reads of unset
  // fields race each other.
  for (int round = 0; round < 20; ++round) {
    auto m = SampleMessage::message();
    m->setOptionalInt32(5);
    std::latch start(kThreads);
    std::vector<std::shared_ptr<SampleChild>> subs(kThreads), grandchildren(kThreads);
    std::vector<std::shared_ptr<TAGPBMutableArray>> arrays(kThreads);
    std::vector<std::int32_t> values(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Every thread must get the same autocreated sub-message, grandchild and array. Duplicates
        // would mean two objects competing to attach.
        subs[i] = m->optionalMessage();
        grandchildren[i] = subs[i]->child();
        arrays[i] = m->repeatedMessageArray();
        values[i] = m->optionalInt32();
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) {
      EXPECT_EQ(subs[i], subs[0]);
      EXPECT_EQ(grandchildren[i], grandchildren[0]);
      EXPECT_EQ(arrays[i], arrays[0]);
      EXPECT_EQ(values[i], 5);
    }
    // Concurrent reads alone must not make the sub-message present.
    EXPECT_FALSE(m->hasOptionalMessage());
    // One write two levels down attaches both levels, and the objects the threads saw stay the
    // field's values.
    grandchildren[0]->setId(1);
    EXPECT_EQ(m->optionalMessage(), subs[0]);
    EXPECT_EQ(subs[0]->child(), grandchildren[0]);
    EXPECT_EQ(hexOf(m->data()), "40 05 82 01 04 12 02 08 01");
  }
}

// --- Merging, equality, copying, clearing --------------------------------------

TEST(TAGPBGeneratedMessage, MergeFromAppendsRepeatedTakesSingularAndMergesSubMessagesIntoCopies) {
  auto a = SampleMessage::message();
  a->setOptionalInt32(1);
  a->setOptionalString("a");
  a->repeatedInt32Array()->addInt32(1);
  a->setOptionalMessage(child(1));
  a->optionalMessage()->numberArray()->addInt32(1);
  a->mutableUnknownFields().mergeVarintField(100, 1);
  auto b = SampleMessage::message();
  b->setOptionalInt32(2);
  b->setOptionalBool(true);
  b->repeatedInt32Array()->addInt32(2);
  b->optionalMessage()->numberArray()->addInt32(2);
  b->optionalMessage()->setText("b");
  b->mutableUnknownFields().mergeVarintField(100, 2);
  // Kept to check that the merge changes neither side's sub-message.
  auto mineBefore = a->optionalMessage();
  auto theirs = b->optionalMessage();

  // Singular values from b replace a's (optional_int32 becomes 2), while a's string stays because
  // b never set one. Repeated elements and unknown-field values are appended, and the sub-message
  // is merged into a fresh copy.
  a->mergeFrom(*b);
  EXPECT_EQ(textOf(*a),
            "optional_bool: true\n"
            "optional_int32: 2\n"
            "optional_string: \"a\"\n"
            "optional_message {\n  id: 1\n  number: 1\n  number: 2\n  text: \"b\"\n}\n"
            "repeated_int32: 1\n"
            "repeated_int32: 2\n"
            "# --- Unknown fields ---\n100: 1\n100: 2\n");
  EXPECT_EQ(mineBefore->numberArray()->count(), 1u);  // neither side's sub-message changed
  EXPECT_EQ(theirs->numberArray()->count(), 1u);
  EXPECT_NE(a->optionalMessage(), mineBefore);
  // Merging across message classes raises.
  EXPECT_EQ(raisedBy([&] { a->mergeFrom(*child(1)); }),
            "NSInvalidArgumentException: Classes must match SampleMessage != SampleChild");
}

TEST(TAGPBGeneratedMessage, EqualityComparesPresenceAndValues) {
  using Setup = void (*)(SampleMessage&);
  struct Case {
    const char* name;
    // Two setups applied to two fresh messages, with the expected equality between them.
    Setup a;
    Setup b;
    bool equal;
  } cases[] = {
      {"both empty", [](SampleMessage&) {}, [](SampleMessage&) {}, true},
      {"0.0 equals -0.0", [](SampleMessage& m) { m.setOptionalFloat(0.0f); },
       [](SampleMessage& m) { m.setOptionalFloat(-0.0f); }, true},
      {"NaN never equals", [](SampleMessage& m) { m.setOptionalDouble(std::nan("")); },
       [](SampleMessage& m) { m.setOptionalDouble(std::nan("")); }, false},
      {"a present default differs from absence", [](SampleMessage& m) { m.setOptionalInt32(0); },
       [](SampleMessage&) {}, false},
      {"an empty array equals none",
       [](SampleMessage& m) { m.setRepeatedInt32Array(std::make_shared<TAGPBMutableArray>(VT::Int32)); },
       [](SampleMessage&) {}, true},
      {"a parsed string equals a set one", [](SampleMessage& m) { m.mergeFromData(hexBytes("7a 01 61 9a 02 01 62")); },
       [](SampleMessage& m) {
         m.setOptionalString("a");
         m.repeatedStringArray()->addObject("b");
       },
       true},
      {"equal sub-messages", [](SampleMessage& m) { m.setOptionalMessage(child(1)); },
       [](SampleMessage& m) { m.setOptionalMessage(child(1)); }, true},
      {"different sub-messages", [](SampleMessage& m) { m.setOptionalMessage(child(1)); },
       [](SampleMessage& m) { m.setOptionalMessage(child(2)); }, false},
      {"unknown fields count", [](SampleMessage& m) { m.mutableUnknownFields().mergeVarintField(100, 1); },
       [](SampleMessage&) {}, false},
      {"an empty unknown-field set equals none", [](SampleMessage& m) { m.mutableUnknownFields(); },
       [](SampleMessage&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = SampleMessage::message();
    auto b = SampleMessage::message();
    c.a(*a);
    c.b(*b);
    // Equality is checked in both directions.
    EXPECT_EQ(a->isEqual(*b), c.equal);
    EXPECT_EQ(b->isEqual(*a), c.equal);
    // The hashes are required to match in every case, including the ones expected to be unequal.
    EXPECT_EQ(a->hash(), b->hash());
  }
  // Messages of different classes are never equal, even when both are empty.
  EXPECT_FALSE(SampleMessage::message()->isEqual(*SampleChild::message()));
}

TEST(TAGPBGeneratedMessage, CopiesShareValuesButNotArraysUnknownFieldsOrAutocreatedObjects) {
  auto m = SampleMessage::message();
  m->setOptionalString("s");
  m->setOptionalMessage(child(1));
  m->repeatedInt32Array()->addInt32(1);
  m->mutableUnknownFields().mergeVarintField(100, 1);
  // Read but never written, so it stays an unattached autocreated object.
  auto autocreated = m->optionalGroup();

  auto c = m->copy();
  EXPECT_TRUE(c->isEqual(*m));
  EXPECT_EQ(c->optionalMessage(), m->optionalMessage());  // sub-messages are shared
  // Autocreated objects are not carried into the copy. The copy makes its own on read.
  EXPECT_NE(c->optionalGroup(), autocreated);
  // The copy's array and unknown fields are its own, so additions here leave m's counts at 1.
  c->repeatedInt32Array()->addInt32(2);
  c->mutableUnknownFields().mergeVarintField(100, 2);
  EXPECT_EQ(m->repeatedInt32Array()->count(), 1u);
  EXPECT_EQ(m->unknownFields()->getField(100)->varintList()->count(), 1u);

  auto detached = autocreated->copy();  // a copy is bound to no parent
  detached->setId(1);
  // Writing into the detached copy does not make m's group present.
  EXPECT_FALSE(m->hasOptionalGroup());
}

TEST(TAGPBGeneratedMessage, IsInitializedChecksRequiredFieldsOfPresentSubMessages) {
  using Setup = void (*)(SampleMessage&);
  struct Case {
    const char* name;
    Setup setup;
    bool initialized;
  } cases[] = {
      {"empty", [](SampleMessage&) {}, true},
      {"an autocreated sub-message is not looked at", [](SampleMessage& m) { m.optionalMessage(); }, true},
      {"a present sub-message without its required id", [](SampleMessage& m) { m.optionalMessage()->setText("t"); },
       false},
      {"a present sub-message with it", [](SampleMessage& m) { m.setOptionalMessage(child(1)); }, true},
      {"a nested one without it", [](SampleMessage& m) { m.setOptionalGroup(child(1)); m.optionalGroup()->child()->setText("t"); },
       false},
      {"an element without it",
       [](SampleMessage& m) {
         m.repeatedMessageArray()->addObject(platform::Value(std::shared_ptr<platform::Object>(child(1))));
         m.repeatedMessageArray()->addObject(platform::Value(std::shared_ptr<platform::Object>(SampleChild::message())));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = SampleMessage::message();
    c.setup(*m);
    EXPECT_EQ(m->isInitialized(), c.initialized);
  }
}

// --- Writing ------------------------------------------------------------------

TEST(TAGPBGeneratedMessage, EveryWayOfWritingGivesTheSameBytes) {
  auto m = SampleMessage::message();
  // Fields are set out of number order, with an unknown field among them, to show the writer's own
  // ordering in the bytes.
  m->setDelete_p(7);
  m->setOptionalMessage(child(2));
  m->mutableUnknownFields().mergeVarintField(90, 1);  // unknown fields come last
  m->setOptionalBool(true);
  const platform::Bytes bytes = m->data();
  EXPECT_EQ(hexOf(bytes), "08 01 82 01 02 08 02 a0 05 07 d0 05 01");
  EXPECT_EQ(m->serializedSize(), bytes.size());
  // Writes through a three-byte buffer and must give the same bytes.
  EXPECT_EQ(pbtest::serialize(*m, 3), bytes);

  auto sink = std::make_shared<pbtest::CollectingSink>();
  m->writeToOutputStream(sink);
  EXPECT_EQ(sink->bytes(), bytes);
  // Writing to an output stream closes the sink exactly once.
  EXPECT_EQ(sink->closes, 1);

  auto delimitedSink = std::make_shared<pbtest::CollectingSink>();
  m->writeDelimitedToOutputStream(delimitedSink);
  platform::Bytes two = m->delimitedData();
  EXPECT_EQ(delimitedSink->bytes(), two);
  // Two delimited messages back to back, to check that each parse stops at its own boundary.
  two.insert(two.end(), two.begin(), two.end());
  TAGPBCodedInputStream input(two);
  auto first = SampleMessage::parseDelimitedFromCodedInputStream(input);
  auto second = SampleMessage::parseDelimitedFromCodedInputStream(input);
  auto none = SampleMessage::parseDelimitedFromCodedInputStream(input);  // at the end: nothing
  EXPECT_TRUE(first->isEqual(*m));
  EXPECT_TRUE(second->isEqual(*m));
  // The parse past the end returns an empty message, not a null one.
  EXPECT_TRUE(none->data().empty());
}

// A random message with every field type: writing, parsing and writing again
// gives the same bytes, as many as serializedSize() says.
class RandomFiller {
 public:
  // A fixed seed makes each message reproducible, and the test names the seed of a failing case.
  explicit RandomFiller(std::uint64_t seed) : rng_(seed) {}

  // Each optional field is set with probability one half, through its own setter.
  void fill(SampleMessage& m) {
    if (coin()) m.setOptionalBool(coin());
    if (coin()) m.setOptionalFixed32(u32());
    if (coin()) m.setOptionalSfixed32(static_cast<std::int32_t>(u32()));
    if (coin()) m.setOptionalFloat(aFloat());
    if (coin()) m.setOptionalFixed64(rng_());
    if (coin()) m.setOptionalSfixed64(static_cast<std::int64_t>(rng_()));
    if (coin()) m.setOptionalDouble(aDouble());
    if (coin()) m.setOptionalInt32(static_cast<std::int32_t>(u32()));
    if (coin()) m.setOptionalInt64(static_cast<std::int64_t>(rng_()));
    if (coin()) m.setOptionalSint32(static_cast<std::int32_t>(u32()));
    if (coin()) m.setOptionalSint64(static_cast<std::int64_t>(rng_()));
    if (coin()) m.setOptionalUint32(u32());
    if (coin()) m.setOptionalUint64(rng_());
    if (coin()) m.setOptionalBytes(bytes());
    if (coin()) m.setOptionalString(text());
    if (coin()) m.setOptionalMessage(aChild(2));
    if (coin()) m.setOptionalGroup(aChild(2));
    // Kept inside the enum's values so a parse keeps them as the field. Out-of-range values would
    // move to unknown fields and be written in another place.
    if (coin()) m.setOptionalColour(static_cast<std::int32_t>(1 + rng_() % 3));
    if (coin()) m.setOptionalLevel(static_cast<std::int32_t>(rng_() % 3));
    // Walks every field index from kFirstRepeated to the end of the table. fillArray ignores the
    // ones that are not repeated.
    for (std::size_t i = SampleMessage::kFirstRepeated; i < SampleMessage::messageClass().descriptor().fields().size(); ++i) {
      fillArray(m, i);
    }
    if (coin()) m.setDefaultedInt32(static_cast<std::int32_t>(u32()));
    if (coin()) m.setDefaultedString(text());
    if (coin()) m.setDefaultedBytes(bytes());
    if (coin()) m.setHiddenFlag(coin());
    if (coin()) m.setDelete_p(static_cast<std::int32_t>(u32()));
    // Adds zero to two length-delimited unknown fields at numbers 100 to 104. The same number may
    // repeat.
    for (int i = static_cast<int>(rng_() % 3); i > 0; --i) {
      m.mutableUnknownFields().fieldBuilder(static_cast<std::int32_t>(100 + rng_() % 5)).addLengthDelimited(bytes());
    }
  }

 private:
  bool coin() { return rng_() % 2 == 0; }
  // Takes the low 32 bits of a 64-bit draw shifted right by 0 to 32 places.
  std::uint32_t u32() { return static_cast<std::uint32_t>(rng_() >> (rng_() % 33)); }
  float aFloat() { return std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng_); }
  // Always finite, because NaN never equals itself and would fail the isEqual checks after the
  // round trip.
  double aDouble() { return std::uniform_real_distribution<double>(-1e300, 1e300)(rng_); }
  platform::Bytes bytes() {
    // Zero to five random bytes.
    platform::Bytes out(rng_() % 6);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return out;
  }
  std::string text() {
    // Zero to three pieces, mixing plain characters, multi-byte sequences, a quote, a newline and
    // a space.
    static const char* pieces[] = {"a", "\xC3\xA9", "\"", "\n", "\xE2\x82\xAC", " "};
    std::string out;
    for (int i = static_cast<int>(rng_() % 4); i > 0; --i) out += pieces[rng_() % 6];
    return out;
  }
  // Every child has an id, so it stays initialized. A child at depth 2 nests at most two more
  // levels, each chosen by coin.
  std::shared_ptr<SampleChild> aChild(int depth) {
    auto c = child(static_cast<std::int32_t>(u32()));
    if (depth > 0 && coin()) c->setChild(aChild(depth - 1));
    for (int i = static_cast<int>(rng_() % 3); i > 0; --i) c->numberArray()->addInt32(static_cast<std::int32_t>(u32()));
    if (coin()) c->setText(text());
    return c;
  }
  // Picks an element for object-valued arrays: bytes, a string, or otherwise a child message
  // nesting at most one level.
  platform::Value element(TAGPBDataType type) {
    switch (type) {
      case TAGPBDataType::Bytes: return bytes();
      case TAGPBDataType::String: return text();
      default: return platform::Value(std::shared_ptr<platform::Object>(aChild(1)));
    }
  }
  void fillArray(SampleMessage& m, std::size_t index);

  std::mt19937_64 rng_;
};

void RandomFiller::fillArray(SampleMessage& m, std::size_t index) {
  const TAGPBFieldDescriptor& field = SampleMessage::messageClass().descriptor().fields()[index];
  // Leaves singular fields alone, and skips about half of the repeated ones.
  if (!field.isRepeated() || coin()) return;
  auto array = m.arrayAt(index);
  // Adds zero to three elements.
  for (int n = static_cast<int>(rng_() % 4); n > 0; --n) {
    // Bool, enum, float and double are chosen by declared type. Other types go by how the array
    // stores its values, and object-stored types fall through to element().
    switch (field.type()) {
      case TAGPBDataType::Bool: array->addBool(coin()); break;
      case TAGPBDataType::Enum: array->addInt32(static_cast<std::int32_t>(1 + rng_() % 3)); break;
      case TAGPBDataType::Float: array->addFloat(aFloat()); break;
      case TAGPBDataType::Double: array->addDouble(aDouble()); break;
      default:
        switch (array->valueType()) {
          case VT::Int32: array->addInt32(static_cast<std::int32_t>(u32())); break;
          case VT::UInt32: array->addUInt32(u32()); break;
          case VT::Int64: array->addInt64(static_cast<std::int64_t>(rng_())); break;
          case VT::UInt64: array->addUInt64(rng_()); break;
          default: array->addObject(element(field.type())); break;
        }
    }
  }
}

TEST(TAGPBGeneratedMessage, RandomMessagesRoundTripByteForByte) {
  // Two hundred seeds, each traced so a failure names the seed that made it.
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    auto m = SampleMessage::message();
    RandomFiller(seed).fill(*m);
    const platform::Bytes bytes = m->data();
    // ASSERT ends this test at the first mismatch, since later checks would only repeat it.
    ASSERT_EQ(m->serializedSize(), bytes.size());
    auto parsed = SampleMessage::parseFromData(bytes);
    ASSERT_EQ(parsed->data(), bytes);
    EXPECT_TRUE(parsed->isEqual(*m));
    // A copy must compare equal to its original.
    EXPECT_TRUE(m->copy()->isEqual(*m));
    // Through buffers smaller than any field, and ones that hold the
    // sub-messages but not the whole message.
    for (std::size_t buffer : {1 + seed % 7, 8 + seed % 56}) EXPECT_EQ(pbtest::serialize(*m, buffer), bytes) << buffer;
  }
}

}  // namespace
}  // namespace fv
