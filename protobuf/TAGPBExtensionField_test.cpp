/*
 * Exercises extension fields end to end: parsing them with and without a registry, autocreated
 * message extensions, misuse errors, registries and roots, every value shape, boxing, defaults,
 * copies, merges and isInitialized. Nine sample extensions of SampleMessage are described in one
 * constant table; sampleExtension() makes their fields on first use and sampleRegistry() registers
 * all of them, so the fields always exist before the registry. The tests parse hex input with
 * hexBytes, then compare the printed text from textOf and the written bytes from hexOf against
 * expected strings. Misuse is checked through raisedBy, which the expectations show as
 * "ExceptionName: reason".
 */
#include "protobuf/TAGPBExtensionField.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "platform/core/BlockPool.h"
#include "platform/core/Format.h"
#include "protobuf/TAGPBDescriptorSchema.h"
#include "protobuf/TAGPBExtensionRegistry.h"
#include "protobuf/TAGPBRootObject.h"
#include "protobuf/TAGPBSampleMessages.h"
#include "protobuf/TAGPBTestSupport.h"
#include "protobuf/TAGPBTextFormat.h"
#include "protobuf/TAGPContainerFormat.h"

namespace fv {
namespace {

using pbtest::hexBytes;
using pbtest::hexOf;
using pbtest::raisedBy;
using pbtest::SampleChild;
using pbtest::SampleMessage;
using DT = TAGPBDataType;

// Extensions of every shape on the sample message's range 60 to 70.
constexpr std::uint8_t kBlobDefault[] = {0, 0, 0, 2, 0xab, 0xcd};
// Entry i must describe the extension that SampleExtension value i names, because
// sampleExtension() builds field i from entry i. The numbers 60 to 68 lie in SampleMessage's
// extension range; a number outside it would raise when the field is made. kBlobDefault follows
// the header's rule for bytes defaults: a 4-byte big-endian length of 2, then ab cd, which is why
// the blob default reads as "ab cd". kRatio gives no default, so its union stays zeroed and reads
// as 0.0.
constexpr TAGPBExtensionDescription kSampleExtensions[] = {
    {.singletonName = "SampleMessage_count", .dataType = DT::Int32, .extendedClass = "SampleMessage",
     .fieldNumber = 60, .defaultValue = {.valueInt32 = 7}},
    {.singletonName = "SampleMessage_names", .dataType = DT::String, .extendedClass = "SampleMessage",
     .fieldNumber = 61, .options = TAGPBExtensionRepeated},
    {.singletonName = "SampleMessage_deltas", .dataType = DT::SInt32, .extendedClass = "SampleMessage",
     .fieldNumber = 62, .options = TAGPBExtensionRepeated | TAGPBExtensionPacked},
    {.singletonName = "SampleMessage_child", .dataType = DT::Message, .extendedClass = "SampleMessage",
     .fieldNumber = 63, .messageOrGroupClassName = "SampleChild"},
    {.singletonName = "SampleMessage_blob", .dataType = DT::Bytes, .extendedClass = "SampleMessage",
     .fieldNumber = 64, .defaultValue = {.valueData = kBlobDefault}},
    {.singletonName = "SampleMessage_colour", .dataType = DT::Enum, .extendedClass = "SampleMessage",
     .fieldNumber = 65, .defaultValue = {.valueInt32 = 1}, .enumDescriptorName = "SampleMessage_Colour"},
    {.singletonName = "SampleMessage_ratio", .dataType = DT::Double, .extendedClass = "SampleMessage",
     .fieldNumber = 66},
    {.singletonName = "SampleMessage_item", .dataType = DT::Message, .extendedClass = "SampleMessage",
     .fieldNumber = 67, .messageOrGroupClassName = "SampleChild", .options = TAGPBExtensionSetWireFormat},
    {.singletonName = "SampleMessage_children", .dataType = DT::Message, .extendedClass = "SampleMessage",
     .fieldNumber = 68, .messageOrGroupClassName = "SampleChild", .options = TAGPBExtensionRepeated},
};
// Indexes kSampleExtensions in its exact order, and kSampleExtensionCount (9) sizes the field
// array; adding an extension needs a table entry and an enumerator at the same position.
enum SampleExtension {
  kCount, kNames, kDeltas, kChild, kBlob, kColour, kRatio, kItem, kChildren, kSampleExtensionCount
};

// Builds all nine fields on the first call, as the header asks (a function-local static, never
// during static construction); C++ runs that initializer once even when threads race. The array is
// never destroyed, so each returned reference stays valid for the whole process, as messages and
// registries keep these fields by pointer.
const TAGPBExtensionField& sampleExtension(SampleExtension which) {
  static const auto* fields = [] {
    auto* made = new std::array<std::unique_ptr<TAGPBExtensionField>, kSampleExtensionCount>;
    for (int i = 0; i < kSampleExtensionCount; ++i) {
      (*made)[i] = std::make_unique<TAGPBExtensionField>(kSampleExtensions[i]);
    }
    return made;
  }();
  return *(*fields)[which];
}

// Built on first call from sampleExtension(), so it registers the same field objects the tests
// read with; it is likewise never destroyed, since parsed messages refer to its fields.
const TAGPBExtensionRegistry& sampleRegistry() {
  static const TAGPBExtensionRegistry* registry = [] {
    auto* made = new TAGPBExtensionRegistry;
    for (int i = 0; i < kSampleExtensionCount; ++i) made->addExtension(&sampleExtension(SampleExtension(i)));
    return made;
  }();
  return *registry;
}

using pbtest::textOf;

// --- The serving extension of the container format --------------------------

// A list value whose serving form lists items 1 and 2, then an unknown field.
const char* const kServedList = "08 02 aa 06 04 08 01 08 02 f8 06 05";

// Without a registry the extension's bytes stay an unknown field and are written back unchanged;
// with one that knows it, it parses into a TAGPServingValue and is still written to the same
// bytes.
TEST(TAGPBExtensionField, TheServingExtensionIsParsedOnlyWithARegistryAndOtherwiseKeptAsUnknownBytes) {
  const platform::Bytes input = hexBytes(kServedList);

  auto plain = TAGPValue::parseFromData(input);
  EXPECT_FALSE(plain->hasExtension(TAGPServingValue::ext()));
  EXPECT_EQ(textOf(*plain), "type: 2  # value: TAGPValue_TypeList\n# --- Unknown fields ---\n101: \"\\010\\001\\010\\002\"\n"
                            "111: 5\n");
  // The unknown field is written back in place, so the output equals the input byte for byte.
  EXPECT_EQ(hexOf(plain->data()), kServedList);

  // The resource-with-metadata root knows the serving extension because it depends on the serving
  // root (see the registry test below).
  for (const TAGPBExtensionRegistry* registry :
       {TAGPServingRoot::extensionRegistry(), TAGPResourcewithmetadataRoot::extensionRegistry()}) {
    auto served = TAGPValue::parseFromData(input, registry);
    ASSERT_TRUE(served->hasExtension(TAGPServingValue::ext()));
    // getExtension() hands out a boxed Value; asObject<T>() recovers the typed message, null if
    // the box holds another kind.
    auto serving = served->getExtension(TAGPServingValue::ext()).asObject<TAGPServingValue>();
    ASSERT_NE(serving, nullptr);
    EXPECT_EQ(serving->listItemArray()->count(), 2u);
    EXPECT_EQ(serving->listItemArray()->int32AtIndex(1), 2);
    EXPECT_EQ(textOf(*served), "type: 2  # value: TAGPValue_TypeList\n101 {  # [TAGPServingValue_ext]\n"
                               "  list_item: 1\n  list_item: 2\n}\n# --- Unknown fields ---\n111: 5\n");
    EXPECT_EQ(hexOf(served->data()), kServedList);
    // The computed size must match what is written, here the input's length.
    EXPECT_EQ(served->serializedSize(), input.size());
    // Equality does not treat an extension as equal to the same bytes held unknown.
    EXPECT_FALSE(served->isEqual(*plain));
  }
  // A registry that knows other extensions only keeps it unknown too.
  EXPECT_FALSE(TAGPValue::parseFromData(input, TAGPTypeSystemRoot::extensionRegistry())
                   ->hasExtension(TAGPServingValue::ext()));
}

// Reading an unset message extension gives an autocreated empty message that is not yet set and
// writes nothing; changing it sets it in the parent and makes it written.
TEST(TAGPBExtensionField, AnUnsetMessageExtensionIsAutocreatedAndStoredWhenChanged) {
  auto value = TAGPValue::message();
  const platform::Value first = value->getExtension(TAGPServingValue::ext());
  auto serving = first.asObject<TAGPServingValue>();
  ASSERT_NE(serving, nullptr);
  EXPECT_EQ(value->getExtension(TAGPServingValue::ext()).asObject(), serving);  // the same object every time
  EXPECT_FALSE(value->hasExtension(TAGPServingValue::ext()));
  EXPECT_TRUE(serving->wasAutocreatedBy(*value));
  EXPECT_TRUE(value->data().empty());

  // The first change to the autocreated child is what records it as set in the parent and ends its
  // autocreated state.
  serving->setMacroNameReference(3);
  EXPECT_TRUE(value->hasExtension(TAGPServingValue::ext()));
  EXPECT_FALSE(serving->wasAutocreatedBy(*value));
  EXPECT_EQ(value->getExtension(TAGPServingValue::ext()).asObject(), serving);
  EXPECT_EQ(hexOf(value->data()), "aa 06 02 30 03");

  // Clearing the parent detaches an autocreated one; a write to it is lost.
  auto cleared = TAGPValue::message();
  auto orphan = cleared->getExtension(TAGPServingValue::ext()).asObject<TAGPServingValue>();
  // clear() drops the link to the autocreated child, so the later change reaches the orphan only
  // and the parent stays without the extension.
  cleared->clear();
  orphan->setTagReference(1);
  EXPECT_FALSE(cleared->hasExtension(TAGPServingValue::ext()));
}

// Eight threads read the same unset extension at once; all must get the same autocreated object,
// and none of the reads may mark it set. Twenty rounds give the race more chances to show.
TEST(TAGPBExtensionField, ConcurrentReadersAutocreateOneServingValue) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    auto value = TAGPValue::message();
    // Each thread waits until all eight have arrived, so the getExtension() calls start together.
    std::latch start(kThreads);
    std::vector<std::shared_ptr<platform::Object>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        seen[i] = value->getExtension(TAGPServingValue::ext()).asObject();
        EXPECT_FALSE(value->hasExtension(TAGPServingValue::ext()));
      });
    }
    for (auto& t : threads) t.join();
    // Compares the shared pointers, so any two distinct autocreated objects fail here.
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]);
  }
}

// Each misuse must raise the named exception with exactly this text; for an extension of another
// class the reason is expected to be empty. No case may leave a value written into the messages.
TEST(TAGPBExtensionField, MisuseRaisesTheNamedErrors) {
  const TAGPBExtensionField& serving = TAGPServingValue::ext();
  auto value = TAGPValue::message();
  auto rule = TAGPRule::message();
  auto sample = SampleMessage::message();
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* raised;
  } cases[] = {
      {"adding to a singular extension", [&] { value->addExtension(serving, TAGPServingValue::message()); },
       "NSInvalidArgumentException: Must call setExtension() for singular types."},
      {"replacing an element of a singular extension", [&] { value->setExtension(serving, 0, 1); },
       "NSInvalidArgumentException: Must call setExtension() for singular types."},
      {"reading an extension of another class", [&] { rule->getExtension(serving); }, "NSInvalidArgumentException: "},
      {"setting an extension of another class", [&] { rule->setExtension(serving, TAGPServingValue::message()); },
       "NSInvalidArgumentException: "},
      {"clearing an extension of another class", [&] { rule->clearExtension(serving); }, "NSInvalidArgumentException: "},
      {"setting a repeated extension", [&] { sample->setExtension(sampleExtension(kNames), "a"); },
       "NSInvalidArgumentException: Must call addExtension() for repeated types."},
      {"a message of another class", [&] { value->setExtension(serving, TAGPRule::message()); },
       "NSInvalidArgumentException: Value of the wrong kind for extension TAGPServingValue_ext"},
      {"text for a number", [&] { sample->setExtension(sampleExtension(kCount), "5"); },
       "NSInvalidArgumentException: Value of the wrong kind for extension SampleMessage_count"},
      {"an element beyond the last", [&] { sample->setExtension(sampleExtension(kNames), 0, "a"); },
       "NSRangeException: Index (0) beyond bounds (0)"},
      {"the default of a message extension", [&] { serving.defaultValue(); },
       "NSInternalInconsistencyException: -defaultValue called for a message extension"},
      {"reading a message-set item", [&] { SampleMessage::parseFromData(hexBytes("9a 04 00"), &sampleRegistry()); },
       "NSInternalInconsistencyException: Not Implemented Yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE names the failing case, since all cases share this one expectation.
    EXPECT_EQ(raisedBy(c.call), c.raised);
  }
  // hasExtension() with a foreign extension answers false instead of raising.
  EXPECT_FALSE(rule->hasExtension(serving));  // asking is no misuse
  // Checks that the raising calls wrote nothing to the messages.
  EXPECT_TRUE(value->data().empty());
  EXPECT_TRUE(sample->data().empty());
}

// --- Registries and roots ---------------------------------------------------

TEST(TAGPBExtensionField, RootRegistriesHoldTheirOwnExtensionsAndThoseOfTheRootsTheyDependOn) {
  // Each root's registry holds its own extensions plus those of every root it depends on: field
  // 1002 of the file options is in all four, field 101 of TAGPValue only in the serving root and
  // in the root that depends on it. A lookup matches class and number together, never number
  // alone.
  const TAGPBDescriptor& value = TAGPValue::messageClass().descriptor();
  const TAGPBDescriptor& fileOptions = TAGPBFileOptions::messageClass().descriptor();
  const TAGPBExtensionField* serving = &TAGPServingValue::ext();
  const TAGPBExtensionField* objectivec = &TAGPBObjectivecDescriptorRoot::objectivecFileOptions();
  struct Case {
    const char* root;
    const TAGPBExtensionRegistry* registry;
    const TAGPBExtensionField* number101;
    const TAGPBExtensionField* number1002;
  } cases[] = {
      {"serving", TAGPServingRoot::extensionRegistry(), serving, objectivec},
      {"type system", TAGPTypeSystemRoot::extensionRegistry(), nullptr, objectivec},
      {"resource with metadata", TAGPResourcewithmetadataRoot::extensionRegistry(), serving, objectivec},
      {"objective-c descriptor", TAGPBObjectivecDescriptorRoot::extensionRegistry(), nullptr, objectivec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    ASSERT_NE(c.registry, nullptr);
    EXPECT_EQ(c.registry->getExtension(value, 101), c.number101);
    EXPECT_EQ(c.registry->getExtension(fileOptions, 1002), c.number1002);
    EXPECT_EQ(c.registry->getExtension(value, 1002), nullptr);
    EXPECT_EQ(c.registry->getExtension(fileOptions, 101), nullptr);
  }
  // The registry is made once, so every call returns the same pointer.
  EXPECT_EQ(TAGPServingRoot::extensionRegistry(), TAGPServingRoot::extensionRegistry());  // built once
  // A root that defines no extensions and depends on none answers a null registry, and a message
  // class answers null as well.
  EXPECT_EQ(TAGPBDescriptorRoot::extensionRegistry(), nullptr);
  EXPECT_EQ(TAGPValue::extensionRegistry(), nullptr);  // message classes have none

  // Finds an extension field by its declaring class's name and the method's name; an unknown
  // method or a class that declares no such method gives null.
  EXPECT_EQ(TAGPBRootObject::resolveClassMethod("TAGPServingValue", "ext"), serving);
  EXPECT_EQ(TAGPBRootObject::resolveClassMethod("TAGPBObjectivecDescriptorRoot", "objectivecFileOptions"), objectivec);
  EXPECT_EQ(TAGPBRootObject::resolveClassMethod("TAGPServingValue", "other"), nullptr);
  EXPECT_EQ(TAGPBRootObject::resolveClassMethod("TAGPValue", "ext"), nullptr);
}

// Null registrations are ignored, and of two fields with the same class and number the one added
// last wins, whether added singly or by merging a registry.
TEST(TAGPBExtensionField, ARegistryIgnoresNullAndKeepsTheLatestFieldPerNumber) {
  TAGPBExtensionRegistry registry;
  registry.addExtension(nullptr);
  registry.addExtensions(nullptr);
  const TAGPBDescriptor& value = TAGPValue::messageClass().descriptor();
  EXPECT_EQ(registry.getExtension(value, 101), nullptr);

  constexpr TAGPBExtensionDescription kOther = {.singletonName = "Other_ext", .dataType = DT::Int32,
                                                .extendedClass = "TAGPValue", .fieldNumber = 101};
  // A second extension of TAGPValue at 101, conflicting with the serving one; it is static because
  // the registry keeps the pointer.
  static const TAGPBExtensionField other(kOther);
  registry.addExtension(&other);
  // Merging the serving registry replaces the field added before it for the same number.
  registry.addExtensions(TAGPServingRoot::extensionRegistry());
  EXPECT_EQ(registry.getExtension(value, 101), &TAGPServingValue::ext());
  // Adding the field again puts it back as the latest.
  registry.addExtension(&other);
  EXPECT_EQ(registry.getExtension(value, 101), &other);
  // The server's registry is unchanged by what was merged out of it.
  EXPECT_EQ(TAGPServingRoot::extensionRegistry()->getExtension(value, 101), &TAGPServingValue::ext());

  // Several classes' extensions added in no order: each is found by its
  // class and number, and a number is no other class's.
  TAGPBExtensionRegistry several;
  // Six of the nine, in no order; kDeltas is left out so that its lookup must fail.
  const SampleExtension added[] = {kRatio, kCount, kChildren, kNames, kItem, kBlob};
  for (SampleExtension which : added) several.addExtension(&sampleExtension(which));
  several.addExtensions(TAGPServingRoot::extensionRegistry());
  const TAGPBDescriptor& sample = SampleMessage::messageClass().descriptor();
  for (SampleExtension which : added) {
    EXPECT_EQ(several.getExtension(sample, sampleExtension(which).fieldNumber()), &sampleExtension(which));
  }
  // Registered extensions only: kDeltas' number 62 finds nothing.
  EXPECT_EQ(several.getExtension(sample, sampleExtension(kDeltas).fieldNumber()), nullptr);
  EXPECT_EQ(several.getExtension(sample, 101), nullptr);
  EXPECT_EQ(several.getExtension(value, 101), &TAGPServingValue::ext());
  // Number 60 belongs to SampleMessage, not TAGPValue, so this lookup is empty.
  EXPECT_EQ(several.getExtension(value, 60), nullptr);

  constexpr TAGPBExtensionDescription kOutside = {.singletonName = "Outside_ext", .dataType = DT::Int32,
                                                  .extendedClass = "TAGPValue", .fieldNumber = 99};
  // Making a field checks its number against the extended class's extension ranges; 99 lies
  // outside TAGPValue's.
  EXPECT_EQ(raisedBy([&] { TAGPBExtensionField outside(kOutside); }),
            "NSInternalInconsistencyException: Extension Outside_ext: 99 is outside the extension ranges of TAGPValue");
  constexpr TAGPBExtensionDescription kNoClass = {.singletonName = "Missing_ext", .dataType = DT::Int32,
                                                  .extendedClass = "TAGPMissing", .fieldNumber = 101};
  // The extended class is found by name when the field is made; a missing one raises at once.
  EXPECT_EQ(raisedBy([&] { TAGPBExtensionField missing(kNoClass); }),
            "NSInternalInconsistencyException: Class TAGPMissing not defined");
}

TEST(TAGPBExtensionField, DescribesItself) {
  const TAGPBExtensionField& serving = TAGPServingValue::ext();
  EXPECT_EQ(serving.fieldNumber(), 101);
  EXPECT_FALSE(serving.isRepeated());
  EXPECT_EQ(serving.wireType(), TAGPBWireFormat::LengthDelimited);
  EXPECT_EQ(&serving.containingType(), &TAGPValue::messageClass().descriptor());
  EXPECT_EQ(serving.descriptor().singletonName(), "TAGPServingValue_ext");
  EXPECT_EQ(serving.descriptor().msgClass(), &TAGPServingValue::messageClass());
  EXPECT_TRUE(serving.descriptor().isMessage());
  // The description includes the field's own address, formatted with %p.
  EXPECT_EQ(serving.description(), platform::format("<TAGPBExtensionField %p> FieldNumber:101 ContainingType:TAGPValue",
                                                    static_cast<const void*>(&serving)));
  // A packed repeated extension reports LengthDelimited even though its elements are varints.
  EXPECT_EQ(sampleExtension(kDeltas).wireType(), TAGPBWireFormat::LengthDelimited);
  EXPECT_EQ(sampleExtension(kColour).descriptor().enumDescriptor()->name(), "SampleMessage_Colour");
  // Orders by number alone: 60 before 101, though the fields extend different classes.
  EXPECT_TRUE(TAGPBExtensionField::compareByFieldNumber(sampleExtension(kCount), serving));
}

// --- Extensions of every shape ------------------------------------------------

TEST(TAGPBExtensionField, ExtensionsOfEveryShapeParseWriteBackAndPrint) {
  // Each input is parsed with the sample registry, then printed and written back. Writing puts
  // extensions in number order among the message's own fields, so the output may reorder the
  // input; packed runs are merged into one, and a value whose wire type does not match its
  // extension stays unknown.
  struct Case {
    const char* name;
    const char* input;
    const char* text;
    const char* written;
  } cases[] = {
      {"a scalar, written between the fields around its range", "80 05 07 e0 03 05",
       "60: 5  # [SampleMessage_count]\ndefaulted_int32: 7\n", "e0 03 05 80 05 07"},
      {"a scalar between fields on both sides of its range", "80 05 07 e0 03 05 08 01",
       "optional_bool: true\n60: 5  # [SampleMessage_count]\ndefaulted_int32: 7\n", "08 01 e0 03 05 80 05 07"},
      {"a repeated string with one element", "ea 03 01 61", "61: \"a\"  # [SampleMessage_names]\n", "ea 03 01 61"},
      {"a repeated string with two", "ea 03 01 61 ea 03 00",
       "# [SampleMessage_names]\n61: \"a\"\n61: \"\"\n", "ea 03 01 61 ea 03 00"},
      {"two packed runs join", "f2 03 02 01 02 f2 03 01 03", "# [SampleMessage_deltas]\n62: -1\n62: 1\n62: -2\n",
       "f2 03 03 01 02 03"},
      {"a message", "fa 03 02 08 03", "63 {  # [SampleMessage_child]\n  id: 3\n}\n", "fa 03 02 08 03"},
      {"a message read twice keeps the second", "fa 03 02 08 03 fa 03 04 22 02 68 69",
       "63 {  # [SampleMessage_child]\n  text: \"hi\"\n}\n", "fa 03 04 22 02 68 69"},
      {"bytes", "82 04 02 00 ff", "64: \"\\000\\377\"  # [SampleMessage_blob]\n", "82 04 02 00 ff"},
      {"an enum, not checked against the enum", "88 04 09", "65: 9  # [SampleMessage_colour]\n", "88 04 09"},
      {"a double", "91 04 00 00 00 00 00 00 f8 3f", "66: 1.5  # [SampleMessage_ratio]\n",
       "91 04 00 00 00 00 00 00 f8 3f"},
      {"a wire type that does not match stays unknown", "e2 03 01 61 f0 03 01",
       "# --- Unknown fields ---\n60: \"a\"\n62: 1\n", "e2 03 01 61 f0 03 01"},
      {"a repeated message, each element its own", "a2 04 02 08 03 a2 04 02 08 04",
       "# [SampleMessage_children]\n68 {\n  id: 3\n}\n68 {\n  id: 4\n}\n", "a2 04 02 08 03 a2 04 02 08 04"},
      {"extensions in number order whatever the input order", "88 04 02 e0 03 01",
       "60: 1  # [SampleMessage_count]\n65: 2  # [SampleMessage_colour]\n", "e0 03 01 88 04 02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = SampleMessage::parseFromData(hexBytes(c.input), &sampleRegistry());
    EXPECT_EQ(textOf(*message), c.text);
    EXPECT_EQ(hexOf(message->data()), c.written);
    // The size must match the bytes written.
    EXPECT_EQ(message->serializedSize(), message->data().size());
    // Serializing through a 3-byte buffer forces the writer to flush mid-value; the bytes must
    // still match data().
    EXPECT_EQ(pbtest::serialize(*message, 3), message->data());  // through a buffer smaller than the message
    // Reparsing what was written must give an equal message.
    EXPECT_TRUE(SampleMessage::parseFromData(message->data(), &sampleRegistry())->isEqual(*message));
  }
}

// A parsed message extension is held as the message it is: no Value box
// (a block of the platform's pool) is made for it until getExtension() asks.
// It outlives its parent, and may be let go of on another thread.
TEST(TAGPBExtensionField, AParsedMessageExtensionIsBoxedOnlyWhenAskedForAndOutlivesItsParent) {
  // Counts blocks of this size taken from the platform pool, to see when a Value box for the
  // message is made and released.
  constexpr std::size_t kBox = 32;  // an object Value's block: its count and the shared pointer
  const platform::Bytes input = hexBytes(kServedList);
  const std::size_t boxesBefore = platform::blockpool::blocksTaken(kBox);
  auto served = TAGPValue::parseFromData(input, TAGPServingRoot::extensionRegistry());
  ASSERT_TRUE(served->hasExtension(TAGPServingValue::ext()));
  // Parsing kept the message extension unboxed, so no block was taken.
  EXPECT_EQ(platform::blockpool::blocksTaken(kBox), boxesBefore);
  EXPECT_EQ(hexOf(served->data()), kServedList);
  EXPECT_TRUE(TAGPValue::parseFromData(input, TAGPServingRoot::extensionRegistry())->isEqual(*served));

  std::shared_ptr<TAGPServingValue> serving;
  {
    const platform::Value boxed = served->getExtension(TAGPServingValue::ext());
    // Exactly one box exists while boxed is alive; the second getExtension() below makes a
    // temporary box that is released when its statement ends.
    EXPECT_EQ(platform::blockpool::blocksTaken(kBox), boxesBefore + 1);
    serving = boxed.asObject<TAGPServingValue>();
    EXPECT_EQ(served->getExtension(TAGPServingValue::ext()).objectPointer(), serving.get());  // the same message
  }
  // Leaving the scope releases the box, while serving still holds the message itself.
  EXPECT_EQ(platform::blockpool::blocksTaken(kBox), boxesBefore);
  // Dropping the parent leaves the child alive through serving's shared pointer.
  served.reset();
  // The last reference is moved into another thread and released there.
  std::thread([kept = std::move(serving)]() mutable {
    EXPECT_EQ(hexOf(kept->data()), "08 01 08 02");
    kept.reset();
  }).join();
}

// An unset scalar, bytes or enum extension answers its declared default, a repeated one answers
// null. Setting by index replaces an element, null clears, a copy owns its own arrays, and
// mergeFrom appends repeated values, replaces scalars and merges message extensions into a copy.
TEST(TAGPBExtensionField, ValuesDefaultsCopiesMergesAndEquality) {
  auto m = SampleMessage::message();
  EXPECT_EQ(m->getExtension(sampleExtension(kCount)), platform::Value(7));
  EXPECT_EQ(m->getExtension(sampleExtension(kBlob)), platform::Value(hexBytes("ab cd")));
  EXPECT_EQ(m->getExtension(sampleExtension(kColour)), platform::Value(1));
  // kRatio declares no default, so it reads the zeroed union as 0.0.
  EXPECT_EQ(m->getExtension(sampleExtension(kRatio)), platform::Value(0.0));
  EXPECT_TRUE(m->getExtension(sampleExtension(kNames)).isNull());  // a repeated extension has no default
  EXPECT_TRUE(m->sortedExtensionsInUse().empty());

  m->setExtension(sampleExtension(kColour), 3);
  m->addExtension(sampleExtension(kNames), "a");
  m->addExtension(sampleExtension(kNames), "b");
  // Replaces element 1 ("b") with "c"; the index must be below the count.
  m->setExtension(sampleExtension(kNames), 1, "c");
  m->setExtension(sampleExtension(kCount), 4);
  // Listed by field number (60, 61, 65), not in the order they were set.
  EXPECT_EQ(m->sortedExtensionsInUse(),
            (std::vector<const TAGPBExtensionField*>{&sampleExtension(kCount), &sampleExtension(kNames),
                                                     &sampleExtension(kColour)}));
  EXPECT_EQ(hexOf(m->data()), "e0 03 04 ea 03 01 61 ea 03 01 63 88 04 03");
  // Setting null clears the extension instead of storing a null value.
  m->setExtension(sampleExtension(kCount), nullptr);  // null clears
  EXPECT_FALSE(m->hasExtension(sampleExtension(kCount)));

  auto copy = m->copy();
  EXPECT_TRUE(copy->isEqual(*m));
  copy->addExtension(sampleExtension(kNames), "d");
  EXPECT_FALSE(copy->isEqual(*m));
  // Adding to the copy left the original's array at two elements.
  EXPECT_EQ(m->getExtension(sampleExtension(kNames)).count(), 2u);  // the copy's array is its own

  auto child = SampleChild::message();
  child->setId(1);
  auto other = SampleMessage::message();
  other->setExtension(sampleExtension(kChild), child);
  other->addExtension(sampleExtension(kNames), "e");
  other->setExtension(sampleExtension(kColour), 2);
  auto merged = m->copy();
  // The repeated names gain "e" after "a" and "c", colour is replaced with 2, and the child is
  // copied in.
  merged->mergeFrom(*other);
  EXPECT_EQ(textOf(*merged), "# [SampleMessage_names]\n61: \"a\"\n61: \"c\"\n61: \"e\"\n"
                             "63 {  # [SampleMessage_child]\n  id: 1\n}\n65: 2  # [SampleMessage_colour]\n");
  auto mergedChild = merged->getExtension(sampleExtension(kChild)).asObject<SampleChild>();
  // The merged message holds its own copy of the child, not other's object.
  EXPECT_NE(mergedChild, child);  // merged into a copy, not shared
  auto grandchild = SampleChild::message();
  grandchild->setText("x");
  auto third = SampleMessage::message();
  third->setExtension(sampleExtension(kChild), grandchild);
  // Merging a second child into a set one merges field by field: id 1 is kept and the text is
  // added.
  merged->mergeFrom(*third);
  EXPECT_EQ(hexOf(merged->getExtension(sampleExtension(kChild)).asObject<SampleChild>()->data()), "08 01 22 01 78");
  // The child first set on other is unchanged by either merge.
  EXPECT_EQ(hexOf(child->data()), "08 01");

  // clear() drops every extension, leaving nothing in use and nothing to write.
  m->clear();
  EXPECT_TRUE(m->sortedExtensionsInUse().empty());
  EXPECT_TRUE(m->data().empty());
}

// An autocreated, still unset message extension is ignored by isInitialized(); once a field is set
// on it, it counts, and it keeps the parent uninitialized until its id is set.
TEST(TAGPBExtensionField, AMessageExtensionCountsForIsInitialized) {
  auto m = SampleMessage::message();
  auto child = m->getExtension(sampleExtension(kChild)).asObject<SampleChild>();
  EXPECT_TRUE(m->isInitialized());  // autocreated, not set
  child->setText("no id");
  EXPECT_FALSE(m->isInitialized());
  child->setId(1);
  EXPECT_TRUE(m->isInitialized());

  auto item = SampleChild::message();
  item->setId(2);
  // kItem carries the set wire format option, so it is written as a message-set item after the
  // child extension; the computed size must still match.
  m->setExtension(sampleExtension(kItem), item);  // written as a message-set item
  EXPECT_EQ(hexOf(m->data()), "fa 03 09 08 01 22 05 6e 6f 20 69 64 0b 10 43 1a 02 08 02 0c");
  EXPECT_EQ(m->serializedSize(), m->data().size());
}

}  // namespace
}  // namespace fv
