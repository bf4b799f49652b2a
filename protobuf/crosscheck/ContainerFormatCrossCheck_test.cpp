// The container format and the descriptor schema checked against an
// independent implementation: the reference protocol-buffer library, with
// code generated from container_format.proto. Random messages filled through
// the reference library's reflection must come back byte for byte through
// our parse and write, and our bytes must parse in the reference library to
// the same message. Where the two legitimately differ, the expected bytes are
// those of the reference message changed the way our runtime changes it, and
// the case is named by its class.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "container_format.pb.h"
#include "platform/core/Data.h"
#include "platform/core/Strings.h"
#include "protobuf/TAGPBDescriptorSchema.h"
#include "protobuf/TAGPBTestSupport.h"
#include "protobuf/TAGPContainerFormat.h"

namespace fv {
namespace {

namespace gp = google::protobuf;
namespace ref = ferrovane::crosscheck;

// The classes where our runtime legitimately differs from the reference.
constexpr const char* kBomDropped = "a leading byte-order mark is dropped from a string";
constexpr const char* kInvalidUtf8Emptied = "a string that is not well-formed UTF-8 reads as empty";
constexpr const char* kUnknownFieldsInNumberOrder = "unknown fields are written back in number order";

// Fills reference messages at random through reflection: every field of the
// container format, the serving extension of values, unknown fields, and
// strings of every kind our runtime treats specially.
class RandomFiller {
 public:
  explicit RandomFiller(std::uint64_t seed) : rng_(seed) {}

  void fill(gp::Message& message, int depth) {
    const gp::Descriptor& descriptor = *message.GetDescriptor();
    const gp::Reflection& reflection = *message.GetReflection();
    for (int i = 0; i < descriptor.field_count(); ++i) {
      const gp::FieldDescriptor& field = *descriptor.field(i);
      const bool isMessage = field.cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE;
      if (isMessage && depth >= kMaxDepth) continue;
      if (field.is_repeated()) {
        const int count = below(isMessage ? 3 : 4);
        for (int n = 0; n < count; ++n) addValue(message, field, depth);
      } else if (chance(field.is_required() ? 95 : 50)) {
        setValue(message, field, depth);
      }
    }
    if (&descriptor == ref::Value::descriptor() && chance(40)) {
      fill(*reflection.MutableMessage(&message, servingExtension()), depth + 1);
    }
    if (&descriptor != ref::ServingValue::descriptor() && chance(15)) addUnknownFields(message);
  }

 private:
  static constexpr int kMaxDepth = 4;

  static const gp::FieldDescriptor* servingExtension() { return ref::ServingValue::descriptor()->extension(0); }

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }

  std::int64_t anyInt64() {
    switch (below(4)) {
      case 0: return below(10);
      case 1: return -below(1000);
      case 2: return std::uniform_int_distribution<std::int64_t>(INT64_MIN, INT64_MAX)(rng_);
      default: return std::uniform_int_distribution<std::int64_t>(0, 1 << 20)(rng_);
    }
  }

  std::string anyString() {
    static const char* const kPieces[] = {"a", "key.shown", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\"\\",
                                          "\n", "0"};
    std::string text;
    const int pieces = below(6);
    for (int i = 0; i < pieces; ++i) text += kPieces[below(std::size(kPieces))];
    switch (below(12)) {
      case 0: return "\xef\xbb\xbf" + text;        // a byte-order mark first
      case 1: return text + "\xc3";                // cut inside a character
      case 2: return "\xff" + text;                // a byte that never starts one
      case 3: return "\xed\xa0\x80" + text;        // a surrogate
      default: return text;
    }
  }

  void setValue(gp::Message& message, const gp::FieldDescriptor& field, int depth) {
    const gp::Reflection& r = *message.GetReflection();
    switch (field.cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_INT32: r.SetInt32(&message, &field, static_cast<std::int32_t>(anyInt64())); break;
      case gp::FieldDescriptor::CPPTYPE_INT64: r.SetInt64(&message, &field, anyInt64()); break;
      case gp::FieldDescriptor::CPPTYPE_BOOL: r.SetBool(&message, &field, chance(50)); break;
      case gp::FieldDescriptor::CPPTYPE_FLOAT:
        r.SetFloat(&message, &field, std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng_));
        break;
      case gp::FieldDescriptor::CPPTYPE_STRING: r.SetString(&message, &field, anyString()); break;
      case gp::FieldDescriptor::CPPTYPE_ENUM: r.SetEnum(&message, &field, anyEnumValue(field)); break;
      case gp::FieldDescriptor::CPPTYPE_MESSAGE: fill(*r.MutableMessage(&message, &field), depth + 1); break;
      default: FAIL() << "no generator for " << field.full_name();
    }
  }

  void addValue(gp::Message& message, const gp::FieldDescriptor& field, int depth) {
    const gp::Reflection& r = *message.GetReflection();
    switch (field.cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_INT32: r.AddInt32(&message, &field, static_cast<std::int32_t>(anyInt64())); break;
      case gp::FieldDescriptor::CPPTYPE_STRING: r.AddString(&message, &field, anyString()); break;
      case gp::FieldDescriptor::CPPTYPE_ENUM: r.AddEnum(&message, &field, anyEnumValue(field)); break;
      case gp::FieldDescriptor::CPPTYPE_MESSAGE: fill(*r.AddMessage(&message, &field), depth + 1); break;
      default: FAIL() << "no generator for " << field.full_name();
    }
  }

  const gp::EnumValueDescriptor* anyEnumValue(const gp::FieldDescriptor& field) {
    const gp::EnumDescriptor& e = *field.enum_type();
    return e.value(below(e.value_count()));
  }

  // Numbers above every known field (inside the extension range for
  // values, but not the serving extension), usually in ascending order.
  void addUnknownFields(gp::Message& message) {
    gp::UnknownFieldSet& unknown = *message.GetReflection()->MutableUnknownFields(&message);
    const bool isValue = message.GetDescriptor() == ref::Value::descriptor();
    std::vector<int> numbers;
    const int count = 1 + below(3);
    for (int i = 0; i < count; ++i) numbers.push_back((isValue ? 102 : 20) + 10 * i + below(10));
    if (chance(25)) std::reverse(numbers.begin(), numbers.end());
    for (int number : numbers) {
      switch (below(4)) {
        case 0: unknown.AddVarint(number, static_cast<std::uint64_t>(anyInt64())); break;
        case 1: unknown.AddFixed32(number, static_cast<std::uint32_t>(anyInt64())); break;
        case 2: unknown.AddFixed64(number, static_cast<std::uint64_t>(anyInt64())); break;
        default: unknown.AddLengthDelimited(number, anyString()); break;
      }
    }
  }

  std::mt19937_64 rng_;
};

// Changes `message` the way our runtime reads it and records which classes
// applied.
void applyOurClasses(gp::Message& message, std::set<std::string>& classes) {
  const gp::Reflection& r = *message.GetReflection();
  auto ours = [&](std::string text) {
    if (text.starts_with("\xef\xbb\xbf")) {
      text.erase(0, 3);
      classes.insert(kBomDropped);
    }
    if (!platform::isValidUtf8(text)) {
      text.clear();
      classes.insert(kInvalidUtf8Emptied);
    }
    return text;
  };
  std::vector<const gp::FieldDescriptor*> fields;
  r.ListFields(message, &fields);  // the serving extension included
  for (const gp::FieldDescriptor* field : fields) {
    if (field->type() == gp::FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        for (int i = 0; i < r.FieldSize(message, field); ++i) {
          r.SetRepeatedString(&message, field, i, ours(r.GetRepeatedString(message, field, i)));
        }
      } else {
        r.SetString(&message, field, ours(r.GetString(message, field)));
      }
    } else if (field->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < r.FieldSize(message, field); ++i) {
          applyOurClasses(*r.MutableRepeatedMessage(&message, field, i), classes);
        }
      } else {
        applyOurClasses(*r.MutableMessage(&message, field), classes);
      }
    }
  }
  gp::UnknownFieldSet& unknown = *r.MutableUnknownFields(&message);
  std::vector<gp::UnknownField> kept;
  for (int i = 0; i < unknown.field_count(); ++i) kept.push_back(unknown.field(i));
  auto byNumber = [](const gp::UnknownField& a, const gp::UnknownField& b) { return a.number() < b.number(); };
  if (!std::is_sorted(kept.begin(), kept.end(), byNumber)) {
    std::stable_sort(kept.begin(), kept.end(), byNumber);
    gp::UnknownFieldSet sorted;
    for (const auto& field : kept) sorted.AddField(field);
    unknown.Clear();
    unknown.MergeFrom(sorted);
    classes.insert(kUnknownFieldsInNumberOrder);
  }
}

const char* const kMessageNames[] = {
    "Resource",     "Value",                "ServingValue",         "Property",
    "FunctionCall", "Rule",                 "CacheOption",          "Container",
    "SupplementedResource", "Supplemental", "GaExperimentSupplemental", "GaExperimentRandom",
    "ResourceWithMetadata",
};

std::shared_ptr<TAGPBGeneratedMessage> parseOurs(const std::string& name, const std::string& bytes,
                                                 const TAGPBExtensionRegistry* registry) {
  auto message = TAGPBMessageClass::classNamed("TAGP" + name)->message();
  message->mergeFromData(pbtest::spanOf(bytes), registry);
  return message;
}

TEST(ContainerFormatCrossCheck, RandomContainerMessagesRoundTripByteForByte) {
  // The reference library logs every string that is not UTF-8; here they are meant.
  gp::LogSilencer quiet;
  const gp::DescriptorPool& pool = *gp::DescriptorPool::generated_pool();
  gp::MessageFactory& factory = *gp::MessageFactory::generated_factory();
  std::map<std::string, int> classCounts;
  constexpr int kMessages = 390;
  for (int seed = 0; seed < kMessages; ++seed) {
    const std::string name = kMessageNames[seed % std::size(kMessageNames)];
    SCOPED_TRACE(name + " from seed " + std::to_string(seed));
    const gp::Descriptor* descriptor = pool.FindMessageTypeByName("ferrovane.crosscheck." + name);
    ASSERT_NE(descriptor, nullptr);
    std::unique_ptr<gp::Message> random(factory.GetPrototype(descriptor)->New());
    RandomFiller(seed).fill(*random, 0);
    const std::string bytes = random->SerializePartialAsString();

    std::unique_ptr<gp::Message> expected(random->New());
    expected->CopyFrom(*random);
    std::set<std::string> classes;
    applyOurClasses(*expected, classes);
    std::string named = "classes:";
    for (const auto& c : classes) {
      ++classCounts[c];
      named += " [" + c + "]";
    }
    SCOPED_TRACE(named);
    const std::string expectedBytes = expected->SerializePartialAsString();

    auto ours = parseOurs(name, bytes, TAGPServingRoot::extensionRegistry());
    const std::string written = platform::toString(ours->data());
    EXPECT_EQ(written, expectedBytes);
    EXPECT_EQ(ours->serializedSize(), expectedBytes.size());
    EXPECT_EQ(ours->isInitialized(), random->IsInitialized());

    // Without the registry the serving extension stays unknown and is
    // written back in place.
    EXPECT_EQ(platform::toString(parseOurs(name, bytes, nullptr)->data()), expectedBytes);

    std::unique_ptr<gp::Message> back(random->New());
    ASSERT_TRUE(back->ParsePartialFromString(written));
    EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*back, *expected));

    if (name == "Resource") {
      const auto& resource = static_cast<const ref::Resource&>(*random);
      auto values = static_cast<TAGPResource&>(*ours).valueArray();
      ASSERT_EQ(values->count(), static_cast<std::size_t>(resource.value_size()));
      for (int i = 0; i < resource.value_size(); ++i) {
        EXPECT_EQ(values->objectAtIndex(i).asObject<TAGPValue>()->hasExtension(TAGPServingValue::ext()),
                  resource.value(i).HasExtension(ref::ServingValue::ext));
      }
    }
  }
  // Every class showed up, so none of them went unchecked.
  for (const char* c : {kBomDropped, kInvalidUtf8Emptied, kUnknownFieldsInNumberOrder}) {
    EXPECT_GT(classCounts[c], 0) << c;
  }
}

// Input the reference library never writes, where our runtime reads
// otherwise by design.
TEST(ContainerFormatCrossCheck, NamedClassesOfInputTheReferenceReadsOtherwise) {
  {
    SCOPED_TRACE("a serving extension that occurs twice keeps the second instead of merging both");
    ref::Value first, second;
    first.set_type(ref::Value::LIST);
    first.MutableExtension(ref::ServingValue::ext)->add_list_item(1);
    second.MutableExtension(ref::ServingValue::ext)->set_macro_name_reference(2);
    const std::string bytes = first.SerializePartialAsString() + second.SerializePartialAsString();

    ref::Value expected = first;
    *expected.MutableExtension(ref::ServingValue::ext) = second.GetExtension(ref::ServingValue::ext);
    EXPECT_EQ(platform::toString(parseOurs("Value", bytes, TAGPServingRoot::extensionRegistry())->data()),
              expected.SerializePartialAsString());
    ref::Value merged;
    ASSERT_TRUE(merged.ParsePartialFromString(bytes));
    EXPECT_EQ(merged.GetExtension(ref::ServingValue::ext).list_item_size(), 1);  // the reference merges
  }
  {
    SCOPED_TRACE("a packed run of a field declared unpacked stays an unknown field");
    const std::string packed("\x1a\x02\x00\x02", 4);  // add_tag 0 and 2, packed
    ref::Rule reference;
    ASSERT_TRUE(reference.ParsePartialFromString(packed));
    EXPECT_EQ(reference.add_tag_size(), 2);
    auto ours = parseOurs("Rule", packed, nullptr);
    EXPECT_EQ(static_cast<TAGPRule&>(*ours).addTagArray()->count(), 0u);
    EXPECT_EQ(platform::toString(ours->data()), packed);
  }
}

TEST(ContainerFormatCrossCheck, ADescriptorSetFromTheCompilerRoundTripsThroughTheSchemaClasses) {
  std::ifstream file(FERRO_CROSSCHECK_DESCRIPTOR_SET, std::ios::binary);
  ASSERT_TRUE(file) << FERRO_CROSSCHECK_DESCRIPTOR_SET;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  gp::FileDescriptorSet reference;
  ASSERT_TRUE(reference.ParseFromString(bytes));
  ASSERT_EQ(reference.file_size(), 2);

  auto ours =
      TAGPBFileDescriptorSet::parseFromData(pbtest::spanOf(bytes), TAGPBObjectivecDescriptorRoot::extensionRegistry());
  const std::string written = platform::toString(ours->data());
  EXPECT_EQ(written, bytes);
  EXPECT_EQ(ours->serializedSize(), bytes.size());
  EXPECT_TRUE(ours->isInitialized());

  auto files = ours->fileArray();
  ASSERT_EQ(files->count(), 2u);
  for (int i = 0; i < reference.file_size(); ++i) {
    auto file = files->objectAtIndex(i).asObject<TAGPBFileDescriptorProto>();
    const gp::FileDescriptorProto& expected = reference.file(i);
    SCOPED_TRACE(expected.name());
    EXPECT_EQ(file->name(), expected.name());
    EXPECT_EQ(file->package(), expected.package());
    ASSERT_EQ(file->messageTypeArray()->count(), static_cast<std::size_t>(expected.message_type_size()));
    auto first = file->messageTypeArray()->objectAtIndex(0).asObject<TAGPBDescriptorProto>();
    EXPECT_EQ(first->name(), expected.message_type(0).name());
    EXPECT_EQ(first->fieldArray()->count(), static_cast<std::size_t>(expected.message_type(0).field_size()));
    EXPECT_EQ(file->sourceCodeInfo()->locationArray()->count(),
              static_cast<std::size_t>(expected.source_code_info().location_size()));
  }
  gp::FileDescriptorSet back;
  ASSERT_TRUE(back.ParseFromString(written));
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(back, reference));
}

}  // namespace
}  // namespace fv
