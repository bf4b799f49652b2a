/*
 * Checks that the directory exists with mode 0700 and disappears with a nested file inside.
 */
#include "testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fvtest {
namespace {

TEST(TemporaryDirectory, IsPrivateAndRemovedWithEverythingInIt) {
  std::filesystem::path path;
  {
    TemporaryDirectory directory("ferro-tmp-test");
    path = directory.path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    // Masking with perms::all drops the special bits before comparing.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::filesystem::create_directory(directory.file("sub"));
    std::ofstream(directory.file("sub") / "f.txt") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace fvtest
