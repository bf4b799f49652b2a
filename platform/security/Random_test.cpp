/*
 * Checks the random helpers and the secret-memory helpers against fixed expectations: requested
 * sizes, fresh bytes, UUID text layout and uniqueness, comparison results and zeroing.
 */
#include "platform/security/Random.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <string_view>

#include "platform/security/SecureMemory.h"

namespace platform {
namespace {

TEST(Random, GivesTheRequestedCountOfFreshBytes) {
  // Zero is included so that an empty request still answers an empty buffer rather than nothing.
  for (std::size_t n : {0u, 1u, 16u, 100000u}) {
    const auto bytes = randomBytes(n);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), n);
  }
  // 32 random bytes repeat or come out all zero only when the source is broken.
  const auto a = randomBytes(32);
  const auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  // Two independent 32-byte draws are compared, and one is checked against all zeros.
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, Bytes(32, 0));
}

// 8-4-4-4-12 upper-case hex digits, version 4, RFC 4122 variant.
bool isVersion4Text(const std::string& uuid) {
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Dashes sit after the 8th, 12th, 16th and 20th hex digit of the 8-4-4-4-12 grouping, which
    // puts them at indices 8, 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = uuid[i];
    if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'))) return false;
  }
  // Index 14 is the version digit, which must be 4. Index 19 carries the variant bits 10xx, so it
  // can only be one of 8, 9, A and B.
  return uuid[14] == '4' && std::string_view("89AB").find(uuid[19]) != std::string_view::npos;
}

TEST(Random, UuidIsVersion4InUpperCaseText) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string uuid = uuidString();
    EXPECT_TRUE(isVersion4Text(uuid)) << uuid;
    seen.insert(uuid);
  }
  // A set of 100 means no two of the 100 generated UUIDs collided.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SecureMemory, ComparesWholeContents) {
  const struct {
    Bytes a, b;
    bool equal;
  } cases[] = {
      {{}, {}, true},
      {{1, 2, 3}, {1, 2, 3}, true},
      {{1, 2, 3}, {1, 2, 4}, false},
      {{0, 2, 3}, {1, 2, 3}, false},
      {{1, 2, 3}, {1, 2}, false},
      {{}, {0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal);
}

TEST(SecureMemory, ZeroingKeepsTheSize) {
  Bytes key{1, 2, 3, 4};
  std::string secret = "token";
  secureZero(key);
  secureZero(secret);
  EXPECT_EQ(key, Bytes(4, 0));
  // The string keeps its length of 5 and holds NUL characters in place of its text.
  EXPECT_EQ(secret, std::string(5, '\0'));
}

}  // namespace
}  // namespace platform
