/*
 * Table tests of parseRange, parseContentRange and parseAuthorization. Each case gives the input
 * and the expected result, and the input is streamed into any failure message.
 */
#include "platform/net/HttpFields.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(HttpFields, RangesOfOneSpanAreRead) {
  struct Case {
    const char* text;
    bool valid;
    uint64_t first;
    std::optional<uint64_t> last;
  } cases[] = {
      {"bytes=4096-", true, 4096, std::nullopt},
      {"bytes=0-99", true, 0, 99},
      {" bytes=5-5 ", true, 5, 5},
      {"bytes=9-5", false, 0, std::nullopt},
      {"bytes=-5", false, 0, std::nullopt},
      {"bytes=0-1,4-5", false, 0, std::nullopt},
      {"items=0-", false, 0, std::nullopt},
      {"", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto range = parseRange(c.text);
    ASSERT_EQ(range.has_value(), c.valid) << c.text;
    // The fields of an invalid case are placeholders that are never compared.
    if (!range) continue;
    EXPECT_EQ(range->first, c.first) << c.text;
    EXPECT_EQ(range->last, c.last) << c.text;
  }
}

TEST(HttpFields, ContentRangesAreReadWithTheTotalInTheMiddleToo) {
  // In the clients' upload form the total stands where the last byte would be. It is read as
  // written, so last and total are both 10.
  auto clients = parseContentRange("bytes 5-10/10");
  ASSERT_TRUE(clients);
  EXPECT_EQ(clients->first, 5u);
  EXPECT_EQ(clients->last, 10u);
  EXPECT_EQ(clients->total, 10u);
  auto usual = parseContentRange("bytes 0-9/10");
  ASSERT_TRUE(usual);
  EXPECT_EQ(usual->last, 9u);
  // These are refused because "*" is not a digit, "9-5" ends before it starts, the total is
  // missing, the unit is wrong, or text trails the total.
  for (const char* bad : {"bytes */10", "bytes 9-5/10", "bytes 1-2", "bits 1-2/3", "bytes 1-2/3x"}) {
    EXPECT_FALSE(parseContentRange(bad)) << bad;
  }
}

TEST(HttpFields, AuthorizationNamesItsSchemeAndCredentials) {
  struct Case {
    const char* value;
    AuthScheme scheme;
    const char* user;
    const char* secret;
  } cases[] = {
      {"Basic ZGV2MTpwYTpzcw==", AuthScheme::basic, "dev1", "pa:ss"},
      {"basic ZGV2MTo=", AuthScheme::basic, "dev1", ""},
      {"Bearer abc123", AuthScheme::bearer, "", "abc123"},
      {"Basic bm9jb2xvbg==", AuthScheme::other, "", ""},
      {"Basic !!!", AuthScheme::other, "", ""},
      {"Bearer", AuthScheme::other, "", ""},
      {"Digest x", AuthScheme::other, "", ""},
      {"", AuthScheme::none, "", ""},
  };
  // The scheme name matches in any case. An undecodable or colon-less Basic value and a Bearer
  // without a token come back as other with empty fields; only an empty value gives none.
  for (const auto& c : cases) {
    Credentials credentials = parseAuthorization(c.value);
    EXPECT_EQ(credentials.scheme, c.scheme) << c.value;
    EXPECT_EQ(credentials.user, c.user) << c.value;
    EXPECT_EQ(credentials.secret, c.secret) << c.value;
  }
}

}  // namespace
}  // namespace platform
