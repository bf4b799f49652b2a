/*
 * Exercises PZGraphObject and PZGraphObjectArray through their public calls: how selector text
 * makes a message a getter, a setter or neither, how nested members are wrapped once and then held
 * by the parent, how the array's mutators check ranges, how objects for posting carry their mark,
 * how ids compare, how protocol inference follows adoptions, and how JSON encoding and
 * descriptions treat objects that contain themselves or nest very deep. Test data is built from
 * JSON text by fromJson and checked through toJson, so the expected strings rely on members
 * keeping the order in which they were inserted. The typed views come last, showing that their
 * getters and setters reach the same dictionary they wrap.
 */
#include "social/graph/PZGraphObject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Json.h"
#include "social/SocialTestSupport.h"
#include "social/graph/PZGraphPlace.h"
#include "social/graph/PZGraphUser.h"
#include "social/graph/PZOpenGraphAction.h"

namespace fv {
namespace {

using fvtest::raised;
using platform::Value;
using ::testing::StartsWith;

// A decode failure is recorded as a test failure, but an empty dictionary is still wrapped, so the
// calling test keeps running on a real object instead of dereferencing null.
std::shared_ptr<PZGraphObject> fromJson(std::string_view text) {
  auto decoded = platform::jsonDecode(text);
  EXPECT_TRUE(decoded) << text;
  return PZGraphObject::graphObjectWrappingDictionary(decoded.value_or(Value::dictionary()));
}

// An encoding failure turns into text that can never equal an expected JSON string, so it surfaces
// as a plain mismatch.
std::string toJson(const std::shared_ptr<PZGraphObject>& object) {
  return platform::jsonEncode(Value(object)).value_or("<not encodable>");
}

TEST(PZGraphObjectAccessors, SelectorTextDecidesWhatAMessageDoes) {
  struct Row {
    const char* selector;
    PZGraphObjectImplType kind;
    bool responds;
    const char* writes;  // the key a setter writes, else null
  };
  // "setURL:" writes "uRL" because only the first character after "set" is lower-cased; "name:"
  // has a colon but no "set" prefix, so it is neither getter nor setter.
  const Row rows[] = {
      {"name", PZGraphObjectImplType::Getter, true, nullptr},
      {"first_name", PZGraphObjectImplType::Getter, true, nullptr},
      {"setFirst_name:", PZGraphObjectImplType::Setter, true, "first_name"},
      {"setName:", PZGraphObjectImplType::Setter, true, "name"},
      {"setURL:", PZGraphObjectImplType::Setter, true, "uRL"},
      {"setX:", PZGraphObjectImplType::Setter, true, "x"},
      {"set:", PZGraphObjectImplType::Unknown, false, nullptr},
      {"a:b:", PZGraphObjectImplType::Unknown, false, nullptr},
      {"name:", PZGraphObjectImplType::Unknown, false, nullptr},
      {"", PZGraphObjectImplType::Unknown, false, nullptr},
      // Not accessors, but the dictionary answers them itself.
      {"setObject:forKey:", PZGraphObjectImplType::Unknown, true, nullptr},
      {"objectForKey:", PZGraphObjectImplType::Unknown, true, nullptr},
  };
  // Each row gets a fresh, empty object, so a setter row can demand that exactly its one key
  // exists afterwards.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selector);
    EXPECT_EQ(PZGraphObject::inferredImplTypeForSelector(row.selector), row.kind);
    auto object = PZGraphObject::graphObject();
    EXPECT_EQ(object->respondsToSelector(row.selector), row.responds);
    if (row.writes) {
      // A setter sent through perform answers null; the value is then read back under the derived
      // key, not under the selector text.
      EXPECT_TRUE(object->perform(row.selector, "v").isNull());
      EXPECT_EQ(object->objectForKey(row.writes), Value("v"));
      EXPECT_EQ(object->keyEnumerator(), std::vector<std::string>{row.writes});
    } else if (row.kind == PZGraphObjectImplType::Getter) {
      // A getter row stores the value under the selector's own text, then reads it back through
      // the message.
      object->setObject("v", row.selector);
      EXPECT_EQ(object->perform(row.selector), Value("v"));
    } else if (!row.responds) {
      EXPECT_THAT(raised([&] { object->perform(row.selector, "v"); }), StartsWith("NSInvalidArgumentException: "));
      EXPECT_EQ(object->count(), 0u);
    }
  }
}

TEST(PZGraphObjectAccessors, OwnMessagesRunAsThemselvesAndSetterOfOneWritesItsKey) {
  auto object = fromJson(R"({"a":1,"b":{"c":2}})");
  EXPECT_EQ(object->perform("count"), Value(2));
  EXPECT_EQ(object->perform("objectForKey:", "a"), Value(1));
  EXPECT_EQ(object->perform("keyEnumerator"), Value::array({"a", "b"}));

  // "description" is the object's text; "setDescription:" is an accessor.
  object->perform("setDescription:", "words");
  EXPECT_EQ(object->objectForKey("description"), Value("words"));
  // With no argument, "description" runs as the object's own message and answers its text, even
  // though the dictionary now also holds a "description" member.
  EXPECT_EQ(object->perform("description"), Value(object->description()));
  EXPECT_NE(object->description().find("words"), std::string::npos);

  // perform carries one argument at most, so this two-argument message raises here even though
  // respondsToSelector answers true for it.
  EXPECT_THAT(raised([&] { object->perform("setObject:forKey:", 1); }), StartsWith("NSInvalidArgumentException: "));
}

TEST(PZGraphObjectWrapping, NestedDictionaryReadTwiceIsOneWrapperHeldByTheParent) {
  auto parent = fromJson(R"({"child":{"n":1},"list":[{"m":2},"s"]})");
  Value first = parent->objectForKey("child");
  auto child = first.asObject<PZGraphObject>();
  ASSERT_TRUE(child);
  // The second read returns the same pointer, and 276 shows the parent's dictionary now holds that
  // wrapper in place of the plain dictionary.
  EXPECT_EQ(parent->objectForKey("child").asObject(), child);
  EXPECT_EQ(parent->jsonValue()["child"].asObject(), child);

  // Changes through the wrapper are the parent's.
  child->setObject("x", "added");
  // The added member shows up in the parent's JSON, which proves the wrapper is what the parent
  // stores and not a copy of it.
  EXPECT_EQ(toJson(parent), R"({"child":{"n":1,"added":"x"},"list":[{"m":2},"s"]})");

  auto list = parent->objectForKey("list").asObject<PZGraphObjectArray>();
  ASSERT_TRUE(list);
  auto element = list->objectAtIndex(0).asObject<PZGraphObject>();
  ASSERT_TRUE(element);
  EXPECT_EQ(list->objectAtIndex(0).asObject(), element);
  // Only dictionaries and arrays are wrapped; a string element comes back as it is.
  EXPECT_EQ(list->objectAtIndex(1), Value("s"));
}

TEST(PZGraphObjectWrapping, WrappingAWrapperReturnsItAndOtherValuesStayAsTheyAre) {
  auto object = PZGraphObject::graphObject();
  EXPECT_EQ(PZGraphObject::graphObjectWrappingObject(Value(object)).asObject(), object);
  EXPECT_EQ(PZGraphObject::initWrappingDictionary(object), object);
  EXPECT_EQ(PZGraphObject::graphObjectWrappingDictionary(Value(object)), object);
  auto array = PZGraphObjectArray::initWrappingArray(platform::Array{1});
  EXPECT_EQ(PZGraphObjectArray::initWrappingArray(array), array);
  EXPECT_EQ(PZGraphObject::graphObjectWrappingObject(Value(array)).asObject(), array);

  EXPECT_EQ(PZGraphObject::graphObjectWrappingObject("text"), Value("text"));
  EXPECT_EQ(PZGraphObject::graphObjectWrappingObject(7), Value(7));
  EXPECT_TRUE(PZGraphObject::graphObjectWrappingObject(Value::array({1})).asObject<PZGraphObjectArray>());
  // graphObjectWrappingDictionary answers null for anything that is neither a dictionary nor a
  // graph object, including arrays.
  EXPECT_FALSE(PZGraphObject::graphObjectWrappingDictionary("text"));
  EXPECT_FALSE(PZGraphObject::graphObjectWrappingDictionary(Value::array()));

  // The wrapper holds its own copy: the wrapped value does not change.
  Value raw = Value::dictionary({{"a", 1}});
  PZGraphObject::graphObjectWrappingDictionary(raw)->setObject(2, "a");
  EXPECT_EQ(raw["a"], Value(1));
}

TEST(PZGraphObjectWrapping, EnumeratorsWrapEveryMemberFirst) {
  auto object = fromJson(R"({"a":{"x":1},"b":[1],"c":3})");
  EXPECT_EQ(object->keyEnumerator(), (std::vector<std::string>{"a", "b", "c"}));
  // No objectForKey was called, yet the held dictionary already has wrappers for "a" and "b";
  // keyEnumerator did the wrapping, and the scalar "c" is left alone.
  const Value held = object->jsonValue();
  EXPECT_TRUE(held["a"].asObject<PZGraphObject>());
  EXPECT_TRUE(held["b"].asObject<PZGraphObjectArray>());
  EXPECT_EQ(held["c"], Value(3));

  auto array = PZGraphObjectArray::initWrappingArray(platform::Array{Value::dictionary({{"i", 0}}), "one", Value::array()});
  const platform::Array forward = array->objectEnumerator();
  const platform::Array backward = array->reverseObjectEnumerator();
  ASSERT_EQ(forward.size(), 3u);
  ASSERT_EQ(backward.size(), 3u);
  // Both enumerators hand back the same wrapper for element 0, and 328 shows objectAtIndex returns
  // it too, so the enumerators store their wrappers in the array.
  EXPECT_EQ(forward[0].asObject(), backward[2].asObject());
  EXPECT_TRUE(forward[0].asObject<PZGraphObject>());
  EXPECT_EQ(forward[1], Value("one"));
  EXPECT_TRUE(backward[0].asObject<PZGraphObjectArray>());
  EXPECT_EQ(array->objectAtIndex(0).asObject(), forward[0].asObject());
}

TEST(PZGraphObjectArrayTest, MutatorsForwardAndIndexesOutOfRangeRaise) {
  auto array = PZGraphObjectArray::initWrappingArray(platform::Array{});
  // Trace: [1], then [1,3], then insert at 1 gives [1,2,3], insert at 3 (equal to count, so it
  // appends) gives [1,2,3,4], and replacing index 0 gives [0,2,3,4].
  array->addObject(1);
  array->addObject(3);
  array->insertObject(2, 1);
  array->insertObject(4, 3);
  array->replaceObjectAtIndex(0, 0);
  EXPECT_EQ(platform::jsonEncode(Value(array)).value_or(""), "[0,2,3,4]");
  // Removing index 1 gives [0,3,4], and removeLastObject then leaves [0,3].
  array->removeObjectAtIndex(1);
  array->removeLastObject();
  EXPECT_EQ(platform::jsonEncode(Value(array)).value_or(""), "[0,3]");

  // With a count of 2, index 2 is out of range; the message names the method and the valid bounds
  // [0 .. 1].
  EXPECT_EQ(raised([&] { array->objectAtIndex(2); }),
            "NSRangeException: *** -[PZGraphObjectArray objectAtIndex:]: index 2 beyond bounds [0 .. 1]");
  // Insertion allows index == count (as at 336) but nothing beyond it, so 3 raises when the count
  // is 2.
  EXPECT_THAT(raised([&] { array->insertObject(9, 3); }), StartsWith("NSRangeException: "));
  EXPECT_THAT(raised([&] { array->replaceObjectAtIndex(5, 9); }), StartsWith("NSRangeException: "));
  array->removeLastObject();
  array->removeLastObject();
  // After two removals the array is empty, so a third removeLastObject raises and the count stays
  // 0.
  EXPECT_THAT(raised([&] { array->removeLastObject(); }), StartsWith("NSRangeException: "));
  EXPECT_EQ(array->count(), 0u);
}

TEST(PZGraphObjectPost, ProvisionedObjectCarriesItsMarkInKeysAndJson) {
  // The null image is skipped; the expected JSON gives the build order: mark, "data", then type,
  // title, url, description.
  auto object = PZGraphObject::openGraphObjectForPostWithType("article", "Title", {}, "https://example.test/a", "About");
  EXPECT_TRUE(object->provisionedForPost());
  EXPECT_EQ(toJson(object),
            R"({"pzsdk:create_object":true,"data":{},"type":"article","title":"Title",)"
            R"("url":"https://example.test/a","description":"About"})");
  EXPECT_TRUE(object->objectForKey("data").asObject<PZGraphObject>());
  EXPECT_EQ(object->perform("type"), Value("article"));

  // Clearing the mark removes the key rather than storing false, which is why it is absent from
  // both the key list and the JSON.
  object->setProvisionedForPost(false);
  EXPECT_FALSE(object->provisionedForPost());
  EXPECT_EQ(object->keyEnumerator(), (std::vector<std::string>{"data", "type", "title", "url", "description"}));
  EXPECT_EQ(toJson(object).find(kPZGraphObjectProvisionedKey), std::string::npos);

  auto bare = PZGraphObject::openGraphObjectForPost();
  EXPECT_EQ(toJson(bare), R"({"pzsdk:create_object":true,"data":{}})");
  EXPECT_EQ(PZGraphObject::openGraphActionForPost()->count(), 0u);
}

TEST(PZGraphObjectIdentity, IsGraphObjectIDSameAs) {
  auto same = fromJson(R"({"id":"1"})");
  struct Row {
    const char* name;
    std::shared_ptr<PZGraphObject> a, b;
    bool expected;
  };
  // Only string ids are compared, so equal number ids give false; a missing first object gives
  // false even when the second has an id.
  const Row rows[] = {
      {"one object without an id", PZGraphObject::graphObject(), nullptr, false},
      {"the same object", same, same, true},
      {"equal string ids", fromJson(R"({"id":"42"})"), fromJson(R"({"id":"42","x":1})"), true},
      {"different string ids", fromJson(R"({"id":"42"})"), fromJson(R"({"id":"43"})"), false},
      {"equal number ids", fromJson(R"({"id":42})"), fromJson(R"({"id":42})"), false},
      {"no first object", nullptr, fromJson(R"({"id":"42"})"), false},
      {"neither object", nullptr, nullptr, false},
  };
  for (const Row& row : rows) EXPECT_EQ(PZGraphObject::isGraphObjectID(row.a, row.b), row.expected) << row.name;
  auto lone = PZGraphObject::graphObject();
  // The same object counts as matching through identity alone, with no "id" member at all.
  EXPECT_TRUE(PZGraphObject::isGraphObjectID(lone, lone));
}

TEST(PZGraphObjectProtocols, InferenceFollowsMethodsAndAdoptions) {
  const auto graphObject = PZGraphObject::protocol();
  // Expectations: plain has accessors only but adopts nothing, so it passes only without the
  // adoption check; the two-argument setter, the optional method, and adopting a failing protocol
  // each fail either way.
  auto plain = std::make_shared<PZProtocol>(PZProtocol{"Plain", {"name", "setName:"}, {}, {}});
  auto withOptional = std::make_shared<PZProtocol>(PZProtocol{"WithOptional", {"name"}, {"nickname"}, {graphObject}});
  auto twoArguments = std::make_shared<PZProtocol>(PZProtocol{"TwoArguments", {"name", "setName:forKey:"}, {}, {graphObject}});
  auto adoptsTwoArguments = std::make_shared<PZProtocol>(PZProtocol{"AdoptsTwoArguments", {"name"}, {}, {twoArguments}});
  auto adoptsPlain = std::make_shared<PZProtocol>(PZProtocol{"AdoptsPlain", {"name"}, {}, {graphObject, plain}});
  auto loopA = std::make_shared<PZProtocol>(PZProtocol{"LoopA", {"a"}, {}, {graphObject}});
  auto loopB = std::make_shared<PZProtocol>(PZProtocol{"LoopB", {"b"}, {}, {loopA}});
  // LoopA and LoopB now adopt each other; inference must still end, and it answers false both
  // ways.
  loopA->adoptedProtocols.push_back(loopB);

  struct Row {
    PZProtocolRef protocol;
    bool withCheck;
    bool withoutCheck;
  };
  // adoptsPlain passes with the check even though plain alone fails it, because adopted protocols
  // are tested without the check.
  const Row rows[] = {
      {graphObject, true, true},
      {PZGraphUser::protocol(), true, true},
      {PZGraphPlace::protocol(), true, true},
      {PZOpenGraphAction::protocol(), true, true},
      {plain, false, true},
      {withOptional, false, false},
      {twoArguments, false, false},
      {adoptsTwoArguments, false, false},
      {adoptsPlain, true, true},
      {PZProtocol::NSObject(), false, false},
      {loopA, false, false},
  };
  auto object = PZGraphObject::graphObject();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.protocol->name);
    EXPECT_EQ(PZGraphObject::isProtocolImplementationInferable(*row.protocol, PZAdoptionCheck::RequirePZGraphObject),
              row.withCheck);
    EXPECT_EQ(PZGraphObject::isProtocolImplementationInferable(*row.protocol, PZAdoptionCheck::Skip), row.withoutCheck);
  }
  EXPECT_TRUE(object->conformsToProtocol(*PZGraphUser::protocol()));
  // NSObject conforms although it is not inferable: conformsToProtocol answers true for it by
  // name.
  EXPECT_TRUE(object->conformsToProtocol(*PZProtocol::NSObject()));
  EXPECT_TRUE(object->conformsToProtocol(*graphObject));
  EXPECT_FALSE(object->conformsToProtocol(*plain));
  EXPECT_FALSE(object->conformsToProtocol(*withOptional));
  // conformsTo follows adoptions from LoopB through LoopA to PZGraphObject; for plain it never
  // matches, and the cycle is stopped by the depth bound in conformsWithin.
  EXPECT_TRUE(loopB->conformsTo(*graphObject));
  EXPECT_FALSE(loopB->conformsTo(*plain));
  // The mutual shared_ptr adoptions would otherwise keep both protocols alive after the test.
  loopA->adoptedProtocols.clear();  // breaks the reference cycle
}

TEST(PZGraphObjectJson, TravelsAsTheDictionaryItHolds) {
  const std::string text = R"({"id":"7","data":[{"k":"v"},[1,2.5]],"flag":true,"none":null})";
  auto object = fromJson(text);
  // Wrapping every member and element first shows that wrappers encode as the values they hold:
  // the text, including 2.5, true and null, comes back unchanged.
  object->keyEnumerator();
  object->objectForKey("data").asObject<PZGraphObjectArray>()->objectEnumerator();
  EXPECT_EQ(toJson(object), text);
  // A graph object inside a plain array encodes as its dictionary too.
  EXPECT_EQ(platform::jsonEncode(Value::array({Value(object)})).value_or(""), "[" + text + "]");
}

TEST(PZGraphObjectJson, ObjectInsideItselfFailsToEncodeAndDescribesWithinBounds) {
  auto looped = fromJson(R"({"id":"1"})");
  looped->setObject(Value(looped), "self");
  auto list = PZGraphObjectArray::initWrappingArray(platform::Array{});
  list->addObject(Value(list));

  // A chain far deeper than the limit, built by a caller.
  auto deep = PZGraphObject::graphObject();
  auto top = deep;
  // 2000 nested objects, far beyond kJsonDefaultMaxDepth.
  for (int i = 0; i < 2000; ++i) {
    auto next = PZGraphObject::graphObject();
    top->setObject(Value(next), "next");
    top = next;
  }

  // Encoding each of the three fails with the JSON error code, while description still finishes
  // and prints the address form where the depth limit cuts it off.
  for (const Value& value : {Value(looped), Value(list), Value(deep)}) {
    const auto refused = platform::jsonEncode(value);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), platform::kJsonErrorCode);
    const std::string text = value.description();
    EXPECT_NE(text.find(list == value.asObject() ? "<PZGraphObjectArray: 0x" : "<PZGraphObject: 0x"), std::string::npos);
  }
  // The typed view's description shows the same bounded form for the looped object.
  EXPECT_NE(PZGraphUser(looped).description().find("<PZGraphObject: 0x"), std::string::npos);

  // Removing the self references breaks the cycles so the objects can be freed.
  looped->removeObjectForKey("self");
  list->removeLastObject();
  // Unlinks the chain from the end, so that no destructor recurses deeply.
  while (deep->count() > 0) {
    auto next = deep->objectForKey("next").asObject<PZGraphObject>();
    deep->removeObjectForKey("next");
    deep = next;
  }
}

TEST(PZGraphViews, GettersAndSettersGoThroughTheAccessorMessages) {
  auto me = fromJson(R"({"id":"100","name":"Ann Lee","first_name":"Ann","last_name":"Lee",)"
                     R"("username":"ann","link":"https://example.test/ann"})");
  PZGraphUser user(me);
  EXPECT_EQ(user.id(), Value("100"));
  EXPECT_EQ(user.name(), Value("Ann Lee"));
  EXPECT_EQ(user.first_name(), Value("Ann"));
  // An absent member reads as null.
  EXPECT_TRUE(user.middle_name().isNull());
  EXPECT_EQ(user.last_name(), Value("Lee"));
  EXPECT_EQ(user.username(), Value("ann"));
  EXPECT_EQ(user.link(), Value("https://example.test/ann"));
  // The setter writes into `me` itself, so the view shares the object it wraps rather than copying
  // it.
  user.setMiddle_name("Q");
  EXPECT_EQ(me->objectForKey("middle_name"), Value("Q"));

  PZGraphPlace place(fromJson(R"({"name":"Cafe","location":{"city":"Town"}})"));
  auto location = place.location().asObject<PZGraphObject>();
  ASSERT_TRUE(location);
  // The nested location is wrapped on the first read, and the second read returns that same
  // wrapper.
  EXPECT_EQ(place.location().asObject(), location);
  EXPECT_EQ(location->objectForKey("city"), Value("Town"));

  PZOpenGraphAction action(PZGraphObject::openGraphActionForPost());
  action.setMessage("hi");
  action.setPlace(Value(place.graphObject()));
  // The place's graph object is stored as a member of the action and encodes as its dictionary,
  // after "message" in insertion order.
  EXPECT_EQ(toJson(action.graphObject()), R"({"message":"hi","place":{"name":"Cafe","location":{"city":"Town"}}})");

  // A view cannot be built over a null object; construction raises instead.
  EXPECT_THAT(raised([] { PZGraphUser missing(nullptr); }), StartsWith("NSInvalidArgumentException: "));
}

}  // namespace
}  // namespace fv
