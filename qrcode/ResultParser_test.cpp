/*
 * Table-driven cases check query-string splitting and URL decoding. Other tests check that the
 * parser registry keeps each name only once, and that a ParsedResult subclass gets one cached icon
 * per type name and populates its actions only once.
 */
#include "qrcode/ResultParser.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/media/Image.h"

namespace fv {
namespace {

TEST(ResultParserTest, DictionaryForQueryString) {
  using Pairs = std::map<std::string, std::string>;
  const struct {
    const char* query;
    Pairs pairs;
  } cases[] = {
      {"a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
      {"name=Gr%C3%BC%C3%9Fe&k%20ey=v=w", {{"name", "Gr\xC3\xBC\xC3\x9F" "e"}, {"k ey", "v=w"}}},
      {"flag&a=&=b", {{"a", ""}, {"", "b"}}},          // no "=": skipped
      {"bad=%zz&half=%4&notutf8=%FF&ok=1", {{"ok", "1"}}},  // invalid escapes: skipped
      {"a=1&a=2", {{"a", "2"}}},
      {"", {}},
  };
  // Streaming the query makes a failing case name itself.
  for (const auto& c : cases) EXPECT_EQ(ResultParser::dictionaryForQueryString(c.query), c.pairs) << c.query;
  EXPECT_EQ(ResultParser::urlDecode("a+b%2Bc"), "a b+c");
  // A lone '%' is an incomplete escape, so decoding fails as a whole.
  EXPECT_EQ(ResultParser::urlDecode("%"), std::nullopt);
}

// The registry lives for the whole process and other tests may add to it, so only the count of
// this one name is checked.
TEST(ResultParserTest, RegistryIsASetOfNames) {
  ResultParser::registerResultParserClass("URIResultParser");
  ResultParser::registerResultParserClass("URIResultParser");
  auto names = ResultParser::resultParsers();
  EXPECT_EQ(std::count(names.begin(), names.end(), "URIResultParser"), 1);
}

struct UriParsedResult : ParsedResult {
  std::string typeName() const override { return "URIParsedResult"; }
  int populated = 0;
  void populateActions() override {
    ++populated;
    // Appends through actions() from inside populateActions, which works because the list already
    // exists when the hook runs.
    actions().push_back(platform::Value("open"));
  }
};

TEST(ParsedResultTest, IconIsDrawnOncePerTypeAndActionsOnFirstUse) {
  UriParsedResult result;
  EXPECT_EQ(result.stringForDisplay(), "{none}");
  const auto icon = result.icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->bitmap().width(), 40);
  EXPECT_EQ(icon->bitmap().height(), 40);
  // (1,1) lies in a corner that the slanted text does not reach, so it shows the plain background
  // fill.
  EXPECT_EQ(icon->bitmap().pixel(1, 1).r, 170);  // light grey corner
  int dark = 0;                                  // the name is written across it
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) dark += icon->bitmap().pixel(x, y).r < 120;
  EXPECT_GT(dark, 5);
  // Same pointer, not just equal pixels: the cache hands back the stored image.
  EXPECT_EQ(result.icon(), icon);
  // The base class's type name differs, so it gets an icon of its own.
  EXPECT_NE(ParsedResult().icon(), icon);
  EXPECT_EQ(result.actions().size(), 1u);
  EXPECT_EQ(result.actions().size(), 1u);
  // Asking for the actions twice ran the hook once.
  EXPECT_EQ(result.populated, 1);
}

}  // namespace
}  // namespace fv
