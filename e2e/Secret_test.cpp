// The holder of secret bytes as it is handed along: moved, never copied,
// from where a secret is read to where it is used.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "e2e/Secret.h"

namespace fv::e2e {
namespace {

using platform::Bytes;

Secret secretOf(const Bytes& bytes) { return Secret(platform::ByteView(bytes.data(), bytes.size())); }

// A move hands the very buffer over: the source is left empty, holding no
// bytes of its own, and no second copy exists that nobody wipes. A holder
// moved into gives up what it held.
TEST(Secret, AMoveHandsTheBytesOverAndLeavesTheSourceEmpty) {
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Secret first = secretOf(bytes);
  const std::uint8_t* buffer = first.data();

  Secret second(std::move(first));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.data(), buffer) << "the bytes moved, not copied";
  EXPECT_TRUE(second.equals(platform::ByteView(bytes.data(), bytes.size())));

  Secret third = secretOf({0xaa, 0xbb});
  third = std::move(second);
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(third.data(), buffer);
  EXPECT_TRUE(third.equals(platform::ByteView(bytes.data(), bytes.size())));

  Secret& same = third;
  third = std::move(same);
  EXPECT_TRUE(third.equals(platform::ByteView(bytes.data(), bytes.size()))) << "a move onto itself keeps it";

  // copy() is the one way to a second holder, which is wiped on its own.
  Secret copied = third.copy();
  EXPECT_NE(copied.data(), third.data());
  EXPECT_TRUE(copied.equals(third.view()));
}

}  // namespace
}  // namespace fv::e2e
