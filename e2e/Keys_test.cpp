// The text forms of keys as people type them and as links carry them.

#include <gtest/gtest.h>

#include "e2e/E2eError.h"
#include "e2e/Keys.h"

namespace fv::e2e {
namespace {

using platform::Bytes;

// Each typed form must give the digits "964126", the listed kind and the listed word bytes.
TEST(Keys, TypedKeysAreReadAsPeopleTypeThem) {
  struct Case {
    const char* typed;
    KeyKind kind;
    Bytes secret;
  };
  // Covers the middle dot and its absence, leading spaces, a hyphen, a comma, a period, a trailing
  // newline, upper case, and digits spread over six tokens. The expected bytes put plum at 0xbc,
  // orbit at 0xac, acorn at 0x00 and zebra at 0xff in the word list. Six words make a parked key.
  Case cases[] = {
      {"964 126 \xC2\xB7 plum orbit", KeyKind::DeviceToDevice, {0xbc, 0xac}},
      {"964126 plum orbit", KeyKind::DeviceToDevice, {0xbc, 0xac}},
      {"  964-126, PLUM.Orbit\n", KeyKind::DeviceToDevice, {0xbc, 0xac}},
      {"9 6 4 1 2 6 \xC2\xB7 acorn zebra", KeyKind::DeviceToDevice, {0x00, 0xff}},
      {"964 126 \xC2\xB7 plum orbit acorn zebra salt maple", KeyKind::TypedParked, {0xbc, 0xac, 0x00, 0xff, 0xd3, 0x99}},
  };
  for (const Case& c : cases) {
    platform::Result<TypedKey> key = parseTypedKey(c.typed);
    ASSERT_TRUE(key.ok()) << c.typed;
    EXPECT_EQ(key->lookedUp, "964126") << c.typed;
    EXPECT_EQ(key->kind, c.kind) << c.typed;
    EXPECT_TRUE(key->secretPart.equals(c.secret)) << c.typed;
  }
}

TEST(Keys, TypedKeysThatCannotBeReadSayWhy) {
  struct Case {
    const char* typed;
    const char* says;
  };
  // Every case expects MalformedKey and a fragment of its message. Digits after the words, or 5 or
  // 7 digits, fail the digit count. Zero, one and three words fail the word count. An unknown
  // token, a number among the words, a control byte and a two-byte non-ASCII character each fail
  // the word lookup, quoted with non-printable bytes as '?' and with "[2J" lower-cased by
  // keyTokens.
  Case cases[] = {
      {"", "6 digits"},
      {"96412 plum orbit", "6 digits"},
      {"9641267 plum orbit", "6 digits"},
      {"plum orbit 964 126", "6 digits"},
      {"964 126", "has 0 words"},
      {"964 126 \xC2\xB7 plum", "has 1 words"},
      {"964 126 \xC2\xB7 plum orbit acorn", "has 3 words"},
      {"964 126 \xC2\xB7 plum orbitt", "\"orbitt\" is not one of"},
      {"964 126 \xC2\xB7 plum 12 orbit", "\"12\" is not one of"},
      {"964 126 \xC2\xB7 plum \x1b[2Jorbit", "\"?[2jorbit\" is not one of"},
      {"964 126 \xC3\xA9 plum orbit", "\"??\" is not one of"},
  };
  for (const Case& c : cases) {
    platform::Result<TypedKey> key = parseTypedKey(c.typed);
    ASSERT_FALSE(key.ok()) << c.typed;
    EXPECT_EQ(e2eErrorCode(key.error()), static_cast<long>(E2eErrorCode::MalformedKey)) << c.typed;
    EXPECT_NE(key.error().localizedDescription().find(c.says), std::string::npos)
        << c.typed << ": " << key.error().localizedDescription();
  }
}

// Round trip for both kinds: the output of formatTypedKey parses back to the same digits, kind and
// bytes. "012345" keeps its leading zero because the digits stay text.
TEST(Keys, NewKeysReadBackAsShown) {
  for (KeyKind kind : {KeyKind::DeviceToDevice, KeyKind::TypedParked}) {
    Secret secret = newSecretPart(kind).value();
    EXPECT_EQ(secret.size(), kind == KeyKind::DeviceToDevice ? kDeviceKeyWords : kParkedKeyWords);
    platform::Result<TypedKey> back = parseTypedKey(formatTypedKey("012345", secret.view()));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->lookedUp, "012345");
    EXPECT_EQ(back->kind, kind);
    EXPECT_TRUE(back->secretPart.equals(secret.view()));
  }
  Secret link = newLinkSecret().value();
  // formatLink writes the 22 Base64 characters that parseLink requires.
  platform::Result<LinkKey> parsed = parseLink(formatLink("https://files.example.org", "012345", link));
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->linkSecret.equals(link.view()));
}

TEST(Keys, LinksWithADamagedSecretAreRefused) {
  struct Case {
    const char* link;
    E2eErrorCode code;
  };
  // The first eight links fail on the secret: it is missing, empty, 21 or 23 characters long,
  // padded, ends in a character that the strict reader refuses, has a '+' from outside the
  // URL-safe alphabet, or holds a space. The last two links have a valid secret and fail on the
  // digits, with 5 of them or none.
  Case cases[] = {
      {"https://files.example.org/r/964126", E2eErrorCode::DamagedLinkSecret},
      {"https://files.example.org/r/964126#", E2eErrorCode::DamagedLinkSecret},
      {"https://files.example.org/r/964126#AAECAwQFBgcICQoLDA0OD", E2eErrorCode::DamagedLinkSecret},
      {"https://files.example.org/r/964126#AAECAwQFBgcICQoLDA0ODwA", E2eErrorCode::DamagedLinkSecret},
      {"https://files.example.org/r/964126#AAECAwQFBgcICQoLDA0ODw==", E2eErrorCode::DamagedLinkSecret},
      {"https://files.example.org/r/964126#AAECAwQFBgcICQoLDA0ODx", E2eErrorCode::DamagedLinkSecret},
      {"https://files.example.org/r/964126#AAECAwQFBgcICQoLDA0OD+", E2eErrorCode::DamagedLinkSecret},
      {"https://files.example.org/r/964126#AAECAwQFBgcICQoLDA0OD w", E2eErrorCode::DamagedLinkSecret},
      {"https://files.example.org/r/96412#AAECAwQFBgcICQoLDA0ODw", E2eErrorCode::MalformedKey},
      {"https://files.example.org/r/#AAECAwQFBgcICQoLDA0ODw", E2eErrorCode::MalformedKey},
  };
  for (const Case& c : cases) {
    platform::Result<LinkKey> key = parseLink(c.link);
    ASSERT_FALSE(key.ok()) << c.link;
    // Only the error code is compared, which tells the damaged secret apart from the malformed
    // digits.
    EXPECT_EQ(e2eErrorCode(key.error()), static_cast<long>(c.code)) << c.link;
  }
}

TEST(Keys, OriginsOfServerAddresses) {
  struct Case {
    const char* url;
    const char* origin;  // null: no origin
  };
  // Default ports 443 and 80 disappear and other ports stay, including 80 under https. Scheme and
  // host are lower-cased, path, query and fragment are dropped, and an IPv6 host keeps its
  // brackets. ftp, a bare host and empty text give no origin.
  Case cases[] = {
      {"https://files.example.org", "https://files.example.org"},
      {"https://files.example.org/", "https://files.example.org"},
      {"https://files.example.org:443/r/1?x=1#y", "https://files.example.org"},
      {"HTTP://LOCALHOST:80", "http://localhost"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://files.example.org:80", "https://files.example.org:80"},
      {"http://[::1]:8443", "http://[::1]:8443"},
      {"ftp://files.example.org", nullptr},
      {"files.example.org", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    platform::Result<std::string> origin = canonicalOrigin(c.url);
    if (c.origin) {
      ASSERT_TRUE(origin.ok()) << c.url;
      EXPECT_EQ(*origin, c.origin) << c.url;
    } else {
      EXPECT_FALSE(origin.ok()) << c.url;
    }
  }
}

}  // namespace
}  // namespace fv::e2e
