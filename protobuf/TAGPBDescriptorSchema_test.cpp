/*
 * Exercises the schema classes through the message API: defaults read when fields are absent,
 * packed-only source-location paths, extension 1002 recognised only with its root's registry,
 * required fields of a name part, and field options parsed from a field record with the root's
 * registry. Round trips compare data() with the input to show that unrecognised bytes survive
 * unchanged.
 */
#include "protobuf/TAGPBDescriptorSchema.h"

#include <gtest/gtest.h>

#include "protobuf/TAGPBTestSupport.h"
#include "protobuf/TAGPBTextFormat.h"

namespace fv {
namespace {

using pbtest::hexBytes;
using pbtest::hexOf;
using DT = TAGPBDataType;

using pbtest::textOf;

// Defaults are read without storing anything: no has bit is set and data() stays empty until a
// setter runs.
TEST(TAGPBDescriptorSchema, AbsentOptionsReadTheirDefaults) {
  auto file = TAGPBFileOptions::message();
  EXPECT_EQ(file->ccApiVersion(), 2);
  EXPECT_EQ(file->optimizeFor(), TAGPBFileOptions_OptimizeModeSpeed);
  EXPECT_TRUE(file->javaUseJavaproto2());
  EXPECT_EQ(file->szlApiVersion(), 1);
  EXPECT_FALSE(file->deprecated());
  EXPECT_FALSE(file->hasCcApiVersion());

  auto field = TAGPBFieldDescriptorProto::message();
  EXPECT_EQ(field->label(), TAGPBFieldDescriptorProto_LabelLabelOptional);
  EXPECT_EQ(field->type(), TAGPBFieldDescriptorProto_TypeTypeDouble);

  auto method = TAGPBMethodOptions::message();
  EXPECT_EQ(method->deadline(), -1.0);
  EXPECT_EQ(method->clientLogging(), 256);
  EXPECT_EQ(method->legacyClientInitialTokens(), -1);
  EXPECT_EQ(method->logLevel(), TAGPBMethodOptions_LogLevelLogHeaderAndNonPrivatePayloadInternal);
  EXPECT_EQ(TAGPBServiceOptions::message()->failureDetectionDelay(), -1.0);
  EXPECT_EQ(TAGPBStreamOptions::message()->serverLogging(), 256);
  EXPECT_TRUE(TAGPBObjectiveCFileOptions::message()->camelcaseOutputFilename());

  // Casts to the common base so one loop checks both message types.
  for (auto* message : {static_cast<TAGPBGeneratedMessage*>(file.get()), static_cast<TAGPBGeneratedMessage*>(method.get())}) {
    EXPECT_TRUE(message->data().empty());
  }
  // sint32 fields are zigzag-encoded.
  method->setClientLogging(-1);
  // Zigzag maps -1 to 1, so the value after the tag is the single byte 01.
  EXPECT_EQ(hexOf(method->data()), "58 01");
}

// A packed path and span parse into their arrays and reserialise byte for byte.
TEST(TAGPBDescriptorSchema, SourceLocationPathsAreRecognisedOnlyPacked) {
  auto packed = TAGPBSourceCodeInfo_Location::parseFromData(hexBytes("0a 02 04 00 12 03 01 02 03"));
  EXPECT_EQ(packed->pathArray()->count(), 2u);
  EXPECT_EQ(packed->spanArray()->int32AtIndex(2), 3);
  EXPECT_EQ(hexOf(packed->data()), "0a 02 04 00 12 03 01 02 03");

  // The unpacked form of field 1 does not fill pathArray; it is printed under unknown fields
  // instead.
  auto unpacked = TAGPBSourceCodeInfo_Location::parseFromData(hexBytes("08 04"));
  EXPECT_EQ(unpacked->pathArray()->count(), 0u);
  EXPECT_EQ(textOf(*unpacked), "# --- Unknown fields ---\n1: 4\n");
}

TEST(TAGPBDescriptorSchema, TheObjectivecFileOptionsExtensionIsReadWithItsRootsRegistry) {
  const platform::Bytes input = hexBytes("0a 01 61 d2 3e 04 12 02 50 58");  // javaPackage "a", extension 1002
  const TAGPBExtensionField& extension = TAGPBObjectivecDescriptorRoot::objectivecFileOptions();

  // TAGPBDescriptorRoot's registry is null, so extension 1002 stays unknown, but its bytes are
  // kept and reserialised unchanged.
  auto plain = TAGPBFileOptions::parseFromData(input, TAGPBDescriptorRoot::extensionRegistry());
  EXPECT_FALSE(plain->hasExtension(extension));
  EXPECT_EQ(hexOf(plain->data()), hexOf(input));

  // With the Objective-C root's registry the same bytes yield a TAGPBObjectiveCFileOptions. It is
  // printed under its number with the extension's name as a comment and still reserialises to the
  // input.
  auto options = TAGPBFileOptions::parseFromData(input, TAGPBObjectivecDescriptorRoot::extensionRegistry());
  auto objectivec = options->getExtension(extension).asObject<TAGPBObjectiveCFileOptions>();
  ASSERT_NE(objectivec, nullptr);
  EXPECT_EQ(objectivec->classPrefix(), "PX");
  EXPECT_EQ(textOf(*options),
            "java_package: \"a\"\n1002 {  # [TAGPBObjectivecDescriptorRoot_objectivecFileOptions]\n"
            "  class_prefix: \"PX\"\n}\n");
  EXPECT_EQ(hexOf(options->data()), hexOf(input));
}

// The parsed name part has namePart but no isExtension; setting isExtension to false supplies the
// missing required field.
TEST(TAGPBDescriptorSchema, ANamePartNeedsBothOfItsRequiredFields) {
  auto option = TAGPBUninterpretedOption::parseFromData(hexBytes("12 03 0a 01 61 31 00 00 00 00 00 00 f0 3f"));
  EXPECT_EQ(option->doubleValue(), 1.0);
  EXPECT_FALSE(option->isInitialized());
  auto part = option->nameArray()->objectAtIndex(0).asObject<TAGPBUninterpretedOption_NamePart>();
  part->setIsExtension(false);
  EXPECT_TRUE(option->isInitialized());
}

// A message class whose field record carries serialised field options,
// parsed with the registry of the class's root.
constexpr TAGPBExtensionDescription kMarkerExtension = {
    .singletonName = "OptionsRoot_marker", .dataType = DT::Int32, .extendedClass = "TAGPBFieldOptions",
    .fieldNumber = 50000};

// Created once and never freed, so the returned reference and the pointer the registry keeps stay
// valid for the whole test run.
const TAGPBExtensionField& markerExtension() {
  static const TAGPBExtensionField* extension = new TAGPBExtensionField(kMarkerExtension);
  return *extension;
}

// Built on first call and cached; it holds only the marker extension, so field 50000 of
// TAGPBFieldOptions is recognised when the record's options are parsed.
const TAGPBExtensionRegistry* optionsRootRegistry() {
  static const TAGPBExtensionRegistry* registry = [] {
    auto* built = new TAGPBExtensionRegistry;
    built->addExtension(&markerExtension());
    return built;
  }();
  return registry;
}

// packed: true, then extension 50000 = 7
constexpr std::uint8_t kFieldOptions[] = {0, 0, 0, 6, 0x10, 0x01, 0x80, 0xb5, 0x18, 0x07};

class OptionedMessage final : public TAGPBMessage<OptionedMessage> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();
  TAGPB_ARRAY_FIELD(numberArray, NumberArray, 0)
  TAGPB_INT32_FIELD(plain, Plain, 1)
};

// Only numberArray's record carries fieldOptions; plain's has none, which the test expects to come
// back as null.
constexpr TAGPBMessageFieldDescription kOptionedFields[] = {
    {.name = "numberArray", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRepeated, .dataType = DT::Int32,
     .fieldOptions = kFieldOptions},
    {.name = "plain", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::Int32},
};

// Passes the registry function itself, not its result, as the root's extension registry.
TAGPB_DEFINE_MESSAGE_CLASS(OptionedMessage, {.fields = kOptionedFields, .rootExtensionRegistry = &optionsRootRegistry})

TEST(TAGPBDescriptorSchema, FieldOptionsOfARecordAreParsedWithTheRootsRegistry) {
  const TAGPBDescriptor& descriptor = OptionedMessage::messageClass().descriptor();
  const auto& options = descriptor.fields()[0].fieldOptions();
  ASSERT_NE(options, nullptr);
  EXPECT_TRUE(options->packed());
  EXPECT_EQ(options->getExtension(markerExtension()), platform::Value(7));
  EXPECT_EQ(descriptor.fields()[1].fieldOptions(), nullptr);
}

}  // namespace
}  // namespace fv
