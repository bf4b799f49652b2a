// Default containers written as JSON or property lists: each top-level
// entry becomes a constant macro that the rule runtime answers.

#include "tagmanager/container/TAGSerialization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/datalayer/TAGDataLayer.h"
#include "tagmanager/evaluation/TAGRuntime.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {
namespace {

platform::Bytes serializedBytes(std::string_view text) { return platform::Bytes(text.begin(), text.end()); }

// Every macro as "name=<type>:<describe>".
std::vector<std::string> serializedMacros(const TAGExpandedResource& resource) {
  std::vector<std::string> out;
  for (const auto& [name, calls] : resource.macros())
    for (const auto& call : calls) {
      // Each macro must be a constant call with exactly the name, function and value properties.
      EXPECT_EQ(call->properties()->size(), 3u);
      EXPECT_EQ(call->propertyForKey("function")->functionId(), "_c");
      const auto value = call->propertyForKey("value");
      // Type number and describe() text pin down both kind and content. For example, "c=8:true"
      // against "b=6:2" shows the boolean was not taken as a number, and "f=1" shares the type
      // number of the string "x".
      out.push_back(name + "=" + std::to_string(value->type()) + ":" + fvtest::describe(value));
    }
  return out;
}

TEST(TAGSerialization, EachEntryOfAJsonMapBecomesAConstantMacro) {
  struct Case {
    std::string json;
    std::vector<std::string> macros;
  } cases[] = {
      {R"({"a": "x", "b": 2, "c": true})", {"a=1:\"x\"", "b=6:2", "c=8:true"}},
      // Floating numbers become their text.
      {R"({"f": 1.5})", {"f=1:\"1.5\""}},
      {R"({"m": {"k": "v", "n": {"d": false}}})", {"m=3:{k=v, n={d=false}}"}},
      // No map at the top, or no JSON at all: an empty resource.
      {R"("text")", {}},
      {"12", {}},
      {"{not json", {}},
  };
  fvtest::TagErrorLog log;
  for (const auto& c : cases) {
    const auto resource = TAGSerialization::expandResourceFromData(serializedBytes(c.json));
    ASSERT_NE(resource, nullptr);
    EXPECT_EQ(serializedMacros(*resource), c.macros) << c.json;
    EXPECT_TRUE(resource->rules().empty());
    // A resource built this way carries no rules and an empty version.
    EXPECT_EQ(resource->version(), "");
  }
}

TEST(TAGSerialization, AnythingButMapsStringsNumbersAndBooleansIsRefused) {
  struct Case {
    platform::Value object;
    std::string reason;
  } cases[] = {
      {platform::Dictionary{{"a", platform::Array{1, 2}}}, "Type NSArray is not supported"},
      {platform::Dictionary{{"deep", platform::Dictionary{{"n", platform::Value()}}}}, "Type NSNull is not supported"},
      {platform::Value(platform::Bytes{1}), "Type NSData is not supported"},
  };
  for (const auto& c : cases) {
    try {
      // The call must throw; falling through to the next line marks the case as failed.
      TAGSerialization::expandedResourceFromDeserializedObject(c.object);
      ADD_FAILURE() << c.reason;
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), TAGSerialization::kNotSupportedException);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_TRUE(e.userInfo().empty());
    }
  }
  // An empty object converts to an empty object without throwing.
  EXPECT_FALSE(TAGSerialization::deserializedObjectToNSObject(TAGObject()).hasValue());
  const auto converted = TAGSerialization::deserializedObjectToNSObject(platform::Dictionary{{"t", true}, {"one", 1}});
  // Kinds survive the copy: true stays a bool and 1 stays an int.
  EXPECT_TRUE(converted->asDictionary().find("t")->isBool());
  EXPECT_TRUE(converted->asDictionary().find("one")->isInt());
}

TEST(TAGSerialization, TheRuntimeAnswersAnEntryAsItsConstant) {
  fvtest::TagErrorLog log;
  auto resource = TAGSerialization::expandResourceFromData(serializedBytes(R"({"a": "x", "n": 7})"));
  auto runtime = TAGRuntime::runtimeWithResource(resource, TAGDataLayer::create(), nullptr, nullptr);
  // Evaluating the entry's name yields the constant stored for it.
  EXPECT_EQ(fvtest::describe(runtime->evaluateMacroReference("a")->value()), "\"x\"");
  EXPECT_EQ(fvtest::describe(runtime->evaluateMacroReference("n")->value()), "7");
  // Building and evaluating the resource logs no errors.
  EXPECT_EQ(log.errors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace fv
