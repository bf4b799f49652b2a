/*
 * Declares one final message class per descriptor-schema message. Each class derives from
 * TAGPBMessage of itself, inherits its constructors and exposes its class record through a static
 * messageClass(). Every field comes from a TAGPB_*_FIELD macro whose last argument numbers it from
 * 0 in declaration order; this is the same position a field record gives as hasIndex in the test's
 * OptionedMessage. Enums travel as int32 and are each paired with an exported
 * TAGPBGeneratedEnumDescriptor. Classes link through message fields: a file proto owns
 * TAGPBFileOptions and TAGPBSourceCodeInfo and a field proto owns TAGPBFieldOptions, while
 * repeated children sit in array fields.
 */
#pragma once
// Message classes of the protocol-buffer descriptor schema: messages that
// describe files, messages, fields, enums, services and their options. The
// runtime uses one of them itself: a field record may carry serialised
// field options, which its descriptor parses as TAGPBFieldOptions with the
// extension registry of the message's root class. The others are ordinary
// message classes (for reading and writing descriptor sets).
//
// Enum fields use the int32 accessors with the enums below; an enum field
// without an explicit default reads its first value when absent.
//
// Easy to get wrong: the root of these classes is TAGPBDescriptorRoot,
// whose registry is null; TAGPBObjectivecDescriptorRoot declares extension
// 1002 of TAGPBFileOptions, recognised only with its registry.

#include <cstdint>

#include "protobuf/TAGPBExtensionField.h"
#include "protobuf/TAGPBExtensionRegistry.h"
#include "protobuf/TAGPBGeneratedMessage.h"
#include "protobuf/TAGPBRootObject.h"

namespace fv {

// Values run from 1 to 18 with no zero member, so an absent type() reads 1, TypeDouble, as the
// test shows; the type field of TAGPBFieldDescriptorProto stores these numbers as plain int32.
enum TAGPBFieldDescriptorProto_Type : std::int32_t {
  TAGPBFieldDescriptorProto_TypeTypeDouble = 1,
  TAGPBFieldDescriptorProto_TypeTypeFloat = 2,
  TAGPBFieldDescriptorProto_TypeTypeInt64 = 3,
  TAGPBFieldDescriptorProto_TypeTypeUint64 = 4,
  TAGPBFieldDescriptorProto_TypeTypeInt32 = 5,
  TAGPBFieldDescriptorProto_TypeTypeFixed64 = 6,
  TAGPBFieldDescriptorProto_TypeTypeFixed32 = 7,
  TAGPBFieldDescriptorProto_TypeTypeBool = 8,
  TAGPBFieldDescriptorProto_TypeTypeString = 9,
  TAGPBFieldDescriptorProto_TypeTypeGroup = 10,
  TAGPBFieldDescriptorProto_TypeTypeMessage = 11,
  TAGPBFieldDescriptorProto_TypeTypeBytes = 12,
  TAGPBFieldDescriptorProto_TypeTypeUint32 = 13,
  TAGPBFieldDescriptorProto_TypeTypeEnum = 14,
  TAGPBFieldDescriptorProto_TypeTypeSfixed32 = 15,
  TAGPBFieldDescriptorProto_TypeTypeSfixed64 = 16,
  TAGPBFieldDescriptorProto_TypeTypeSint32 = 17,
  TAGPBFieldDescriptorProto_TypeTypeSint64 = 18,
};
// Exported descriptor of the enum above; every enum here is followed by a declaration of the same
// form, named after the enum with an EnumDescriptor suffix.
extern const TAGPBGeneratedEnumDescriptor TAGPBFieldDescriptorProto_TypeEnumDescriptor;

// No zero member here either, so an absent label() reads LabelOptional (1), the first value.
enum TAGPBFieldDescriptorProto_Label : std::int32_t {
  TAGPBFieldDescriptorProto_LabelLabelOptional = 1,
  TAGPBFieldDescriptorProto_LabelLabelRequired = 2,
  TAGPBFieldDescriptorProto_LabelLabelRepeated = 3,
};
extern const TAGPBGeneratedEnumDescriptor TAGPBFieldDescriptorProto_LabelEnumDescriptor;

// Enumerators are not in numeric order (100 is listed before 50), so code must not assume they
// ascend; ccApiCompatibility of TAGPBFileOptions carries them as int32.
enum TAGPBFileOptions_CompatibilityLevel : std::int32_t {
  TAGPBFileOptions_CompatibilityLevelNoCompatibility = 0,
  TAGPBFileOptions_CompatibilityLevelProto1Compatible = 100,
  TAGPBFileOptions_CompatibilityLevelDeprecatedProto1Compatible = 50,
};
extern const TAGPBGeneratedEnumDescriptor TAGPBFileOptions_CompatibilityLevelEnumDescriptor;

// Numbered from 1; an absent optimizeFor() reads OptimizeModeSpeed, the first value, which the
// test checks.
enum TAGPBFileOptions_OptimizeMode : std::int32_t {
  TAGPBFileOptions_OptimizeModeSpeed = 1,
  TAGPBFileOptions_OptimizeModeCodeSize = 2,
  TAGPBFileOptions_OptimizeModeLiteRuntime = 3,
};
extern const TAGPBGeneratedEnumDescriptor TAGPBFileOptions_OptimizeModeEnumDescriptor;

// Carried by ctype of TAGPBFieldOptions, the class the runtime parses from a field record's
// options.
enum TAGPBFieldOptions_CType : std::int32_t {
  TAGPBFieldOptions_CTypeString = 0,
  TAGPBFieldOptions_CTypeCord = 1,
  TAGPBFieldOptions_CTypeStringPiece = 2,
};
extern const TAGPBGeneratedEnumDescriptor TAGPBFieldOptions_CTypeEnumDescriptor;

// Carried by jtype of TAGPBFieldOptions as an int32; values start at 0.
enum TAGPBFieldOptions_JType : std::int32_t {
  TAGPBFieldOptions_JTypeNormal = 0,
  TAGPBFieldOptions_JTypeBytes = 1,
  TAGPBFieldOptions_JTypeExperimentalByteBuffer = 2,
};
extern const TAGPBGeneratedEnumDescriptor TAGPBFieldOptions_JTypeEnumDescriptor;

// Carried by jstype of TAGPBFieldOptions; like CType and JType it starts at 0, unlike the field
// Type and Label enums, which start at 1.
enum TAGPBFieldOptions_JSType : std::int32_t {
  TAGPBFieldOptions_JSTypeJsNormal = 0,
  TAGPBFieldOptions_JSTypeJsString = 1,
  TAGPBFieldOptions_JSTypeJsNumber = 2,
};
extern const TAGPBGeneratedEnumDescriptor TAGPBFieldOptions_JSTypeEnumDescriptor;

// Carried by protocol of TAGPBMethodOptions; stream options declare no protocol field.
enum TAGPBMethodOptions_Protocol : std::int32_t {
  TAGPBMethodOptions_ProtocolTcp = 0,
  TAGPBMethodOptions_ProtocolUdp = 1,
};
extern const TAGPBGeneratedEnumDescriptor TAGPBMethodOptions_ProtocolEnumDescriptor;

// Shared by securityLevel of TAGPBMethodOptions and of TAGPBStreamOptions, whose field is
// annotated with this method-options enum.
enum TAGPBMethodOptions_SecurityLevel : std::int32_t {
  TAGPBMethodOptions_SecurityLevelNone = 0,
  TAGPBMethodOptions_SecurityLevelIntegrity = 1,
  TAGPBMethodOptions_SecurityLevelPrivacyAndIntegrity = 2,
  TAGPBMethodOptions_SecurityLevelStrongPrivacyAndIntegrity = 3,
};
extern const TAGPBGeneratedEnumDescriptor TAGPBMethodOptions_SecurityLevelEnumDescriptor;

// One enum for two fields: responseFormat and requestFormat of TAGPBMethodOptions both use it.
enum TAGPBMethodOptions_Format : std::int32_t {
  TAGPBMethodOptions_FormatUncompressed = 0,
  TAGPBMethodOptions_FormatZippyCompressed = 1,
};
extern const TAGPBGeneratedEnumDescriptor TAGPBMethodOptions_FormatEnumDescriptor;

// Used by logLevel of both method and stream options. An absent method logLevel reads
// LogHeaderAndNonPrivatePayloadInternal (2) rather than the first value, so that field has its own
// default.
enum TAGPBMethodOptions_LogLevel : std::int32_t {
  TAGPBMethodOptions_LogLevelLogNone = 0,
  TAGPBMethodOptions_LogLevelLogHeaderOnly = 1,
  TAGPBMethodOptions_LogLevelLogHeaderAndNonPrivatePayloadInternal = 2,
  TAGPBMethodOptions_LogLevelLogHeaderAndFilteredPayload = 3,
  TAGPBMethodOptions_LogLevelLogHeaderAndPayload = 4,
};
extern const TAGPBGeneratedEnumDescriptor TAGPBMethodOptions_LogLevelEnumDescriptor;

// Carried by tokenUnit of TAGPBStreamOptions; method options declare no matching field.
enum TAGPBStreamOptions_TokenUnit : std::int32_t {
  TAGPBStreamOptions_TokenUnitMessage = 0,
  TAGPBStreamOptions_TokenUnitByte = 1,
};
extern const TAGPBGeneratedEnumDescriptor TAGPBStreamOptions_TokenUnitEnumDescriptor;

// Outermost message of a descriptor set; its only field is the repeated fileArray at position 0.
class TAGPBFileDescriptorSet final : public TAGPBMessage<TAGPBFileDescriptorSet> {
 public:
  using TAGPBMessage::TAGPBMessage;
  // Class record of this type; as the test shows for OptionedMessage, its descriptor() holds the
  // field records in declaration order.
  static const TAGPBMessageClass& messageClass();

  TAGPB_ARRAY_FIELD(fileArray, FileArray, 0)
};

// Several fields read non-zero defaults when absent: ccApiVersion 2, szlApiVersion 1,
// javaUseJavaproto2 true and optimizeFor Speed, as the test checks. Reading a default neither sets
// the has bit (hasCcApiVersion() stays false) nor writes anything to data().
class TAGPBFileOptions final : public TAGPBMessage<TAGPBFileOptions> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  // Positions run from 0 to 27 in declaration order, ending with uninterpretedOptionArray.
  TAGPB_STRING_FIELD(javaPackage, JavaPackage, 0)
  TAGPB_INT32_FIELD(ccApiVersion, CcApiVersion, 1)
  TAGPB_INT32_FIELD(pyApiVersion, PyApiVersion, 2)
  TAGPB_INT32_FIELD(javaApiVersion, JavaApiVersion, 3)
  TAGPB_BOOL_FIELD(javaUseJavaproto2, JavaUseJavaproto2, 4)
  TAGPB_BOOL_FIELD(javaJava5Enums, JavaJava5Enums, 5)
  TAGPB_STRING_FIELD(javaOuterClassname, JavaOuterClassname, 6)
  TAGPB_INT32_FIELD(optimizeFor, OptimizeFor, 7)  // TAGPBFileOptions_OptimizeMode
  TAGPB_BOOL_FIELD(javaMultipleFiles, JavaMultipleFiles, 8)
  TAGPB_STRING_FIELD(goPackage, GoPackage, 9)
  TAGPB_STRING_FIELD(javascriptPackage, JavascriptPackage, 10)
  TAGPB_BOOL_FIELD(javaGenerateRpcBaseimpl, JavaGenerateRpcBaseimpl, 11)
  TAGPB_INT32_FIELD(szlApiVersion, SzlApiVersion, 12)
  TAGPB_INT32_FIELD(ccApiCompatibility, CcApiCompatibility, 13)  // TAGPBFileOptions_CompatibilityLevel
  TAGPB_BOOL_FIELD(ccGenericServices, CcGenericServices, 14)
  TAGPB_BOOL_FIELD(javaGenericServices, JavaGenericServices, 15)
  TAGPB_BOOL_FIELD(pyGenericServices, PyGenericServices, 16)
  TAGPB_STRING_FIELD(javaAltApiPackage, JavaAltApiPackage, 17)
  TAGPB_BOOL_FIELD(javaGenerateEqualsAndHash, JavaGenerateEqualsAndHash, 18)
  TAGPB_BOOL_FIELD(javaUseJavastrings, JavaUseJavastrings, 19)
  TAGPB_BOOL_FIELD(ccProtoArrayCompatible, CcProtoArrayCompatible, 20)
  TAGPB_BOOL_FIELD(deprecated, Deprecated, 21)
  TAGPB_BOOL_FIELD(ccUtf8Verification, CcUtf8Verification, 22)
  TAGPB_BOOL_FIELD(ccProto1TextFormat, CcProto1TextFormat, 23)
  TAGPB_BOOL_FIELD(javaEnableDualGenerateMutableApi, JavaEnableDualGenerateMutableApi, 24)
  TAGPB_BOOL_FIELD(javaStringCheckUtf8, JavaStringCheckUtf8, 25)
  TAGPB_BOOL_FIELD(javaMutableApi, JavaMutableApi, 26)
  TAGPB_ARRAY_FIELD(uninterpretedOptionArray, UninterpretedOptionArray, 27)
};

// Carried by TAGPBFileDescriptorProto as its sourceCodeInfo; holds a single repeated field,
// locationArray.
class TAGPBSourceCodeInfo final : public TAGPBMessage<TAGPBSourceCodeInfo> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_ARRAY_FIELD(locationArray, LocationArray, 0)
};

// Gathers one file's description: name and package strings, repeated dependency, type, service and
// extension lists, and two single submessages, options (TAGPBFileOptions) and sourceCodeInfo
// (TAGPBSourceCodeInfo).
class TAGPBFileDescriptorProto final : public TAGPBMessage<TAGPBFileDescriptorProto> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  // publicDependencyArray and weakDependencyArray come after the submessages at positions 9 and
  // 10, so positions follow declaration order, not grouping by kind.
  TAGPB_STRING_FIELD(name, Name, 0)
  TAGPB_STRING_FIELD(package, Package, 1)
  TAGPB_ARRAY_FIELD(dependencyArray, DependencyArray, 2)
  TAGPB_ARRAY_FIELD(messageTypeArray, MessageTypeArray, 3)
  TAGPB_ARRAY_FIELD(enumTypeArray, EnumTypeArray, 4)
  TAGPB_ARRAY_FIELD(serviceArray, ServiceArray, 5)
  TAGPB_ARRAY_FIELD(extensionArray, ExtensionArray, 6)
  TAGPB_MESSAGE_FIELD(TAGPBFileOptions, options, Options, 7)
  TAGPB_MESSAGE_FIELD(TAGPBSourceCodeInfo, sourceCodeInfo, SourceCodeInfo, 8)
  TAGPB_ARRAY_FIELD(publicDependencyArray, PublicDependencyArray, 9)
  TAGPB_ARRAY_FIELD(weakDependencyArray, WeakDependencyArray, 10)
};

// Options submessage of TAGPBDescriptorProto; besides three bools it has four repeated fields, the
// last being uninterpretedOptionArray.
class TAGPBMessageOptions final : public TAGPBMessage<TAGPBMessageOptions> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_BOOL_FIELD(messageSetWireFormat, MessageSetWireFormat, 0)
  TAGPB_BOOL_FIELD(noStandardDescriptorAccessor, NoStandardDescriptorAccessor, 1)
  TAGPB_BOOL_FIELD(deprecated, Deprecated, 2)
  TAGPB_ARRAY_FIELD(experimentalJavaMessageInterfaceArray, ExperimentalJavaMessageInterfaceArray, 3)
  TAGPB_ARRAY_FIELD(experimentalJavaBuilderInterfaceArray, ExperimentalJavaBuilderInterfaceArray, 4)
  TAGPB_ARRAY_FIELD(experimentalJavaInterfaceExtendsArray, ExperimentalJavaInterfaceExtendsArray, 5)
  TAGPB_ARRAY_FIELD(uninterpretedOptionArray, UninterpretedOptionArray, 6)
};

// Describes one message type: its fields, nested types, enums, extension ranges, extensions and
// oneof declarations are all repeated, and options is a single TAGPBMessageOptions.
class TAGPBDescriptorProto final : public TAGPBMessage<TAGPBDescriptorProto> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_STRING_FIELD(name, Name, 0)
  TAGPB_ARRAY_FIELD(fieldArray, FieldArray, 1)
  TAGPB_ARRAY_FIELD(nestedTypeArray, NestedTypeArray, 2)
  TAGPB_ARRAY_FIELD(enumTypeArray, EnumTypeArray, 3)
  TAGPB_ARRAY_FIELD(extensionRangeArray, ExtensionRangeArray, 4)
  TAGPB_ARRAY_FIELD(extensionArray, ExtensionArray, 5)
  TAGPB_MESSAGE_FIELD(TAGPBMessageOptions, options, Options, 6)
  TAGPB_ARRAY_FIELD(oneofDeclArray, OneofDeclArray, 7)
};

// Holds one extension range as two int32 fields, start at position 0 and end at 1.
class TAGPBDescriptorProto_ExtensionRange final : public TAGPBMessage<TAGPBDescriptorProto_ExtensionRange> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_INT32_FIELD(start, Start, 0)
  TAGPB_INT32_FIELD(end, End, 1)
};

// A field record without fieldOptions yields null for them rather than a default instance.
// Extensions in the bytes, like the test's field 50000, are readable through getExtension once
// parsed with a registry that knows them.
class TAGPBFieldOptions final : public TAGPBMessage<TAGPBFieldOptions> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_INT32_FIELD(ctype, Ctype, 0)  // TAGPBFieldOptions_CType
  TAGPB_BOOL_FIELD(packed, Packed, 1)
  TAGPB_BOOL_FIELD(deprecated, Deprecated, 2)
  TAGPB_INT32_FIELD(jtype, Jtype, 3)  // TAGPBFieldOptions_JType
  TAGPB_BOOL_FIELD(lazy, Lazy, 4)
  TAGPB_INT32_FIELD(jstype, Jstype, 5)  // TAGPBFieldOptions_JSType
  TAGPB_STRING_FIELD(experimentalMapKey, ExperimentalMapKey, 6)
  TAGPB_BOOL_FIELD(weak, Weak, 7)
  TAGPB_ARRAY_FIELD(upgradedOptionArray, UpgradedOptionArray, 8)
  TAGPB_BOOL_FIELD(deprecatedRawMessage, DeprecatedRawMessage, 9)
  TAGPB_ARRAY_FIELD(uninterpretedOptionArray, UninterpretedOptionArray, 10)
};

// Describes one field; label and type read Optional and Double when absent because neither enum
// has a zero member, and options is a TAGPBFieldOptions submessage.
class TAGPBFieldDescriptorProto final : public TAGPBMessage<TAGPBFieldDescriptorProto> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_STRING_FIELD(name, Name, 0)
  TAGPB_STRING_FIELD(extendee, Extendee, 1)
  TAGPB_INT32_FIELD(number, Number, 2)
  TAGPB_INT32_FIELD(label, Label, 3)  // TAGPBFieldDescriptorProto_Label
  TAGPB_INT32_FIELD(type, Type, 4)  // TAGPBFieldDescriptorProto_Type
  TAGPB_STRING_FIELD(typeName, TypeName, 5)
  TAGPB_STRING_FIELD(defaultValue, DefaultValue, 6)
  TAGPB_MESSAGE_FIELD(TAGPBFieldOptions, options, Options, 7)
  TAGPB_INT32_FIELD(oneofIndex, OneofIndex, 8)
};

// Names a oneof declaration; it has one string field.
class TAGPBOneofDescriptorProto final : public TAGPBMessage<TAGPBOneofDescriptorProto> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_STRING_FIELD(name, Name, 0)
};

// Options of an enum: a string, two bools and the repeated uninterpretedOptionArray.
class TAGPBEnumOptions final : public TAGPBMessage<TAGPBEnumOptions> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_STRING_FIELD(proto1Name, Proto1Name, 0)
  TAGPB_BOOL_FIELD(allowAlias, AllowAlias, 1)
  TAGPB_BOOL_FIELD(deprecated, Deprecated, 2)
  TAGPB_ARRAY_FIELD(uninterpretedOptionArray, UninterpretedOptionArray, 3)
};

// Describes one enum: its values in valueArray and a TAGPBEnumOptions submessage.
class TAGPBEnumDescriptorProto final : public TAGPBMessage<TAGPBEnumDescriptorProto> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_STRING_FIELD(name, Name, 0)
  TAGPB_ARRAY_FIELD(valueArray, ValueArray, 1)
  TAGPB_MESSAGE_FIELD(TAGPBEnumOptions, options, Options, 2)
};

// Options of a single enum value: one bool and the repeated uninterpretedOptionArray.
class TAGPBEnumValueOptions final : public TAGPBMessage<TAGPBEnumValueOptions> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_BOOL_FIELD(deprecated, Deprecated, 0)
  TAGPB_ARRAY_FIELD(uninterpretedOptionArray, UninterpretedOptionArray, 1)
};

// Names one enum value together with its number and a TAGPBEnumValueOptions submessage.
class TAGPBEnumValueDescriptorProto final : public TAGPBMessage<TAGPBEnumValueDescriptorProto> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_STRING_FIELD(name, Name, 0)
  TAGPB_INT32_FIELD(number, Number, 1)
  TAGPB_MESSAGE_FIELD(TAGPBEnumValueOptions, options, Options, 2)
};

// An absent failureDetectionDelay reads -1.0, not 0, as the test checks.
class TAGPBServiceOptions final : public TAGPBMessage<TAGPBServiceOptions> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_DOUBLE_FIELD(failureDetectionDelay, FailureDetectionDelay, 0)
  TAGPB_BOOL_FIELD(multicastStub, MulticastStub, 1)
  TAGPB_BOOL_FIELD(deprecated, Deprecated, 2)
  TAGPB_ARRAY_FIELD(uninterpretedOptionArray, UninterpretedOptionArray, 3)
};

// Describes a service: methods and streams are repeated, and options is a TAGPBServiceOptions.
class TAGPBServiceDescriptorProto final : public TAGPBMessage<TAGPBServiceDescriptorProto> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_STRING_FIELD(name, Name, 0)
  TAGPB_ARRAY_FIELD(methodArray, MethodArray, 1)
  TAGPB_MESSAGE_FIELD(TAGPBServiceOptions, options, Options, 2)
  TAGPB_ARRAY_FIELD(streamArray, StreamArray, 3)
};

// Several fields default to values other than zero: deadline -1.0, clientLogging 256,
// legacyClientInitialTokens -1 and logLevel LogHeaderAndNonPrivatePayloadInternal. clientLogging
// is encoded as sint32, so setting it to -1 writes a zigzag varint of 1 after the tag, two bytes
// in all.
class TAGPBMethodOptions final : public TAGPBMessage<TAGPBMethodOptions> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_INT32_FIELD(protocol, Protocol, 0)  // TAGPBMethodOptions_Protocol
  TAGPB_DOUBLE_FIELD(deadline, Deadline, 1)
  TAGPB_BOOL_FIELD(duplicateSuppression, DuplicateSuppression, 2)
  TAGPB_BOOL_FIELD(failFast, FailFast, 3)
  TAGPB_INT32_FIELD(clientLogging, ClientLogging, 4)
  TAGPB_INT32_FIELD(serverLogging, ServerLogging, 5)
  TAGPB_INT32_FIELD(securityLevel, SecurityLevel, 6)  // TAGPBMethodOptions_SecurityLevel
  TAGPB_INT32_FIELD(responseFormat, ResponseFormat, 7)  // TAGPBMethodOptions_Format
  TAGPB_INT32_FIELD(requestFormat, RequestFormat, 8)  // TAGPBMethodOptions_Format
  TAGPB_STRING_FIELD(streamType, StreamType, 9)
  TAGPB_STRING_FIELD(securityLabel, SecurityLabel, 10)
  TAGPB_BOOL_FIELD(clientStreaming, ClientStreaming, 11)
  TAGPB_BOOL_FIELD(serverStreaming, ServerStreaming, 12)
  TAGPB_STRING_FIELD(legacyStreamType, LegacyStreamType, 13)
  TAGPB_STRING_FIELD(legacyResultType, LegacyResultType, 14)
  TAGPB_INT64_FIELD(legacyClientInitialTokens, LegacyClientInitialTokens, 15)
  TAGPB_INT64_FIELD(legacyServerInitialTokens, LegacyServerInitialTokens, 16)
  TAGPB_BOOL_FIELD(endUserCredsRequested, EndUserCredsRequested, 17)
  TAGPB_INT32_FIELD(logLevel, LogLevel, 18)  // TAGPBMethodOptions_LogLevel
  TAGPB_BOOL_FIELD(deprecated, Deprecated, 19)
  TAGPB_ARRAY_FIELD(uninterpretedOptionArray, UninterpretedOptionArray, 20)
};

// Describes one method by name, input and output type names, and a TAGPBMethodOptions submessage.
class TAGPBMethodDescriptorProto final : public TAGPBMessage<TAGPBMethodDescriptorProto> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_STRING_FIELD(name, Name, 0)
  TAGPB_STRING_FIELD(inputType, InputType, 1)
  TAGPB_STRING_FIELD(outputType, OutputType, 2)
  TAGPB_MESSAGE_FIELD(TAGPBMethodOptions, options, Options, 3)
};

// Stream counterpart of TAGPBMethodOptions with many of the same fields; an absent serverLogging
// reads 256, as the test checks.
class TAGPBStreamOptions final : public TAGPBMessage<TAGPBStreamOptions> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_INT64_FIELD(clientInitialTokens, ClientInitialTokens, 0)
  TAGPB_INT64_FIELD(serverInitialTokens, ServerInitialTokens, 1)
  TAGPB_INT32_FIELD(tokenUnit, TokenUnit, 2)  // TAGPBStreamOptions_TokenUnit
  TAGPB_INT32_FIELD(securityLevel, SecurityLevel, 3)  // TAGPBMethodOptions_SecurityLevel
  TAGPB_STRING_FIELD(securityLabel, SecurityLabel, 4)
  TAGPB_INT32_FIELD(clientLogging, ClientLogging, 5)
  TAGPB_INT32_FIELD(serverLogging, ServerLogging, 6)
  TAGPB_DOUBLE_FIELD(deadline, Deadline, 7)
  TAGPB_BOOL_FIELD(failFast, FailFast, 8)
  TAGPB_BOOL_FIELD(endUserCredsRequested, EndUserCredsRequested, 9)
  TAGPB_INT32_FIELD(logLevel, LogLevel, 10)  // TAGPBMethodOptions_LogLevel
  TAGPB_BOOL_FIELD(deprecated, Deprecated, 11)
  TAGPB_ARRAY_FIELD(uninterpretedOptionArray, UninterpretedOptionArray, 12)
};

// Describes a stream by name, client and server message type names, and a TAGPBStreamOptions
// submessage.
class TAGPBStreamDescriptorProto final : public TAGPBMessage<TAGPBStreamDescriptorProto> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_STRING_FIELD(name, Name, 0)
  TAGPB_STRING_FIELD(clientMessageType, ClientMessageType, 1)
  TAGPB_STRING_FIELD(serverMessageType, ServerMessageType, 2)
  TAGPB_MESSAGE_FIELD(TAGPBStreamOptions, options, Options, 3)
};

// A name and a value, both strings.
class TAGPBFieldOptions_UpgradedOption final : public TAGPBMessage<TAGPBFieldOptions_UpgradedOption> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_STRING_FIELD(name, Name, 0)
  TAGPB_STRING_FIELD(value, Value, 1)
};

// isInitialized() is false while any name part lacks a required field. The test's option, with a
// namePart but no isExtension, fails until isExtension is set, even to false. stringValue is
// declared as bytes, not string.
class TAGPBUninterpretedOption final : public TAGPBMessage<TAGPBUninterpretedOption> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_ARRAY_FIELD(nameArray, NameArray, 0)
  TAGPB_STRING_FIELD(identifierValue, IdentifierValue, 1)
  TAGPB_UINT64_FIELD(positiveIntValue, PositiveIntValue, 2)
  TAGPB_INT64_FIELD(negativeIntValue, NegativeIntValue, 3)
  TAGPB_DOUBLE_FIELD(doubleValue, DoubleValue, 4)
  TAGPB_BYTES_FIELD(stringValue, StringValue, 5)
  TAGPB_STRING_FIELD(aggregateValue, AggregateValue, 6)
};

// Both fields are required; a part with only one set leaves its enclosing option uninitialized.
class TAGPBUninterpretedOption_NamePart final : public TAGPBMessage<TAGPBUninterpretedOption_NamePart> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_STRING_FIELD(namePart, NamePart, 0)
  TAGPB_BOOL_FIELD(isExtension, IsExtension, 1)
};

// pathArray and spanArray are repeated int32 fields recognised only in packed form. An unpacked
// path element is not added to pathArray but kept as an unknown field, as the test shows.
class TAGPBSourceCodeInfo_Location final : public TAGPBMessage<TAGPBSourceCodeInfo_Location> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_ARRAY_FIELD(pathArray, PathArray, 0)
  TAGPB_ARRAY_FIELD(spanArray, SpanArray, 1)
  TAGPB_STRING_FIELD(leadingComments, LeadingComments, 2)
  TAGPB_STRING_FIELD(trailingComments, TrailingComments, 3)
};

// The type of extension 1002 of TAGPBFileOptions; an absent camelcaseOutputFilename reads true.
class TAGPBObjectiveCFileOptions final : public TAGPBMessage<TAGPBObjectiveCFileOptions> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_STRING_FIELD(package, Package, 0)
  TAGPB_STRING_FIELD(classPrefix, ClassPrefix, 1)
  TAGPB_BOOL_FIELD(camelcaseOutputFilename, CamelcaseOutputFilename, 2)
};
// The root of the schema's classes; it declares no extensions.
class TAGPBDescriptorRoot final : public TAGPBRootObject {};

// Declares extension 1002 of TAGPBFileOptions, a TAGPBObjectiveCFileOptions
// ("TAGPBObjectivecDescriptorRoot_objectivecFileOptions").
class TAGPBObjectivecDescriptorRoot final : public TAGPBRootObject {
 public:
  // Registry holding objectivecFileOptions(). Parsing TAGPBFileOptions with it turns extension
  // 1002 into a TAGPBObjectiveCFileOptions, reached through getExtension.
  static const TAGPBExtensionRegistry* extensionRegistry();
  // Extension field used as the key for hasExtension and getExtension on TAGPBFileOptions; a
  // message parsed without this root's registry reports hasExtension false for it.
  static const TAGPBExtensionField& objectivecFileOptions();
};

}  // namespace fv
