/*
 * Checks md5() against fixed digests for the empty text, plain ASCII, ASCII with spaces and
 * punctuation, and bytes above 0x7F.
 */
#include "engine/QueryFriendTask.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

TEST(QueryFriendTask, Md5IsTheLowerCaseHexOfTheUtf8Bytes) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"+81 90-1234-5678", "e2e8feea1bf360f6a5ab304bb0c85338"},
      {"\xe9\x9b\xbb\xe8\xa9\xb1", "f7e4f10d61cebe1586e0540391b0dacb"},
  };
  // Streaming c.text makes a failure name its input.
  for (const auto& c : cases) EXPECT_EQ(QueryFriendTask::md5(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace fv
