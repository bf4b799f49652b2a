#include "app/compose/KeyLinks.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/core/Value.h"
#include "platform/device/Bundle.h"

namespace {

using fv::HandedIn;
using Kind = HandedIn::Kind;

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Document: return "Document";
    case Kind::Link: return "Link";
    case Kind::KeyOffer: return "KeyOffer";
    case Kind::Refused: return "Refused";
  }
  return "?";
}

// The application registers its schemes as the shipped information
// dictionary does; the dictionary that was there is put back.
class KeyLinksTest : public ::testing::Test {
 protected:
  KeyLinksTest() {
    platform::Bundle::main().setInfoDictionary(platform::Dictionary{
        {platform::kBundleUrlTypesKey,
         platform::Value::array({platform::Value::dictionary(
             {{platform::kBundleUrlSchemesKey, platform::Value::array({"ferrovane", "ferrovanekey", "pz555"})}})})}});
  }
  ~KeyLinksTest() override { platform::Bundle::main().setInfoDictionary(previous_); }

 private:
  platform::Dictionary previous_ = platform::Bundle::main().infoDictionary();
};

TEST_F(KeyLinksTest, KeyLinksOfferTheirKeyAndEverythingOddIsRefusedWithItsReason) {
  const std::string longKey(fv::kMaxLinkKeyLength + 1, '7');
  struct Case {
    std::string handed;
    Kind kind;
    std::string keyOrReason;
  } cases[] = {
      // The application's own links and QR codes, and the short form.
      {"ferrovanekey://482913", Kind::KeyOffer, "482913"},
      {"ferrovanekey:482913", Kind::KeyOffer, "482913"},
      {"FerroVaneKey://AB12-cd34/", Kind::KeyOffer, "ab12cd34"},
      // Files go on as documents; the application's other links as links.
      {"/tmp/photo.jpg", Kind::Document, ""},
      {"photo.jpg", Kind::Document, ""},
      {"file:///tmp/two%20words.bin", Kind::Document, ""},
      {"ferrovane://k/482913", Kind::Link, ""},
      {"pz555://authorize#access_token=x", Kind::Link, ""},
      // Refused, each saying why.
      {"ferrovanekey:", Kind::Refused, "the link names no key: ferrovanekey:"},
      {"ferrovanekey:///", Kind::Refused, "the link names no key: ferrovanekey:///"},
      {"ferrovanekey://48\x1b[31m2913", Kind::Refused,
       "a link with control characters is not opened: ferrovanekey://48\\x1b[31m2913"},
      {"ferrovanekey://48\n2913", Kind::Refused, "a link with control characters is not opened: ferrovanekey://48\\n2913"},
      {"ferrovanekey://48\xc2\x9b" "2913", Kind::Refused,
       "a link with control characters is not opened: ferrovanekey://48\\u009b2913"},
      {"ferrovanekey://" + longKey, Kind::Refused,
       "the key in the link is too long (65 characters; keys have at most 64): ferrovanekey://" + longKey},
      {"ferrovanekey://4829 13", Kind::Refused, "the key in the link has characters no key has: ferrovanekey://4829 13"},
      {"ferrovanekey://482913?receive=all", Kind::Refused,
       "the key in the link has characters no key has: ferrovanekey://482913?receive=all"},
      {"ferrovanekey://../../etc/passwd", Kind::Refused,
       "the key in the link has characters no key has: ferrovanekey://../../etc/passwd"},
      {"ferrovanekey://---", Kind::Refused, "the key in the link has characters no key has: ferrovanekey://---"},
      {"https://example.com/", Kind::Refused,
       "not a link this application opens (it opens files and ferrovanekey: links): https://example.com/"},
      {"javascript:alert(1)", Kind::Refused,
       "not a link this application opens (it opens files and ferrovanekey: links): javascript:alert(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handed);
    const HandedIn handed = fv::readHandedIn(c.handed);
    EXPECT_STREQ(kindName(handed.kind), kindName(c.kind));
    EXPECT_EQ(c.kind == Kind::KeyOffer ? handed.key : handed.refusal, c.keyOrReason);
  }
}

TEST_F(KeyLinksTest, AHugeLinkIsRefusedByItsSizeAndQuotedOnlyInPart) {
  const std::string huge = "ferrovanekey://" + std::string(5000, '1');
  const HandedIn handed = fv::readHandedIn(huge);
  EXPECT_STREQ(kindName(handed.kind), "Refused");
  EXPECT_TRUE(handed.refusal.starts_with("a link of 5015 bytes is not opened (at most 2048): ferrovanekey://111"))
      << handed.refusal;
  EXPECT_TRUE(handed.refusal.ends_with("...")) << handed.refusal;
  EXPECT_LT(handed.refusal.size(), 200u);
}

// The window's taker: refusals are said and taken (never opened); the
// application's own links are left to be opened as links.
TEST_F(KeyLinksTest, TheWindowSaysWhatItRefusesAndLeavesItsOwnLinksToTheSystem) {
  struct Case {
    std::string link;
    bool taken;
    std::string said;
  } cases[] = {
      {"ferrovanekey://12\x1b]0;owned\x07", true,
       "window: a link with control characters is not opened: ferrovanekey://12\\x1b]0;owned\\x07\n"},
      {"sms:+100?body=x", true,
       "window: not a link this application opens (it opens files and ferrovanekey: links): sms:+100?body=x\n"},
      {"ferrovane://k/482913", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    std::ostringstream err;
    EXPECT_EQ(fv::takeLinkFromOutside(c.link, err), c.taken);
    EXPECT_EQ(err.str(), c.said);
  }
}

}  // namespace
