#include "platform/core/JsonWriter.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/Json.h"

namespace platform {
namespace {

// An array of strings whose compact text is about `bytes` long, and that text.
struct Document {
  Value value;
  std::string text;
};
Document documentOf(std::size_t bytes) {
  Array items;
  std::string text = "[";
  for (int i = 0; text.size() < bytes; ++i) {
    std::string item = "entry " + std::to_string(i) + " of a long list of files";
    if (i) text += ',';
    text += '"' + item + '"';
    items.emplace_back(std::move(item));
  }
  text += ']';
  return {Value(std::move(items)), std::move(text)};
}

// Sizes on both sides of the points where the room used to stop being kept
// between writes (a text past about 520 KB) and where it doubles.
TEST(JsonWriter, TextWrittenAgainIsWrittenInOneRoomOfItsOwnSize) {
  for (std::size_t bytes : {std::size_t{300}, std::size_t{4} << 10, std::size_t{520} << 10,
                            std::size_t{691} << 10, std::size_t{1100} << 10, std::size_t{4} << 20}) {
    SCOPED_TRACE(bytes);
    const Document doc = documentOf(bytes);
    const auto first = jsonEncode(doc.value);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, doc.text);
    // The next write starts with room for the whole text: no growth, and
    // the text is handed over in that room with little to spare.
    EXPECT_GE(JsonWriter::startingRoom(), doc.text.size());
    const auto again = jsonEncode(doc.value);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, doc.text);
    EXPECT_LE(again->capacity(), doc.text.size() + doc.text.size() / 16 + 256);
  }
}

TEST(JsonWriter, ShortTextAfterALongOneDoesNotCarryTheLongOnesRoom) {
  ASSERT_TRUE(jsonEncode(documentOf(std::size_t{2} << 20).value));
  const Document small = documentOf(1000);
  const auto text = jsonEncode(small.value);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, small.text);
  EXPECT_LT(text->capacity(), std::size_t{8} << 10);
  EXPECT_LT(JsonWriter::startingRoom(), std::size_t{8} << 10);
}

TEST(JsonWriter, TextGrowingPastItsStartingRoomIsWholeAtEverySize) {
  ASSERT_TRUE(jsonEncode(Value::array()));  // the room starts small
  for (std::size_t bytes : {std::size_t{255}, std::size_t{257}, std::size_t{64} << 10, std::size_t{3} << 20}) {
    SCOPED_TRACE(bytes);
    const Document doc = documentOf(bytes);
    const auto text = jsonEncode(Value::array({doc.value, doc.value}));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "[" + doc.text + "," + doc.text + "]");
  }
}

}  // namespace
}  // namespace platform
