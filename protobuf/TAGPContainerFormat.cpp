// The container format's tables, enums, extension and roots, in one file so
// that every class named only in another's table is linked with it.

#include "protobuf/TAGPContainerFormat.h"

#include "protobuf/TAGPBDescriptorSchema.h"

namespace fv {

namespace {

using DT = TAGPBDataType;

// Each enum table pairs a value name with its number; these five tables back the enum descriptors
// built below.
constexpr TAGPBMessageEnumValueDescription kTAGPResourceTypeValues[] = {{"JsResource", 1}, {"NsResource", 2}, {"PixelCollection", 3}, {"SetCookie", 4}, {"GetCookie", 5}, {"ClearCache", 6}, {"RawProto", 7}};
// Numbered from 1. The container's state field defaults to 1, which is Preview here.
constexpr TAGPBMessageEnumValueDescription kTAGPResourceStateValues[] = {{"Preview", 1}, {"Live", 2}};
// The level field of TAGPCacheOption defaults to 1, which is NoCache in this table.
constexpr TAGPBMessageEnumValueDescription kTAGPCacheOption_CacheLevelValues[] = {{"NoCache", 1}, {"PrivateValue", 2}, {"PublicValue", 3}};
// TAGPValue's required type field defaults to 1, which is the String entry here.
constexpr TAGPBMessageEnumValueDescription kTAGPValue_TypeValues[] = {{"String", 1}, {"List", 2}, {"Map", 3}, {"MacroReference", 4}, {"FunctionId", 5}, {"Integer", 6}, {"TemplateValue", 7}, {"Boolean", 8}, {"TagReference", 9}};
constexpr TAGPBMessageEnumValueDescription kTAGPValue_EscapingValues[] = {{"EscapeHtml", 1}, {"EscapeHtmlRcdata", 2}, {"EscapeHtmlAttribute", 3}, {"EscapeHtmlAttributeNospace", 4}, {"FilterHtmlElementName", 5}, {"FilterHtmlAttributes", 6}, {"EscapeJsString", 7}, {"EscapeJsValue", 8}, {"EscapeJsRegex", 9}, {"EscapeCssString", 10}, {"FilterCssValue", 11}, {"EscapeUri", 12}, {"NormalizeUri", 13}, {"FilterNormalizeUri", 14}, {"NoAutoescape", 15}, {"Text", 17}, {"ConvertJsValueToExpression", 16}};

// Field descriptions for TAGPResource. hasIndex runs from 0 to 16 without gaps in table order,
// while field numbers skip 8 and 11, so hasIndex cannot be worked out from number. A default is
// given only where TAGPBFieldHasDefaultValue is set: the string "0" for templateVersionSet and 0
// for resourceFormatVersion.
constexpr TAGPBMessageFieldDescription kResourceFields[] = {
    {.name = "keyArray", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRepeated, .dataType = DT::String},
    {.name = "valueArray", .number = 2, .hasIndex = 1, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPValue"},
    {.name = "propertyArray", .number = 3, .hasIndex = 2, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPProperty"},
    {.name = "macroArray", .number = 4, .hasIndex = 3, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPFunctionCall"},
    {.name = "tagArray", .number = 5, .hasIndex = 4, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPFunctionCall"},
    {.name = "predicateArray", .number = 6, .hasIndex = 5, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPFunctionCall"},
    {.name = "ruleArray", .number = 7, .hasIndex = 6, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPRule"},
    {.name = "previewAuthCode", .number = 9, .hasIndex = 7, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "malwareScanAuthCode", .number = 10, .hasIndex = 8, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "templateVersionSet", .number = 12, .hasIndex = 9, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::String, .defaultValue = {.valueString = "0"}},
    {.name = "version", .number = 13, .hasIndex = 10, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "liveJsCacheOption", .number = 14, .hasIndex = 11, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "TAGPCacheOption"},
    {.name = "reportingSampleRate", .number = 15, .hasIndex = 12, .flags = TAGPBFieldOptional, .dataType = DT::Float},
    {.name = "usageContextArray", .number = 16, .hasIndex = 13, .flags = TAGPBFieldRepeated, .dataType = DT::String},
    {.name = "resourceFormatVersion", .number = 17, .hasIndex = 14, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Int32, .defaultValue = {.valueInt32 = 0}},
    {.name = "obsoleteEnableAutoEventTracking", .number = 18, .hasIndex = 15, .flags = TAGPBFieldOptional | TAGPBFieldTextFormatNameNone, .dataType = DT::Bool},
    {.name = "supplementalArray", .number = 19, .hasIndex = 16, .flags = TAGPBFieldRepeated, .dataType = DT::String},
};

// TAGPValue refers to itself through four repeated message fields, so a value can nest list items,
// map keys, map values and template tokens that are further values. Its two enum fields carry
// TAGPBFieldHasEnumDescriptor and name their enum by className, and type is its only required
// field.
constexpr TAGPBMessageFieldDescription kValueFields[] = {
    {.name = "type", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRequired | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 1}, .className = "TAGPValue_Type"},
    {.name = "string", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "listItemArray", .number = 3, .hasIndex = 2, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPValue"},
    {.name = "mapKeyArray", .number = 4, .hasIndex = 3, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPValue"},
    {.name = "mapValueArray", .number = 5, .hasIndex = 4, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPValue"},
    {.name = "macroReference", .number = 6, .hasIndex = 5, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "functionId", .number = 7, .hasIndex = 6, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "integer", .number = 8, .hasIndex = 7, .flags = TAGPBFieldOptional, .dataType = DT::Int64},
    {.name = "containsReferences", .number = 9, .hasIndex = 8, .flags = TAGPBFieldOptional, .dataType = DT::Bool},
    {.name = "escapingArray", .number = 10, .hasIndex = 9, .flags = TAGPBFieldRepeated | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .className = "TAGPValue_Escaping"},
    {.name = "templateTokenArray", .number = 11, .hasIndex = 10, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPValue"},
    {.name = "boolean", .number = 12, .hasIndex = 11, .flags = TAGPBFieldOptional, .dataType = DT::Bool},
    {.name = "tagReference", .number = 13, .hasIndex = 12, .flags = TAGPBFieldOptional, .dataType = DT::String},
};
// Names the two enums that TAGPValue's class definition lists, matching the className strings of
// its enum fields.
constexpr TAGPBMessageEnumDescription kValueEnums[] = {{"TAGPValue_Type"}, {"TAGPValue_Escaping"}};

// Uses several of TAGPValue's field names, but every field here is Int32 and the numbering starts
// again at 1. This is the message type that the extension defined below carries.
constexpr TAGPBMessageFieldDescription kServingValueFields[] = {
    {.name = "listItemArray", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "mapKeyArray", .number = 2, .hasIndex = 1, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "mapValueArray", .number = 3, .hasIndex = 2, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "macroReference", .number = 4, .hasIndex = 3, .flags = TAGPBFieldOptional, .dataType = DT::Int32},
    {.name = "templateTokenArray", .number = 5, .hasIndex = 4, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "macroNameReference", .number = 6, .hasIndex = 5, .flags = TAGPBFieldOptional, .dataType = DT::Int32},
    {.name = "tagReference", .number = 7, .hasIndex = 6, .flags = TAGPBFieldOptional, .dataType = DT::Int32},
};

// Both fields are required and both are Int32.
constexpr TAGPBMessageFieldDescription kPropertyFields[] = {
    {.name = "key", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRequired, .dataType = DT::Int32},
    {.name = "value", .number = 2, .hasIndex = 1, .flags = TAGPBFieldRequired, .dataType = DT::Int32},
};

// Number 5 is unused, so liveOnly at number 6 has hasIndex 4; function is the only required field.
constexpr TAGPBMessageFieldDescription kFunctionCallFields[] = {
    {.name = "serverSide", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::Bool},
    {.name = "function", .number = 2, .hasIndex = 1, .flags = TAGPBFieldRequired, .dataType = DT::Int32},
    {.name = "propertyArray", .number = 3, .hasIndex = 2, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "name", .number = 4, .hasIndex = 3, .flags = TAGPBFieldOptional, .dataType = DT::Int32},
    {.name = "liveOnly", .number = 6, .hasIndex = 4, .flags = TAGPBFieldOptional, .dataType = DT::Bool},
};

// Ten repeated Int32 lists numbered 1 to 10, each with a hasIndex one less than its number.
constexpr TAGPBMessageFieldDescription kRuleFields[] = {
    {.name = "positivePredicateArray", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "negativePredicateArray", .number = 2, .hasIndex = 1, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "addTagArray", .number = 3, .hasIndex = 2, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "removeTagArray", .number = 4, .hasIndex = 3, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "addTagRuleNameArray", .number = 5, .hasIndex = 4, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "removeTagRuleNameArray", .number = 6, .hasIndex = 5, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "addMacroArray", .number = 7, .hasIndex = 6, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "removeMacroArray", .number = 8, .hasIndex = 7, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "addMacroRuleNameArray", .number = 9, .hasIndex = 8, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "removeMacroRuleNameArray", .number = 10, .hasIndex = 9, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
};

// The level enum defaults to 1; the two expiration fields have no default.
constexpr TAGPBMessageFieldDescription kCacheOptionFields[] = {
    {.name = "level", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 1}, .className = "TAGPCacheOption_CacheLevel"},
    {.name = "expirationSeconds", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::Int32},
    {.name = "gcacheExpirationSeconds", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = DT::Int32},
};
constexpr TAGPBMessageEnumDescription kCacheOptionEnums[] = {{"TAGPCacheOption_CacheLevel"}};

// jsResource, containerId and state are required. Number 2 is unused, so from containerId on,
// hasIndex trails the number by two.
constexpr TAGPBMessageFieldDescription kContainerFields[] = {
    {.name = "jsResource", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRequired, .dataType = DT::Message, .className = "TAGPResource"},
    {.name = "containerId", .number = 3, .hasIndex = 1, .flags = TAGPBFieldRequired, .dataType = DT::String},
    {.name = "state", .number = 4, .hasIndex = 2, .flags = TAGPBFieldRequired | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 1}, .className = "TAGPResourceState"},
    {.name = "version", .number = 5, .hasIndex = 3, .flags = TAGPBFieldOptional, .dataType = DT::String},
};

// resource refers back to TAGPResource, and supplementalArray to TAGPSupplemental below.
constexpr TAGPBMessageFieldDescription kSupplementedResourceFields[] = {
    {.name = "supplementalArray", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPSupplemental"},
    {.name = "resource", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "TAGPResource"},
    {.name = "fingerprint", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = DT::String},
};

// Each field is optional; value is a TAGPValue and experimentSupplemental a
// TAGPGaExperimentSupplemental.
constexpr TAGPBMessageFieldDescription kSupplementalFields[] = {
    {.name = "name", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "value", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "TAGPValue"},
    {.name = "experimentSupplemental", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "TAGPGaExperimentSupplemental"},
};

// Two repeated TAGPValue lists and a repeated list of TAGPGaExperimentRandom messages.
constexpr TAGPBMessageFieldDescription kGaExperimentSupplementalFields[] = {
    {.name = "valueToPushArray", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPValue"},
    {.name = "valueToClearArray", .number = 2, .hasIndex = 1, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPValue"},
    {.name = "experimentRandomArray", .number = 3, .hasIndex = 2, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPGaExperimentRandom"},
};

// minRandom and maxRandom carry TAGPBFieldHasDefaultValue, with defaults 0 and 2147483647; the
// other three fields have none.
constexpr TAGPBMessageFieldDescription kGaExperimentRandomFields[] = {
    {.name = "key", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "minRandom", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Int64, .defaultValue = {.valueInt64 = 0}},
    {.name = "maxRandom", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Int64, .defaultValue = {.valueInt64 = 2147483647}},
    {.name = "retainOriginalValue", .number = 4, .hasIndex = 3, .flags = TAGPBFieldOptional, .dataType = DT::Bool},
    {.name = "lifetimeInMilliseconds", .number = 5, .hasIndex = 4, .flags = TAGPBFieldOptional, .dataType = DT::Int64},
};

// timeStamp and resource are required. The optional supplementedResource is a
// TAGPSupplementedResource, which may itself hold another TAGPResource.
constexpr TAGPBMessageFieldDescription kResourceWithMetadataFields[] = {
    {.name = "timeStamp", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRequired, .dataType = DT::Int64},
    {.name = "resource", .number = 2, .hasIndex = 1, .flags = TAGPBFieldRequired, .dataType = DT::Message, .className = "TAGPResource"},
    {.name = "supplementedResource", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "TAGPSupplementedResource"},
};

// TAGPValue's extension range starts at 100; the extension below uses number 101, which is inside
// it.
constexpr TAGPBMessageExtensionRangeDescription kValueRanges[] = {{100, 536870912}};

// Describes extension field 101 on TAGPValue, whose value is a TAGPServingValue message;
// TAGPServingValue::ext() wraps this description.
constexpr TAGPBExtensionDescription kServingValueExtension = {
    .singletonName = "TAGPServingValue_ext",
    .dataType = DT::Message,
    .extendedClass = "TAGPValue",
    .fieldNumber = 101,
    .messageOrGroupClassName = "TAGPServingValue",
};

}  // namespace

// Namespace-scope descriptors, each tied to one value table above, built during static
// initialization of this file.
const TAGPBGeneratedEnumDescriptor TAGPResourceTypeEnumDescriptor("TAGPResourceType", kTAGPResourceTypeValues);
const TAGPBGeneratedEnumDescriptor TAGPResourceStateEnumDescriptor("TAGPResourceState", kTAGPResourceStateValues);
const TAGPBGeneratedEnumDescriptor TAGPCacheOption_CacheLevelEnumDescriptor("TAGPCacheOption_CacheLevel", kTAGPCacheOption_CacheLevelValues);
const TAGPBGeneratedEnumDescriptor TAGPValue_TypeEnumDescriptor("TAGPValue_Type", kTAGPValue_TypeValues);
const TAGPBGeneratedEnumDescriptor TAGPValue_EscapingEnumDescriptor("TAGPValue_Escaping", kTAGPValue_EscapingValues);

// Each class ties its field, enum and range tables to a root registry function. TAGPValue is the
// one class on TAGPTypeSystemRoot and TAGPResourceWithMetadata the one on
// TAGPResourcewithmetadataRoot; all the others use TAGPServingRoot.
TAGPB_DEFINE_MESSAGE_CLASS(TAGPResource, {.fields = kResourceFields, .rootExtensionRegistry = &TAGPServingRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPValue, {.fields = kValueFields, .enums = kValueEnums, .ranges = kValueRanges, .rootExtensionRegistry = &TAGPTypeSystemRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPServingValue, {.fields = kServingValueFields, .rootExtensionRegistry = &TAGPServingRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPProperty, {.fields = kPropertyFields, .rootExtensionRegistry = &TAGPServingRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPFunctionCall, {.fields = kFunctionCallFields, .rootExtensionRegistry = &TAGPServingRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPRule, {.fields = kRuleFields, .rootExtensionRegistry = &TAGPServingRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPCacheOption, {.fields = kCacheOptionFields, .enums = kCacheOptionEnums, .rootExtensionRegistry = &TAGPServingRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPContainer, {.fields = kContainerFields, .rootExtensionRegistry = &TAGPServingRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPSupplementedResource, {.fields = kSupplementedResourceFields, .rootExtensionRegistry = &TAGPServingRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPSupplemental, {.fields = kSupplementalFields, .rootExtensionRegistry = &TAGPServingRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPGaExperimentSupplemental, {.fields = kGaExperimentSupplementalFields, .rootExtensionRegistry = &TAGPServingRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPGaExperimentRandom, {.fields = kGaExperimentRandomFields, .rootExtensionRegistry = &TAGPServingRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPResourceWithMetadata, {.fields = kResourceWithMetadataFields, .rootExtensionRegistry = &TAGPResourcewithmetadataRoot::extensionRegistry})

const TAGPBExtensionField& TAGPServingValue::ext() {
  // Built once on the first call and never deleted, so the returned reference stays valid for the
  // whole run, including static destruction.
  static const TAGPBExtensionField* extension = new TAGPBExtensionField(kServingValueExtension);
  return *extension;
}

const TAGPBExtensionRegistry* TAGPServingRoot::extensionRegistry() {
  // The lambda runs once, on the first call, and C++ makes that initialization thread-safe. It
  // adds this file's extension, registers it globally, and merges in the type-system and
  // TAGPBObjectivecDescriptorRoot registries, so those are built inside this first call.
  static const TAGPBExtensionRegistry* registry = [] {
    auto* built = new TAGPBExtensionRegistry;
    built->addExtension(&TAGPServingValue::ext());
    globallyRegisterExtension(TAGPServingValue::ext());
    built->addExtensions(TAGPTypeSystemRoot::extensionRegistry());
    built->addExtensions(TAGPBObjectivecDescriptorRoot::extensionRegistry());
    return built;
  }();
  return registry;
}

const TAGPBExtensionRegistry* TAGPTypeSystemRoot::extensionRegistry() {
  // Holds only what TAGPBObjectivecDescriptorRoot's registry holds.
  static const TAGPBExtensionRegistry* registry = [] {
    auto* built = new TAGPBExtensionRegistry;
    built->addExtensions(TAGPBObjectivecDescriptorRoot::extensionRegistry());
    return built;
  }();
  return registry;
}

const TAGPBExtensionRegistry* TAGPResourcewithmetadataRoot::extensionRegistry() {
  // Builds on TAGPServingRoot's registry, so a first call here also builds the serving registry
  // and runs its global extension registration.
  static const TAGPBExtensionRegistry* registry = [] {
    auto* built = new TAGPBExtensionRegistry;
    built->addExtensions(TAGPServingRoot::extensionRegistry());
    built->addExtensions(TAGPBObjectivecDescriptorRoot::extensionRegistry());
    return built;
  }();
  return registry;
}

namespace {

// These namespace-scope bools make registerRoot run during static initialization of this file. The
// values are kept only to force that call, and [[maybe_unused]] silences the warning for never
// reading them.
[[maybe_unused]] const bool kServingRootLoaded = TAGPBRootObject::registerRoot(&TAGPServingRoot::extensionRegistry);
[[maybe_unused]] const bool kTypeSystemRootLoaded =
    TAGPBRootObject::registerRoot(&TAGPTypeSystemRoot::extensionRegistry);
// Within one file these run in declaration order: serving, type system, then this root.
[[maybe_unused]] const bool kResourcewithmetadataRootLoaded =
    TAGPBRootObject::registerRoot(&TAGPResourcewithmetadataRoot::extensionRegistry);

}  // namespace

}  // namespace fv
