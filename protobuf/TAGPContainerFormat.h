#pragma once
// The tag-manager container format: the messages a container travels and
// is stored as. A container resource (TAGPResource) holds tables of values,
// properties, function calls (macros, tags, predicates) and rules that
// refer to each other by index into those tables; a container fetch answers
// a TAGPSupplementedResource, the disk cache stores a
// TAGPResourceWithMetadata, a container file in the application bundle
// holds a TAGPResource. The field numbers, types and labels are the format;
// no repeated field is packed, so each element has its own tag.
//
// The classes add nothing to the message runtime but their tables and
// accessors. Enum fields use the int32 accessors with the enums below.
//
// Easy to get wrong: the serving side's index form of a value is extension
// 101 of TAGPValue (TAGPServingValue::ext()), recognised only when the parse
// is given a registry that holds it, e.g. TAGPServingRoot::extensionRegistry();
// without one its bytes stay in the unknown fields. Parsing never checks the
// required fields: call isInitialized().

#include <cstdint>

#include "protobuf/TAGPBExtensionField.h"
#include "protobuf/TAGPBExtensionRegistry.h"
#include "protobuf/TAGPBGeneratedMessage.h"
#include "protobuf/TAGPBRootObject.h"

namespace fv {

// Declared with the format; no field uses it.
enum TAGPResourceType : std::int32_t {
  TAGPResourceTypeJsResource = 1,
  TAGPResourceTypeNsResource = 2,
  TAGPResourceTypePixelCollection = 3,
  TAGPResourceTypeSetCookie = 4,
  TAGPResourceTypeGetCookie = 5,
  TAGPResourceTypeClearCache = 6,
  TAGPResourceTypeRawProto = 7,
};
extern const TAGPBGeneratedEnumDescriptor TAGPResourceTypeEnumDescriptor;

enum TAGPResourceState : std::int32_t {
  TAGPResourceStatePreview = 1,
  TAGPResourceStateLive = 2,
};
extern const TAGPBGeneratedEnumDescriptor TAGPResourceStateEnumDescriptor;

enum TAGPCacheOption_CacheLevel : std::int32_t {
  TAGPCacheOption_CacheLevelNoCache = 1,
  TAGPCacheOption_CacheLevelPrivateValue = 2,
  TAGPCacheOption_CacheLevelPublicValue = 3,
};
extern const TAGPBGeneratedEnumDescriptor TAGPCacheOption_CacheLevelEnumDescriptor;

enum TAGPValue_Type : std::int32_t {
  TAGPValue_TypeString = 1,
  TAGPValue_TypeList = 2,
  TAGPValue_TypeMap = 3,
  TAGPValue_TypeMacroReference = 4,
  TAGPValue_TypeFunctionId = 5,
  TAGPValue_TypeInteger = 6,
  TAGPValue_TypeTemplateValue = 7,
  TAGPValue_TypeBoolean = 8,
  TAGPValue_TypeTagReference = 9,
};
extern const TAGPBGeneratedEnumDescriptor TAGPValue_TypeEnumDescriptor;

enum TAGPValue_Escaping : std::int32_t {
  TAGPValue_EscapingEscapeHtml = 1,
  TAGPValue_EscapingEscapeHtmlRcdata = 2,
  TAGPValue_EscapingEscapeHtmlAttribute = 3,
  TAGPValue_EscapingEscapeHtmlAttributeNospace = 4,
  TAGPValue_EscapingFilterHtmlElementName = 5,
  TAGPValue_EscapingFilterHtmlAttributes = 6,
  TAGPValue_EscapingEscapeJsString = 7,
  TAGPValue_EscapingEscapeJsValue = 8,
  TAGPValue_EscapingEscapeJsRegex = 9,
  TAGPValue_EscapingEscapeCssString = 10,
  TAGPValue_EscapingFilterCssValue = 11,
  TAGPValue_EscapingEscapeUri = 12,
  TAGPValue_EscapingNormalizeUri = 13,
  TAGPValue_EscapingFilterNormalizeUri = 14,
  TAGPValue_EscapingNoAutoescape = 15,
  TAGPValue_EscapingText = 17,
  TAGPValue_EscapingConvertJsValueToExpression = 16,
};
extern const TAGPBGeneratedEnumDescriptor TAGPValue_EscapingEnumDescriptor;

class TAGPCacheOption final : public TAGPBMessage<TAGPCacheOption> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_INT32_FIELD(level, Level, 0)  // TAGPCacheOption_CacheLevel
  TAGPB_INT32_FIELD(expirationSeconds, ExpirationSeconds, 1)
  TAGPB_INT32_FIELD(gcacheExpirationSeconds, GcacheExpirationSeconds, 2)
};

class TAGPResource final : public TAGPBMessage<TAGPResource> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_ARRAY_FIELD(keyArray, KeyArray, 0)
  TAGPB_ARRAY_FIELD(valueArray, ValueArray, 1)
  TAGPB_ARRAY_FIELD(propertyArray, PropertyArray, 2)
  TAGPB_ARRAY_FIELD(macroArray, MacroArray, 3)
  TAGPB_ARRAY_FIELD(tagArray, TagArray, 4)
  TAGPB_ARRAY_FIELD(predicateArray, PredicateArray, 5)
  TAGPB_ARRAY_FIELD(ruleArray, RuleArray, 6)
  TAGPB_STRING_FIELD(previewAuthCode, PreviewAuthCode, 7)
  TAGPB_STRING_FIELD(malwareScanAuthCode, MalwareScanAuthCode, 8)
  TAGPB_STRING_FIELD(templateVersionSet, TemplateVersionSet, 9)
  TAGPB_STRING_FIELD(version, Version, 10)
  TAGPB_MESSAGE_FIELD(TAGPCacheOption, liveJsCacheOption, LiveJsCacheOption, 11)
  TAGPB_FLOAT_FIELD(reportingSampleRate, ReportingSampleRate, 12)
  TAGPB_ARRAY_FIELD(usageContextArray, UsageContextArray, 13)
  TAGPB_INT32_FIELD(resourceFormatVersion, ResourceFormatVersion, 14)
  TAGPB_BOOL_FIELD(obsoleteEnableAutoEventTracking, ObsoleteEnableAutoEventTracking, 15)
  TAGPB_ARRAY_FIELD(supplementalArray, SupplementalArray, 16)
};

class TAGPValue final : public TAGPBMessage<TAGPValue> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_INT32_FIELD(type, Type, 0)  // TAGPValue_Type
  TAGPB_STRING_FIELD(string, String, 1)
  TAGPB_ARRAY_FIELD(listItemArray, ListItemArray, 2)
  TAGPB_ARRAY_FIELD(mapKeyArray, MapKeyArray, 3)
  TAGPB_ARRAY_FIELD(mapValueArray, MapValueArray, 4)
  TAGPB_STRING_FIELD(macroReference, MacroReference, 5)
  TAGPB_STRING_FIELD(functionId, FunctionId, 6)
  TAGPB_INT64_FIELD(integer, Integer, 7)
  TAGPB_BOOL_FIELD(containsReferences, ContainsReferences, 8)
  TAGPB_ARRAY_FIELD(escapingArray, EscapingArray, 9)
  TAGPB_ARRAY_FIELD(templateTokenArray, TemplateTokenArray, 10)
  TAGPB_BOOL_FIELD(boolean, Boolean, 11)
  TAGPB_STRING_FIELD(tagReference, TagReference, 12)
};

class TAGPServingValue final : public TAGPBMessage<TAGPServingValue> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();
  // Extension 101 of TAGPValue, a TAGPServingValue ("TAGPServingValue_ext").
  static const TAGPBExtensionField& ext();

  TAGPB_ARRAY_FIELD(listItemArray, ListItemArray, 0)
  TAGPB_ARRAY_FIELD(mapKeyArray, MapKeyArray, 1)
  TAGPB_ARRAY_FIELD(mapValueArray, MapValueArray, 2)
  TAGPB_INT32_FIELD(macroReference, MacroReference, 3)
  TAGPB_ARRAY_FIELD(templateTokenArray, TemplateTokenArray, 4)
  TAGPB_INT32_FIELD(macroNameReference, MacroNameReference, 5)
  TAGPB_INT32_FIELD(tagReference, TagReference, 6)
};

class TAGPProperty final : public TAGPBMessage<TAGPProperty> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_INT32_FIELD(key, Key, 0)
  TAGPB_INT32_FIELD(value, Value, 1)
};

class TAGPFunctionCall final : public TAGPBMessage<TAGPFunctionCall> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_BOOL_FIELD(serverSide, ServerSide, 0)
  TAGPB_INT32_FIELD(function, Function, 1)
  TAGPB_ARRAY_FIELD(propertyArray, PropertyArray, 2)
  TAGPB_INT32_FIELD(name, Name, 3)
  TAGPB_BOOL_FIELD(liveOnly, LiveOnly, 4)
};

class TAGPRule final : public TAGPBMessage<TAGPRule> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_ARRAY_FIELD(positivePredicateArray, PositivePredicateArray, 0)
  TAGPB_ARRAY_FIELD(negativePredicateArray, NegativePredicateArray, 1)
  TAGPB_ARRAY_FIELD(addTagArray, AddTagArray, 2)
  TAGPB_ARRAY_FIELD(removeTagArray, RemoveTagArray, 3)
  TAGPB_ARRAY_FIELD(addTagRuleNameArray, AddTagRuleNameArray, 4)
  TAGPB_ARRAY_FIELD(removeTagRuleNameArray, RemoveTagRuleNameArray, 5)
  TAGPB_ARRAY_FIELD(addMacroArray, AddMacroArray, 6)
  TAGPB_ARRAY_FIELD(removeMacroArray, RemoveMacroArray, 7)
  TAGPB_ARRAY_FIELD(addMacroRuleNameArray, AddMacroRuleNameArray, 8)
  TAGPB_ARRAY_FIELD(removeMacroRuleNameArray, RemoveMacroRuleNameArray, 9)
};

class TAGPContainer final : public TAGPBMessage<TAGPContainer> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_MESSAGE_FIELD(TAGPResource, jsResource, JsResource, 0)
  TAGPB_STRING_FIELD(containerId, ContainerId, 1)
  TAGPB_INT32_FIELD(state, State, 2)  // TAGPResourceState
  TAGPB_STRING_FIELD(version, Version, 3)
};

class TAGPSupplementedResource final : public TAGPBMessage<TAGPSupplementedResource> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_ARRAY_FIELD(supplementalArray, SupplementalArray, 0)
  TAGPB_MESSAGE_FIELD(TAGPResource, resource, Resource, 1)
  TAGPB_STRING_FIELD(fingerprint, Fingerprint, 2)
};

class TAGPGaExperimentSupplemental final : public TAGPBMessage<TAGPGaExperimentSupplemental> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_ARRAY_FIELD(valueToPushArray, ValueToPushArray, 0)
  TAGPB_ARRAY_FIELD(valueToClearArray, ValueToClearArray, 1)
  TAGPB_ARRAY_FIELD(experimentRandomArray, ExperimentRandomArray, 2)
};

class TAGPSupplemental final : public TAGPBMessage<TAGPSupplemental> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_STRING_FIELD(name, Name, 0)
  TAGPB_MESSAGE_FIELD(TAGPValue, value, Value, 1)
  TAGPB_MESSAGE_FIELD(TAGPGaExperimentSupplemental, experimentSupplemental, ExperimentSupplemental, 2)
};

class TAGPGaExperimentRandom final : public TAGPBMessage<TAGPGaExperimentRandom> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_STRING_FIELD(key, Key, 0)
  TAGPB_INT64_FIELD(minRandom, MinRandom, 1)
  TAGPB_INT64_FIELD(maxRandom, MaxRandom, 2)
  TAGPB_BOOL_FIELD(retainOriginalValue, RetainOriginalValue, 3)
  TAGPB_INT64_FIELD(lifetimeInMilliseconds, LifetimeInMilliseconds, 4)
};

class TAGPResourceWithMetadata final : public TAGPBMessage<TAGPResourceWithMetadata> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_INT64_FIELD(timeStamp, TimeStamp, 0)
  TAGPB_MESSAGE_FIELD(TAGPResource, resource, Resource, 1)
  TAGPB_MESSAGE_FIELD(TAGPSupplementedResource, supplementedResource, SupplementedResource, 2)
};
// The roots of the format. TAGPServingRoot's registry holds the serving
// extension and those of the roots it depends on; TAGPTypeSystemRoot
// declares none; TAGPResourcewithmetadataRoot's holds TAGPServingRoot's.
class TAGPServingRoot final : public TAGPBRootObject {
 public:
  static const TAGPBExtensionRegistry* extensionRegistry();
};

class TAGPTypeSystemRoot final : public TAGPBRootObject {
 public:
  static const TAGPBExtensionRegistry* extensionRegistry();
};

class TAGPResourcewithmetadataRoot final : public TAGPBRootObject {
 public:
  static const TAGPBExtensionRegistry* extensionRegistry();
};

}  // namespace fv
