// Many readers of one message at once, beside writers that work on what they
// made from it (a copy, a merge). Reading an unset repeated field, message
// field or message extension stores an empty object into the message; every
// other kind of reader (comparison, description, size, copy, merge) must
// still see a consistent message. Run under the race detector by the tsan
// preset; the checks after each round hold in any build.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "protobuf/TAGPBSampleMessages.h"
#include "protobuf/TAGPBTestSupport.h"
#include "protobuf/TAGPBTextFormat.h"
#include "protobuf/TAGPContainerFormat.h"
#include "testing/RunTogether.h"

namespace fv {
namespace {

using pbtest::SampleChild;
using pbtest::SampleMessage;
using pbtest::textOf;

constexpr int kRounds = 40;

// Some fields of every kind set, many repeated and message fields left
// unset for the getters to autocreate; strings in arrays stay undecoded
// until first read.
platform::Bytes sampleBytes() {
  auto m = SampleMessage::message();
  m->setOptionalInt32(-5);
  m->setOptionalString("text");
  m->optionalMessage()->setId(1);
  m->optionalMessage()->numberArray()->addInt32(7);
  m->repeatedStringArray()->addObject("plain");
  m->repeatedStringArray()->addObject("caf\xc3\xa9");
  for (std::int32_t id : {2, 3}) {
    auto element = SampleChild::message();
    element->setId(id);
    m->repeatedMessageArray()->addObject(std::shared_ptr<platform::Object>(element));
  }
  m->packedInt32Array()->addInt32(9);
  return m->data();
}

const SampleChild& elementAt(const SampleMessage& m, std::size_t index) {
  return *m.repeatedMessageArray()->objectAtIndex(index).asObject<SampleChild>();
}

TEST(TAGPBConcurrency, GettersComparisonDescriptionAndSizeReadOneMessageTogether) {
  const platform::Bytes bytes = sampleBytes();
  const auto reference = SampleMessage::parseFromData(bytes);
  const std::string expectedText = textOf(*reference);
  const std::string expectedDescription = TAGPBTextFormatForMessage(*reference, "    ") + "}";

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto m = SampleMessage::parseFromData(bytes);
    std::vector<std::shared_ptr<TAGPBMutableArray>> autocreated;
    std::shared_ptr<SampleChild> group, grandchild, elementChild;
    std::string text, description;
    bool equal = false, equalBack = false, initialized = false;
    std::size_t size = 0;
    platform::Bytes written, copyWritten, mergedWritten;

    fvtest::runTogether({
        [&] {  // getters, unset fields included
          for (std::size_t i = SampleMessage::kFirstRepeated; i < SampleMessage::kFirstPacked; ++i) {
            autocreated.push_back(m->arrayAt(i));
          }
          group = m->optionalGroup();
          grandchild = m->optionalMessage()->child();
          elementChild = elementAt(*m, 1).child();
          EXPECT_EQ(elementAt(*m, 0).numberArray()->count(), 0u);
          EXPECT_EQ(m->repeatedStringArray()->objectAtIndex(1).description(), "caf\xc3\xa9");
        },
        [&] {  // comparison
          equal = m->isEqual(*reference);
          equalBack = reference->isEqual(*m);
          EXPECT_EQ(m->hash(), reference->hash());
        },
        [&] {  // description
          description = m->description();
          text = textOf(*m);
        },
        [&] {  // size and writing
          size = m->serializedSize();
          written = m->data();
          initialized = m->isInitialized();
        },
        [&] {  // a writer on a copy
          auto copy = m->copy();
          copy->setOptionalInt32(6);
          copy->repeatedInt64Array()->addInt64(1);
          copy->setOptionalGroup(SampleChild::message());
          copyWritten = copy->data();
        },
        [&] {  // a writer merging the message into its own
          auto merged = SampleMessage::message();
          merged->mergeFrom(*m);
          merged->repeatedStringArray()->addObject("more");
          mergedWritten = merged->data();
        },
    });

    EXPECT_TRUE(equal);
    EXPECT_TRUE(equalBack);
    EXPECT_EQ(text, expectedText);
    EXPECT_TRUE(description.ends_with(expectedDescription)) << description;
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(written, bytes);
    EXPECT_TRUE(initialized);
    EXPECT_EQ(SampleMessage::parseFromData(copyWritten)->optionalInt32(), 6);
    EXPECT_EQ(SampleMessage::parseFromData(mergedWritten)->repeatedStringArray()->count(), 3u);
    // What the getters made is what they answer again, and still absent.
    for (std::size_t i = SampleMessage::kFirstRepeated; i < SampleMessage::kFirstPacked; ++i) {
      EXPECT_EQ(m->arrayAt(i), autocreated[i - SampleMessage::kFirstRepeated]);
    }
    EXPECT_EQ(m->optionalGroup(), group);
    EXPECT_FALSE(m->hasOptionalGroup());
    EXPECT_EQ(m->optionalMessage()->child(), grandchild);
    EXPECT_EQ(m->data(), bytes);
  }
}

TEST(TAGPBConcurrency, AnUnsetMessageExtensionIsReadWhileTheValueIsComparedDescribedAndSized) {
  auto value = TAGPValue::message();
  value->setType(TAGPValue_TypeString);
  value->setString("v");
  value->listItemArray()->addObject(std::shared_ptr<platform::Object>(TAGPValue::message()));
  const platform::Bytes bytes = value->data();
  const auto* registry = TAGPServingRoot::extensionRegistry();
  const auto reference = TAGPValue::parseFromData(bytes, registry);
  const std::string expectedText = textOf(*reference);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto v = TAGPValue::parseFromData(bytes, registry);
    std::vector<std::shared_ptr<platform::Object>> serving(2);
    std::string text;
    bool equal = false, initialized = true;
    platform::Bytes written, copyWritten;

    fvtest::runTogether({
        [&] { serving[0] = v->getExtension(TAGPServingValue::ext()).asObject(); },
        [&] {
          serving[1] = v->getExtension(TAGPServingValue::ext()).asObject();
          EXPECT_FALSE(v->hasExtension(TAGPServingValue::ext()));
        },
        [&] { equal = v->isEqual(*reference) && reference->isEqual(*v); },
        [&] { text = textOf(*v); },
        [&] {
          written = v->data();
          initialized = v->isInitialized();
        },
        [&] {
          auto copy = v->copy();
          auto servingValue = TAGPServingValue::message();
          servingValue->setTagReference(2);
          copy->setExtension(TAGPServingValue::ext(), servingValue);
          copyWritten = copy->data();
        },
    });

    EXPECT_EQ(serving[0], serving[1]);
    EXPECT_TRUE(equal);
    EXPECT_EQ(text, expectedText);
    EXPECT_EQ(written, bytes);
    EXPECT_FALSE(initialized);  // the list item has no type
    EXPECT_TRUE(TAGPValue::parseFromData(copyWritten, registry)->hasExtension(TAGPServingValue::ext()));
    EXPECT_FALSE(v->hasExtension(TAGPServingValue::ext()));
  }
}

// A message's autocreation lock shares its word with the number of the
// parse that made the message: taking it excludes the other threads, and
// neither taking nor releasing it changes the number.
TEST(TAGPBConcurrency, TheAutocreationLockExcludesAndKeepsItsNumber) {
  TAGPBSpinLock lock;
  lock.setNumber(TAGPBSpinLock::kLargestNumber);
  constexpr int kIncrements = 20000;
  int counter = 0;  // guarded by lock
  const auto count = [&] {
    for (int i = 0; i < kIncrements; ++i) {
      std::lock_guard guard(lock);
      ++counter;
      EXPECT_EQ(lock.number(), TAGPBSpinLock::kLargestNumber);
    }
  };
  fvtest::runTogether({count, count, count});
  EXPECT_EQ(counter, 3 * kIncrements);
  EXPECT_EQ(lock.number(), TAGPBSpinLock::kLargestNumber);
}

}  // namespace
}  // namespace fv
