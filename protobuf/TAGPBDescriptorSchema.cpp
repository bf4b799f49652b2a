// The descriptor schema's tables, enums, extension and roots, in one file so
// that every class named only in another's table is linked with it.

#include "protobuf/TAGPBDescriptorSchema.h"

namespace fv {

namespace {

using DT = TAGPBDataType;

// Each entry pairs a value name with its number, and the TAGPBGeneratedEnumDescriptor objects
// further down wrap these arrays under the same names that enum fields put in className. Numbers
// here run from 1 to 18 with no zero entry, so the defaultValue of 1 on the type field of
// kFieldDescriptorProtoFields resolves to TypeDouble.
constexpr TAGPBMessageEnumValueDescription kTAGPBFieldDescriptorProto_TypeValues[] = {{"TypeDouble", 1}, {"TypeFloat", 2}, {"TypeInt64", 3}, {"TypeUint64", 4}, {"TypeInt32", 5}, {"TypeFixed64", 6}, {"TypeFixed32", 7}, {"TypeBool", 8}, {"TypeString", 9}, {"TypeGroup", 10}, {"TypeMessage", 11}, {"TypeBytes", 12}, {"TypeUint32", 13}, {"TypeEnum", 14}, {"TypeSfixed32", 15}, {"TypeSfixed64", 16}, {"TypeSint32", 17}, {"TypeSint64", 18}};
// Like the type table, labels start at 1 with no zero entry, so the label field's defaultValue of
// 1 resolves to LabelOptional.
constexpr TAGPBMessageEnumValueDescription kTAGPBFieldDescriptorProto_LabelValues[] = {{"LabelOptional", 1}, {"LabelRequired", 2}, {"LabelRepeated", 3}};
// Entries are in declaration order, not numeric order (0, then 100, then 50), so code reading
// these value tables cannot take them as sorted by number. The ccApiCompatibility field defaults
// to 0, which resolves to NoCompatibility.
constexpr TAGPBMessageEnumValueDescription kTAGPBFileOptions_CompatibilityLevelValues[] = {{"NoCompatibility", 0}, {"Proto1Compatible", 100}, {"DeprecatedProto1Compatible", 50}};
// The optimizeFor field of kFileOptionsFields defaults to 1, which resolves to Speed in this
// table.
constexpr TAGPBMessageEnumValueDescription kTAGPBFileOptions_OptimizeModeValues[] = {{"Speed", 1}, {"CodeSize", 2}, {"LiteRuntime", 3}};
// The CType, JType and JSType tables each start at 0, and the ctype, jtype and jstype fields all
// default to 0, giving String, Normal and JsNormal respectively.
constexpr TAGPBMessageEnumValueDescription kTAGPBFieldOptions_CTypeValues[] = {{"String", 0}, {"Cord", 1}, {"StringPiece", 2}};
constexpr TAGPBMessageEnumValueDescription kTAGPBFieldOptions_JTypeValues[] = {{"Normal", 0}, {"Bytes", 1}, {"ExperimentalByteBuffer", 2}};
// The Js prefix keeps these names apart from String and Normal in the two tables above, while all
// three tables reuse the numbers 0 to 2.
constexpr TAGPBMessageEnumValueDescription kTAGPBFieldOptions_JSTypeValues[] = {{"JsNormal", 0}, {"JsString", 1}, {"JsNumber", 2}};
// The protocol field of kMethodOptionsFields defaults to 0, which is Tcp.
constexpr TAGPBMessageEnumValueDescription kTAGPBMethodOptions_ProtocolValues[] = {{"Tcp", 0}, {"Udp", 1}};
// Two tables name this descriptor: securityLevel appears in both kMethodOptionsFields and
// kStreamOptionsFields, and both fields default to 0, which is None.
constexpr TAGPBMessageEnumValueDescription kTAGPBMethodOptions_SecurityLevelValues[] = {{"None", 0}, {"Integrity", 1}, {"PrivacyAndIntegrity", 2}, {"StrongPrivacyAndIntegrity", 3}};
// Both responseFormat and requestFormat in kMethodOptionsFields use this table, and each defaults
// to 0, which is Uncompressed.
constexpr TAGPBMessageEnumValueDescription kTAGPBMethodOptions_FormatValues[] = {{"Uncompressed", 0}, {"ZippyCompressed", 1}};
// The logLevel fields of both method and stream options default to 2, which picks
// LogHeaderAndNonPrivatePayloadInternal rather than the zero-valued LogNone.
constexpr TAGPBMessageEnumValueDescription kTAGPBMethodOptions_LogLevelValues[] = {{"LogNone", 0}, {"LogHeaderOnly", 1}, {"LogHeaderAndNonPrivatePayloadInternal", 2}, {"LogHeaderAndFilteredPayload", 3}, {"LogHeaderAndPayload", 4}};
// This is the only enum owned by stream options, and its tokenUnit field defaults to 0, which is
// Message.
constexpr TAGPBMessageEnumValueDescription kTAGPBStreamOptions_TokenUnitValues[] = {{"Message", 0}, {"Byte", 1}};

// Every field table here lists its fields in ascending field number, with hasIndex equal to the
// entry's position (0, 1, 2, ...) whatever the gaps in the numbers. Inserting a field by number
// therefore shifts the hasIndex of every later entry. Where className is present, it names a
// message class defined by TAGPB_DEFINE_MESSAGE_CLASS at the bottom of this file or an enum
// descriptor defined above it.
constexpr TAGPBMessageFieldDescription kFileDescriptorSetFields[] = {
    {.name = "fileArray", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBFileDescriptorProto"},
};

// Repeated and optional fields share one hasIndex sequence. For example, dependencyArray takes 2,
// between package at 1 and messageTypeArray at 3. publicDependencyArray and weakDependencyArray
// are repeated Int32 fields without TAGPBFieldPacked, unlike the path and span arrays of source
// locations.
constexpr TAGPBMessageFieldDescription kFileDescriptorProtoFields[] = {
    {.name = "name", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "package", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "dependencyArray", .number = 3, .hasIndex = 2, .flags = TAGPBFieldRepeated, .dataType = DT::String},
    {.name = "messageTypeArray", .number = 4, .hasIndex = 3, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBDescriptorProto"},
    {.name = "enumTypeArray", .number = 5, .hasIndex = 4, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBEnumDescriptorProto"},
    {.name = "serviceArray", .number = 6, .hasIndex = 5, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBServiceDescriptorProto"},
    {.name = "extensionArray", .number = 7, .hasIndex = 6, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBFieldDescriptorProto"},
    {.name = "options", .number = 8, .hasIndex = 7, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "TAGPBFileOptions"},
    {.name = "sourceCodeInfo", .number = 9, .hasIndex = 8, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "TAGPBSourceCodeInfo"},
    {.name = "publicDependencyArray", .number = 10, .hasIndex = 9, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "weakDependencyArray", .number = 11, .hasIndex = 10, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
};

// nestedTypeArray names its own class, TAGPBDescriptorProto, so message descriptions can nest to
// any depth through this table. Both fieldArray and extensionArray use TAGPBFieldDescriptorProto.
constexpr TAGPBMessageFieldDescription kDescriptorProtoFields[] = {
    {.name = "name", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "fieldArray", .number = 2, .hasIndex = 1, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBFieldDescriptorProto"},
    {.name = "nestedTypeArray", .number = 3, .hasIndex = 2, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBDescriptorProto"},
    {.name = "enumTypeArray", .number = 4, .hasIndex = 3, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBEnumDescriptorProto"},
    {.name = "extensionRangeArray", .number = 5, .hasIndex = 4, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBDescriptorProto_ExtensionRange"},
    {.name = "extensionArray", .number = 6, .hasIndex = 5, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBFieldDescriptorProto"},
    {.name = "options", .number = 7, .hasIndex = 6, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "TAGPBMessageOptions"},
    {.name = "oneofDeclArray", .number = 8, .hasIndex = 7, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBOneofDescriptorProto"},
};

// Nested classes are spelled with an underscore, as with TAGPBFieldOptions_UpgradedOption and
// TAGPBSourceCodeInfo_Location, and every className string that refers to one must use that exact
// spelling.
constexpr TAGPBMessageFieldDescription kDescriptorProto_ExtensionRangeFields[] = {
    {.name = "start", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::Int32},
    {.name = "end", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::Int32},
};

// label and type are enum fields: TAGPBFieldHasEnumDescriptor is set and className gives the
// descriptor's name. Their defaults are written through valueInt32. typeName and extendee are
// plain Strings, so they refer to other types by text rather than through className.
constexpr TAGPBMessageFieldDescription kFieldDescriptorProtoFields[] = {
    {.name = "name", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "extendee", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "number", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = DT::Int32},
    {.name = "label", .number = 4, .hasIndex = 3, .flags = TAGPBFieldOptional | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 1}, .className = "TAGPBFieldDescriptorProto_Label"},
    {.name = "type", .number = 5, .hasIndex = 4, .flags = TAGPBFieldOptional | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 1}, .className = "TAGPBFieldDescriptorProto_Type"},
    {.name = "typeName", .number = 6, .hasIndex = 5, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "defaultValue", .number = 7, .hasIndex = 6, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "options", .number = 8, .hasIndex = 7, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "TAGPBFieldOptions"},
    {.name = "oneofIndex", .number = 9, .hasIndex = 8, .flags = TAGPBFieldOptional, .dataType = DT::Int32},
};
// The order here is type then label, which differs from the field order, where label is field 4
// and type is field 5.
constexpr TAGPBMessageEnumDescription kFieldDescriptorProtoEnums[] = {{"TAGPBFieldDescriptorProto_Type"}, {"TAGPBFieldDescriptorProto_Label"}};

// This class has a single name field. DescriptorProto's oneofDeclArray holds these, while
// FieldDescriptorProto's oneofIndex is a plain Int32 and not a reference to this class.
constexpr TAGPBMessageFieldDescription kOneofDescriptorProtoFields[] = {
    {.name = "name", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
};

// Enum shapes are described with the same message tables as everything else. Each value is a
// TAGPBEnumValueDescriptorProto with its own name and Int32 number, and options use
// TAGPBEnumOptions.
constexpr TAGPBMessageFieldDescription kEnumDescriptorProtoFields[] = {
    {.name = "name", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "valueArray", .number = 2, .hasIndex = 1, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBEnumValueDescriptorProto"},
    {.name = "options", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "TAGPBEnumOptions"},
};

constexpr TAGPBMessageFieldDescription kEnumValueDescriptorProtoFields[] = {
    {.name = "name", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "number", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::Int32},
    {.name = "options", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "TAGPBEnumValueOptions"},
};

// streamArray at field 4 sits beside methodArray at 2, with options between them at 3, so a
// service can carry both method and stream descriptors.
constexpr TAGPBMessageFieldDescription kServiceDescriptorProtoFields[] = {
    {.name = "name", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "methodArray", .number = 2, .hasIndex = 1, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBMethodDescriptorProto"},
    {.name = "options", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "TAGPBServiceOptions"},
    {.name = "streamArray", .number = 4, .hasIndex = 3, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBStreamDescriptorProto"},
};

// inputType and outputType are Strings that name types, not Message fields, so they pull in no
// class through className.
constexpr TAGPBMessageFieldDescription kMethodDescriptorProtoFields[] = {
    {.name = "name", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "inputType", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "outputType", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "options", .number = 4, .hasIndex = 3, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "TAGPBMethodOptions"},
};

// This table mirrors the method table field for field, with client and server message types in
// place of input and output, and it links to TAGPBStreamOptions rather than TAGPBMethodOptions.
constexpr TAGPBMessageFieldDescription kStreamDescriptorProtoFields[] = {
    {.name = "name", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "clientMessageType", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "serverMessageType", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "options", .number = 4, .hasIndex = 3, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "TAGPBStreamOptions"},
};

// Field 3 is absent, so pyApiVersion at field 4 takes hasIndex 2. Every later hasIndex trails its
// field number by two until uninterpretedOptionArray, where field 999 gets hasIndex 27. Each
// default is written through the member that matches the field's type: valueInt32 for Int32 and
// enum fields, and valueBool for Bool fields.
constexpr TAGPBMessageFieldDescription kFileOptionsFields[] = {
    {.name = "javaPackage", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "ccApiVersion", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Int32, .defaultValue = {.valueInt32 = 2}},
    {.name = "pyApiVersion", .number = 4, .hasIndex = 2, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Int32, .defaultValue = {.valueInt32 = 2}},
    {.name = "javaApiVersion", .number = 5, .hasIndex = 3, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Int32, .defaultValue = {.valueInt32 = 2}},
    {.name = "javaUseJavaproto2", .number = 6, .hasIndex = 4, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = true}},
    {.name = "javaJava5Enums", .number = 7, .hasIndex = 5, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = true}},
    {.name = "javaOuterClassname", .number = 8, .hasIndex = 6, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "optimizeFor", .number = 9, .hasIndex = 7, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 1}, .className = "TAGPBFileOptions_OptimizeMode"},
    {.name = "javaMultipleFiles", .number = 10, .hasIndex = 8, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "goPackage", .number = 11, .hasIndex = 9, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "javascriptPackage", .number = 12, .hasIndex = 10, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "javaGenerateRpcBaseimpl", .number = 13, .hasIndex = 11, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "szlApiVersion", .number = 14, .hasIndex = 12, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Int32, .defaultValue = {.valueInt32 = 1}},
    {.name = "ccApiCompatibility", .number = 15, .hasIndex = 13, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 0}, .className = "TAGPBFileOptions_CompatibilityLevel"},
    {.name = "ccGenericServices", .number = 16, .hasIndex = 14, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "javaGenericServices", .number = 17, .hasIndex = 15, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "pyGenericServices", .number = 18, .hasIndex = 16, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "javaAltApiPackage", .number = 19, .hasIndex = 17, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "javaGenerateEqualsAndHash", .number = 20, .hasIndex = 18, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "javaUseJavastrings", .number = 21, .hasIndex = 19, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "ccProtoArrayCompatible", .number = 22, .hasIndex = 20, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = true}},
    {.name = "deprecated", .number = 23, .hasIndex = 21, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "ccUtf8Verification", .number = 24, .hasIndex = 22, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = true}},
    {.name = "ccProto1TextFormat", .number = 25, .hasIndex = 23, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "javaEnableDualGenerateMutableApi", .number = 26, .hasIndex = 24, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "javaStringCheckUtf8", .number = 27, .hasIndex = 25, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "javaMutableApi", .number = 28, .hasIndex = 26, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "uninterpretedOptionArray", .number = 999, .hasIndex = 27, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBUninterpretedOption"},
};
// This class owns both enums its fields use: CompatibilityLevel for ccApiCompatibility and
// OptimizeMode for optimizeFor.
constexpr TAGPBMessageEnumDescription kFileOptionsEnums[] = {{"TAGPBFileOptions_CompatibilityLevel"}, {"TAGPBFileOptions_OptimizeMode"}};

// The three experimental arrays are repeated Strings. Every table that takes kOptionsRanges below
// ends with uninterpretedOptionArray at field 999, one below the range's start of 1000.
constexpr TAGPBMessageFieldDescription kMessageOptionsFields[] = {
    {.name = "messageSetWireFormat", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "noStandardDescriptorAccessor", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "deprecated", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "experimentalJavaMessageInterfaceArray", .number = 4, .hasIndex = 3, .flags = TAGPBFieldRepeated, .dataType = DT::String},
    {.name = "experimentalJavaBuilderInterfaceArray", .number = 5, .hasIndex = 4, .flags = TAGPBFieldRepeated, .dataType = DT::String},
    {.name = "experimentalJavaInterfaceExtendsArray", .number = 6, .hasIndex = 5, .flags = TAGPBFieldRepeated, .dataType = DT::String},
    {.name = "uninterpretedOptionArray", .number = 999, .hasIndex = 6, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBUninterpretedOption"},
};

// packed has neither TAGPBFieldHasDefaultValue nor a defaultValue, unlike deprecated and lazy
// beside it. Field numbers skip 7 and 8, so experimentalMapKey at field 9 takes hasIndex 6.
constexpr TAGPBMessageFieldDescription kFieldOptionsFields[] = {
    {.name = "ctype", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 0}, .className = "TAGPBFieldOptions_CType"},
    {.name = "packed", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::Bool},
    {.name = "deprecated", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "jtype", .number = 4, .hasIndex = 3, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 0}, .className = "TAGPBFieldOptions_JType"},
    {.name = "lazy", .number = 5, .hasIndex = 4, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "jstype", .number = 6, .hasIndex = 5, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 0}, .className = "TAGPBFieldOptions_JSType"},
    {.name = "experimentalMapKey", .number = 9, .hasIndex = 6, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "weak", .number = 10, .hasIndex = 7, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "upgradedOptionArray", .number = 11, .hasIndex = 8, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBFieldOptions_UpgradedOption"},
    {.name = "deprecatedRawMessage", .number = 12, .hasIndex = 9, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "uninterpretedOptionArray", .number = 999, .hasIndex = 10, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBUninterpretedOption"},
};
// There are three owned enums, one for each enum field: ctype, jtype and jstype.
constexpr TAGPBMessageEnumDescription kFieldOptionsEnums[] = {{"TAGPBFieldOptions_CType"}, {"TAGPBFieldOptions_JType"}, {"TAGPBFieldOptions_JSType"}};

// Unlike TAGPBFieldOptions, which holds these through upgradedOptionArray, this class gets no
// ranges entry in the definitions below.
constexpr TAGPBMessageFieldDescription kFieldOptions_UpgradedOptionFields[] = {
    {.name = "name", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "value", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::String},
};

// allowAlias is a plain optional Bool with no default flag, while deprecated beside it defaults to
// false.
constexpr TAGPBMessageFieldDescription kEnumOptionsFields[] = {
    {.name = "proto1Name", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "allowAlias", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::Bool},
    {.name = "deprecated", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "uninterpretedOptionArray", .number = 999, .hasIndex = 3, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBUninterpretedOption"},
};

// This is the smallest options table: deprecated at field 1 and the array at 999, with hasIndex 0
// and 1.
constexpr TAGPBMessageFieldDescription kEnumValueOptionsFields[] = {
    {.name = "deprecated", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "uninterpretedOptionArray", .number = 999, .hasIndex = 1, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBUninterpretedOption"},
};

// Field numbers start at 16 and jump to 20, 33 and 999, yet hasIndex still runs from 0 to 3.
// failureDetectionDelay is a Double that defaults to -1.0 through valueDouble.
constexpr TAGPBMessageFieldDescription kServiceOptionsFields[] = {
    {.name = "failureDetectionDelay", .number = 16, .hasIndex = 0, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Double, .defaultValue = {.valueDouble = -1.0}},
    {.name = "multicastStub", .number = 20, .hasIndex = 1, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "deprecated", .number = 33, .hasIndex = 2, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "uninterpretedOptionArray", .number = 999, .hasIndex = 3, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBUninterpretedOption"},
};

// clientLogging and serverLogging are SInt32 here but Int32 in kStreamOptionsFields, so fields
// with the same names have different data types in the two messages; all four default to 256. The
// legacy token counts are Int64 fields that default to -1 through valueInt64, and deadline is a
// Double that defaults to -1.0.
constexpr TAGPBMessageFieldDescription kMethodOptionsFields[] = {
    {.name = "protocol", .number = 7, .hasIndex = 0, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 0}, .className = "TAGPBMethodOptions_Protocol"},
    {.name = "deadline", .number = 8, .hasIndex = 1, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Double, .defaultValue = {.valueDouble = -1.0}},
    {.name = "duplicateSuppression", .number = 9, .hasIndex = 2, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "failFast", .number = 10, .hasIndex = 3, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "clientLogging", .number = 11, .hasIndex = 4, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::SInt32, .defaultValue = {.valueInt32 = 256}},
    {.name = "serverLogging", .number = 12, .hasIndex = 5, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::SInt32, .defaultValue = {.valueInt32 = 256}},
    {.name = "securityLevel", .number = 13, .hasIndex = 6, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 0}, .className = "TAGPBMethodOptions_SecurityLevel"},
    {.name = "responseFormat", .number = 15, .hasIndex = 7, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 0}, .className = "TAGPBMethodOptions_Format"},
    {.name = "requestFormat", .number = 17, .hasIndex = 8, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 0}, .className = "TAGPBMethodOptions_Format"},
    {.name = "streamType", .number = 18, .hasIndex = 9, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "securityLabel", .number = 19, .hasIndex = 10, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "clientStreaming", .number = 20, .hasIndex = 11, .flags = TAGPBFieldOptional, .dataType = DT::Bool},
    {.name = "serverStreaming", .number = 21, .hasIndex = 12, .flags = TAGPBFieldOptional, .dataType = DT::Bool},
    {.name = "legacyStreamType", .number = 22, .hasIndex = 13, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "legacyResultType", .number = 23, .hasIndex = 14, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "legacyClientInitialTokens", .number = 24, .hasIndex = 15, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Int64, .defaultValue = {.valueInt64 = -1}},
    {.name = "legacyServerInitialTokens", .number = 25, .hasIndex = 16, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Int64, .defaultValue = {.valueInt64 = -1}},
    {.name = "endUserCredsRequested", .number = 26, .hasIndex = 17, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "logLevel", .number = 27, .hasIndex = 18, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 2}, .className = "TAGPBMethodOptions_LogLevel"},
    {.name = "deprecated", .number = 33, .hasIndex = 19, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "uninterpretedOptionArray", .number = 999, .hasIndex = 20, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBUninterpretedOption"},
};
// Each enum the method fields use is listed once, so Format appears a single time although two
// fields name it. SecurityLevel and LogLevel are also named by stream option fields but are listed
// only here.
constexpr TAGPBMessageEnumDescription kMethodOptionsEnums[] = {{"TAGPBMethodOptions_Protocol"}, {"TAGPBMethodOptions_SecurityLevel"}, {"TAGPBMethodOptions_Format"}, {"TAGPBMethodOptions_LogLevel"}};

// securityLevel and logLevel name enums owned by method options, while kStreamOptionsEnums lists
// only TokenUnit. These fields therefore rely on TAGPBMethodOptions_SecurityLevelEnumDescriptor
// and TAGPBMethodOptions_LogLevelEnumDescriptor, both defined in this file.
constexpr TAGPBMessageFieldDescription kStreamOptionsFields[] = {
    {.name = "clientInitialTokens", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Int64, .defaultValue = {.valueInt64 = -1}},
    {.name = "serverInitialTokens", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Int64, .defaultValue = {.valueInt64 = -1}},
    {.name = "tokenUnit", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 0}, .className = "TAGPBStreamOptions_TokenUnit"},
    {.name = "securityLevel", .number = 4, .hasIndex = 3, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 0}, .className = "TAGPBMethodOptions_SecurityLevel"},
    {.name = "securityLabel", .number = 5, .hasIndex = 4, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "clientLogging", .number = 6, .hasIndex = 5, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Int32, .defaultValue = {.valueInt32 = 256}},
    {.name = "serverLogging", .number = 7, .hasIndex = 6, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Int32, .defaultValue = {.valueInt32 = 256}},
    {.name = "deadline", .number = 8, .hasIndex = 7, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Double, .defaultValue = {.valueDouble = -1.0}},
    {.name = "failFast", .number = 9, .hasIndex = 8, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "endUserCredsRequested", .number = 10, .hasIndex = 9, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "logLevel", .number = 11, .hasIndex = 10, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 2}, .className = "TAGPBMethodOptions_LogLevel"},
    {.name = "deprecated", .number = 33, .hasIndex = 11, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = false}},
    {.name = "uninterpretedOptionArray", .number = 999, .hasIndex = 12, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBUninterpretedOption"},
};
constexpr TAGPBMessageEnumDescription kStreamOptionsEnums[] = {{"TAGPBStreamOptions_TokenUnit"}};

// Numbering starts at field 2, so nameArray at 2 has hasIndex 0. Integers are split by sign across
// positiveIntValue as UInt64 and negativeIntValue as Int64. stringValue is Bytes, unlike
// identifierValue and aggregateValue, which are Strings.
constexpr TAGPBMessageFieldDescription kUninterpretedOptionFields[] = {
    {.name = "nameArray", .number = 2, .hasIndex = 0, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBUninterpretedOption_NamePart"},
    {.name = "identifierValue", .number = 3, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "positiveIntValue", .number = 4, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = DT::UInt64},
    {.name = "negativeIntValue", .number = 5, .hasIndex = 3, .flags = TAGPBFieldOptional, .dataType = DT::Int64},
    {.name = "doubleValue", .number = 6, .hasIndex = 4, .flags = TAGPBFieldOptional, .dataType = DT::Double},
    {.name = "stringValue", .number = 7, .hasIndex = 5, .flags = TAGPBFieldOptional, .dataType = DT::Bytes},
    {.name = "aggregateValue", .number = 8, .hasIndex = 6, .flags = TAGPBFieldOptional, .dataType = DT::String},
};

// These are the only TAGPBFieldRequired entries in the schema; both namePart and isExtension carry
// it, and neither has a default.
constexpr TAGPBMessageFieldDescription kUninterpretedOption_NamePartFields[] = {
    {.name = "namePart", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRequired, .dataType = DT::String},
    {.name = "isExtension", .number = 2, .hasIndex = 1, .flags = TAGPBFieldRequired, .dataType = DT::Bool},
};

constexpr TAGPBMessageFieldDescription kSourceCodeInfoFields[] = {
    {.name = "locationArray", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "TAGPBSourceCodeInfo_Location"},
};

// pathArray and spanArray are the only fields flagged TAGPBFieldPacked, which sets them apart from
// the unpacked repeated Int32 arrays in kFileDescriptorProtoFields.
constexpr TAGPBMessageFieldDescription kSourceCodeInfo_LocationFields[] = {
    {.name = "pathArray", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::Int32},
    {.name = "spanArray", .number = 2, .hasIndex = 1, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::Int32},
    {.name = "leadingComments", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "trailingComments", .number = 4, .hasIndex = 3, .flags = TAGPBFieldOptional, .dataType = DT::String},
};

// These are the fields of the class that the extension below attaches to TAGPBFileOptions.
// camelcaseOutputFilename defaults to true, and the other two fields have no default.
constexpr TAGPBMessageFieldDescription kObjectiveCFileOptionsFields[] = {
    {.name = "package", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "classPrefix", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "camelcaseOutputFilename", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bool, .defaultValue = {.valueBool = true}},
};

// One range is shared by every class that passes .ranges in the definitions below: the eight
// options classes from TAGPBFileOptions to TAGPBStreamOptions. It starts at 1000, just above the
// 999 used by uninterpretedOptionArray, and field number 1002 of kObjectivecFileOptionsExtension
// falls inside it.
constexpr TAGPBMessageExtensionRangeDescription kOptionsRanges[] = {{1000, 536870912}};

// This describes field 1002 of TAGPBFileOptions as a Message of class TAGPBObjectiveCFileOptions,
// with both classes named by string and defined in this file. objectivecFileOptions() builds its
// single TAGPBExtensionField from this constant.
constexpr TAGPBExtensionDescription kObjectivecFileOptionsExtension = {
    .singletonName = "TAGPBObjectivecDescriptorRoot_objectivecFileOptions",
    .dataType = DT::Message,
    .extendedClass = "TAGPBFileOptions",
    .fieldNumber = 1002,
    .messageOrGroupClassName = "TAGPBObjectiveCFileOptions",
};

}  // namespace

// Each descriptor's name string equals the className that enum fields give, and the fields and
// enums lists above refer to descriptors only by that string. The value arrays are constexpr and
// so have constant initialization, which means they hold their contents before any of these
// constructors run.
const TAGPBGeneratedEnumDescriptor TAGPBFieldDescriptorProto_TypeEnumDescriptor("TAGPBFieldDescriptorProto_Type", kTAGPBFieldDescriptorProto_TypeValues);
const TAGPBGeneratedEnumDescriptor TAGPBFieldDescriptorProto_LabelEnumDescriptor("TAGPBFieldDescriptorProto_Label", kTAGPBFieldDescriptorProto_LabelValues);
const TAGPBGeneratedEnumDescriptor TAGPBFileOptions_CompatibilityLevelEnumDescriptor("TAGPBFileOptions_CompatibilityLevel", kTAGPBFileOptions_CompatibilityLevelValues);
const TAGPBGeneratedEnumDescriptor TAGPBFileOptions_OptimizeModeEnumDescriptor("TAGPBFileOptions_OptimizeMode", kTAGPBFileOptions_OptimizeModeValues);
const TAGPBGeneratedEnumDescriptor TAGPBFieldOptions_CTypeEnumDescriptor("TAGPBFieldOptions_CType", kTAGPBFieldOptions_CTypeValues);
const TAGPBGeneratedEnumDescriptor TAGPBFieldOptions_JTypeEnumDescriptor("TAGPBFieldOptions_JType", kTAGPBFieldOptions_JTypeValues);
const TAGPBGeneratedEnumDescriptor TAGPBFieldOptions_JSTypeEnumDescriptor("TAGPBFieldOptions_JSType", kTAGPBFieldOptions_JSTypeValues);
const TAGPBGeneratedEnumDescriptor TAGPBMethodOptions_ProtocolEnumDescriptor("TAGPBMethodOptions_Protocol", kTAGPBMethodOptions_ProtocolValues);
const TAGPBGeneratedEnumDescriptor TAGPBMethodOptions_SecurityLevelEnumDescriptor("TAGPBMethodOptions_SecurityLevel", kTAGPBMethodOptions_SecurityLevelValues);
const TAGPBGeneratedEnumDescriptor TAGPBMethodOptions_FormatEnumDescriptor("TAGPBMethodOptions_Format", kTAGPBMethodOptions_FormatValues);
const TAGPBGeneratedEnumDescriptor TAGPBMethodOptions_LogLevelEnumDescriptor("TAGPBMethodOptions_LogLevel", kTAGPBMethodOptions_LogLevelValues);
const TAGPBGeneratedEnumDescriptor TAGPBStreamOptions_TokenUnitEnumDescriptor("TAGPBStreamOptions_TokenUnit", kTAGPBStreamOptions_TokenUnitValues);

// Each macro call gives one class its field table, its owned enums where it has any, and the
// shared extension range for options classes. It also passes the address of a root's
// extensionRegistry function rather than a built registry. Every class except
// TAGPBObjectiveCFileOptions points at TAGPBDescriptorRoot's registry, and that last class points
// at TAGPBObjectivecDescriptorRoot's registry, which is built on the first call to its function.
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBFileDescriptorSet, {.fields = kFileDescriptorSetFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBFileDescriptorProto, {.fields = kFileDescriptorProtoFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBDescriptorProto, {.fields = kDescriptorProtoFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBDescriptorProto_ExtensionRange, {.fields = kDescriptorProto_ExtensionRangeFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBFieldDescriptorProto, {.fields = kFieldDescriptorProtoFields, .enums = kFieldDescriptorProtoEnums, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBOneofDescriptorProto, {.fields = kOneofDescriptorProtoFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBEnumDescriptorProto, {.fields = kEnumDescriptorProtoFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBEnumValueDescriptorProto, {.fields = kEnumValueDescriptorProtoFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBServiceDescriptorProto, {.fields = kServiceDescriptorProtoFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBMethodDescriptorProto, {.fields = kMethodDescriptorProtoFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBStreamDescriptorProto, {.fields = kStreamDescriptorProtoFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBFileOptions, {.fields = kFileOptionsFields, .enums = kFileOptionsEnums, .ranges = kOptionsRanges, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBMessageOptions, {.fields = kMessageOptionsFields, .ranges = kOptionsRanges, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBFieldOptions, {.fields = kFieldOptionsFields, .enums = kFieldOptionsEnums, .ranges = kOptionsRanges, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBFieldOptions_UpgradedOption, {.fields = kFieldOptions_UpgradedOptionFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBEnumOptions, {.fields = kEnumOptionsFields, .ranges = kOptionsRanges, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBEnumValueOptions, {.fields = kEnumValueOptionsFields, .ranges = kOptionsRanges, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBServiceOptions, {.fields = kServiceOptionsFields, .ranges = kOptionsRanges, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBMethodOptions, {.fields = kMethodOptionsFields, .enums = kMethodOptionsEnums, .ranges = kOptionsRanges, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBStreamOptions, {.fields = kStreamOptionsFields, .enums = kStreamOptionsEnums, .ranges = kOptionsRanges, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBUninterpretedOption, {.fields = kUninterpretedOptionFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBUninterpretedOption_NamePart, {.fields = kUninterpretedOption_NamePartFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBSourceCodeInfo, {.fields = kSourceCodeInfoFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBSourceCodeInfo_Location, {.fields = kSourceCodeInfo_LocationFields, .rootExtensionRegistry = &TAGPBDescriptorRoot::extensionRegistry})
TAGPB_DEFINE_MESSAGE_CLASS(TAGPBObjectiveCFileOptions, {.fields = kObjectiveCFileOptionsFields, .rootExtensionRegistry = &TAGPBObjectivecDescriptorRoot::extensionRegistry})

const TAGPBExtensionField& TAGPBObjectivecDescriptorRoot::objectivecFileOptions() {
  // This function-local static is built on the first call, and C++ runs that initialization only
  // once even when threads race. It is allocated with new and never deleted, so the returned
  // reference stays valid during static destruction. Every call returns the same object, which
  // both the registry and globallyRegisterExtension below receive.
  static const TAGPBExtensionField* extension = new TAGPBExtensionField(kObjectivecFileOptionsExtension);
  return *extension;
}

const TAGPBExtensionRegistry* TAGPBObjectivecDescriptorRoot::extensionRegistry() {
  // An immediately invoked lambda builds the registry exactly once. It adds this root's own
  // extension, registers that extension globally, then passes TAGPBDescriptorRoot's registry to
  // addExtensions.
  static const TAGPBExtensionRegistry* registry = [] {
    auto* built = new TAGPBExtensionRegistry;
    // This is the first use in this function, so it also constructs the extension if nothing has
    // done so yet.
    built->addExtension(&objectivecFileOptions());
    // Because it sits inside the lambda that runs once, this global registration happens a single
    // time however often extensionRegistry() is called.
    globallyRegisterExtension(objectivecFileOptions());
    // This call runs while this function's own static is still being initialized, so
    // TAGPBDescriptorRoot::extensionRegistry must not call back into this function; re-entering a
    // function-local static's initialization is undefined behavior.
    built->addExtensions(TAGPBDescriptorRoot::extensionRegistry());
    return built;
  }();
  // Every call returns the same pointer, and the registry is never freed.
  return registry;
}

namespace {

// This bool sits at namespace scope, so its initializer runs registerRoot during dynamic
// initialization, passing the registry function rather than a built registry. The anonymous
// namespace means no code can read the flag, which is why it is marked [[maybe_unused]]; it exists
// only for this side effect.
[[maybe_unused]] const bool kObjectivecDescriptorRootLoaded =
    TAGPBRootObject::registerRoot(&TAGPBObjectivecDescriptorRoot::extensionRegistry);

}  // namespace

}  // namespace fv
