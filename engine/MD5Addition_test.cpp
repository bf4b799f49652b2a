/*
 * Checks fixed digests for an ASCII text and for an escaped-byte text, and checks that the empty
 * text gives nullopt rather than a digest.
 */
#include "engine/MD5Addition.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

TEST(MD5Addition, LowerCaseHexOfTheUtf8BytesAndNothingForEmptyText) {
  EXPECT_EQ(stringFromMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(stringFromMD5("\xC3\xA9"), "66ddcd97cfdeabb2f6fb8a999b4bc76f");
  EXPECT_EQ(stringFromMD5(""), std::nullopt);
}

}  // namespace
}  // namespace fv
