/*
 * Tests TAGPropertyListUtil against a temporary sandbox per test: file placement, round trips,
 * logged failures and the ordering of background writes. The fixture raises the log level to debug
 * and records every TAG log line, so each test can assert exactly which lines a call produced. Its
 * destructor waits for queued writes, so that no background write outlives the test's sandbox.
 */
#include "tagmanager/tags/TAGPropertyListUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/TAGLog.h"
#include "platform/core/Data.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "tagmanager/TagmanagerTestSupport.h"

namespace fv {
namespace {

using platform::Value;
using Lines = std::vector<std::string>;

// This wait is generous because waitForPendingWrites returns as soon as the writers finish; it
// does not sit out the whole span.
const platform::Duration kPlistPatience{10.0};

class TAGPropertyListUtilTest : public ::testing::Test {
 protected:
  ~TAGPropertyListUtilTest() override { EXPECT_TRUE(TAGPropertyListUtil::waitForPendingWrites(kPlistPatience)); }

  static std::string pathOf(std::string_view name) { return TAGPropertyListUtil::plistFilePath(name); }

  platform::ScopedTemporarySandbox sandbox;
  // Debug level is needed by the never-written test, whose only output is a debug line.
  fvtest::ScopedTagLogLevel level{TAGLogLevel::Debug};
  fvtest::TagErrorLog log;
};

TEST_F(TAGPropertyListUtilTest, FilesLieDirectlyInTheDocumentsDirectoryUnderTheirBareName) {
  EXPECT_EQ(pathOf("ClickReferrer"), sandbox.sandbox().documentsDirectory() + "/ClickReferrer");
}

TEST_F(TAGPropertyListUtilTest, ANameNeverWrittenReadsAsNothingWithOnlyADebugLine) {
  EXPECT_FALSE(TAGPropertyListUtil::readPropertyList("Never").has_value());
  EXPECT_EQ(log.all(), Lines{"debug: No plist file: " + pathOf("Never") + " found."});
}

TEST_F(TAGPropertyListUtilTest, AWrittenMapReadsBackWithItsContainersInTheBinaryFormat) {
  // Nested maps, a mixed array with an array inside it, and a plain number check that containers
  // survive the round trip at depth.
  const Value list = fvtest::json(R"({"ids": {"a": "true", "b": "true"}, "list": [1, 2.5, "x", [false]], "n": 7})");
  ASSERT_TRUE(TAGPropertyListUtil::writePropertyList("State", list));
  EXPECT_EQ(TAGPropertyListUtil::readPropertyList("State"), list);

  const auto bytes = platform::FileManager::readContents(pathOf("State"));
  ASSERT_TRUE(bytes.ok());
  // The first eight bytes must be the binary property-list header, which confirms that writes use
  // the binary format.
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
  EXPECT_TRUE(log.all().empty());
}

TEST_F(TAGPropertyListUtilTest, AFileThatIsNoPropertyListReadsAsNothingWithAnInfoLine) {
  const std::string text = "this is no property list";
  ASSERT_TRUE(platform::FileManager::writeAtomically(pathOf("Broken"), platform::Bytes(text.begin(), text.end())));
  EXPECT_FALSE(TAGPropertyListUtil::readPropertyList("Broken").has_value());
  ASSERT_EQ(log.infos().size(), 1u);
  EXPECT_TRUE(log.infos()[0].starts_with("Error reading plist: Error Domain=NSCocoaErrorDomain")) << log.infos()[0];
  // The parse recognised no format, so the format keeps its zero initial value.
  EXPECT_TRUE(log.infos()[0].ends_with(", format: 0r")) << log.infos()[0];
}

TEST_F(TAGPropertyListUtilTest, AValueHoldingANullIsNotWritten) {
  // The null sits inside an array, so rejection has to reach below the top level.
  EXPECT_FALSE(TAGPropertyListUtil::writePropertyList("Nulls", fvtest::json(R"({"a": [1, null]})")));
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_TRUE(log.warnings()[0].starts_with("Failed to Write property list Nulls with error ")) << log.warnings()[0];
  EXPECT_FALSE(platform::FileManager::fileExists(pathOf("Nulls")));
}

// The atomic write itself fails: the name is taken by a directory.
TEST_F(TAGPropertyListUtilTest, AWriteThatCannotReplaceTheFileAnswersFalse) {
  ASSERT_TRUE(platform::FileManager::createDirectory(pathOf("Taken"), platform::Intermediates::Refuse));
  EXPECT_FALSE(TAGPropertyListUtil::writePropertyList("Taken", Value::dictionary({{"a", 1}})));
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_TRUE(log.warnings()[0].starts_with("Failed to Write property list Taken with error ")) << log.warnings()[0];
  // The failed atomic replace leaves the directory where it was.
  EXPECT_TRUE(platform::FileManager::isDirectory(pathOf("Taken")));

  // In the background too, where only the log tells.
  log.clear();
  TAGPropertyListUtil::writePropertyListAsync("Taken", Value::dictionary({{"a", 1}}));
  ASSERT_TRUE(TAGPropertyListUtil::waitForPendingWrites(kPlistPatience));
  // The background write fails the same way, and its only trace is the warning.
  EXPECT_EQ(log.warnings().size(), 1u);
}

TEST_F(TAGPropertyListUtilTest, RemovingAFileAnswersTrueAndAMissingOneFalseSilently) {
  ASSERT_TRUE(TAGPropertyListUtil::writePropertyList("Gone", Value::array({"x"})));
  EXPECT_TRUE(TAGPropertyListUtil::removePropertyList("Gone"));
  EXPECT_FALSE(platform::FileManager::fileExists(pathOf("Gone")));
  // The second removal finds no file; that case logs nothing, unlike other removal errors.
  EXPECT_FALSE(TAGPropertyListUtil::removePropertyList("Gone"));
  EXPECT_TRUE(log.all().empty());
}

TEST_F(TAGPropertyListUtilTest, AsynchronousWritesOfOneNameEndWithTheLastOne) {
  TAGPropertyListUtil::writePropertyListAsync("Counter", Value::dictionary({{"n", 1}}));
  // Whether the second list replaces the first while it is queued or is written after it, the file
  // must end with n = 2.
  TAGPropertyListUtil::writePropertyListAsync("Counter", Value::dictionary({{"n", 2}}));
  ASSERT_TRUE(TAGPropertyListUtil::waitForPendingWrites(kPlistPatience));
  EXPECT_EQ(TAGPropertyListUtil::readPropertyList("Counter"), Value::dictionary({{"n", 2}}));

  // Many, on two names at once: each file ends with its own last list.
  for (int n = 1; n <= 300; ++n) {
    TAGPropertyListUtil::writePropertyListAsync("Counter", Value::dictionary({{"n", n}}));
    TAGPropertyListUtil::writePropertyListAsync("Other", Value::array({Value(-n)}));
  }
  ASSERT_TRUE(TAGPropertyListUtil::waitForPendingWrites(kPlistPatience));
  EXPECT_EQ(TAGPropertyListUtil::readPropertyList("Counter"), Value::dictionary({{"n", 300}}));
  EXPECT_EQ(TAGPropertyListUtil::readPropertyList("Other"), Value::array({Value(-300)}));
}

TEST_F(TAGPropertyListUtilTest, AnAsynchronousWriteGoesToTheSandboxCurrentWhenItWasAsked) {
  const std::string path = pathOf("Here");
  {
    // The nested sandbox is current only inside this block. The path is fixed when the write is
    // asked for, so the file lands here even though the write itself runs later.
    platform::ScopedTemporarySandbox other;
    TAGPropertyListUtil::writePropertyListAsync("Here", Value::array({"x"}));
    ASSERT_TRUE(TAGPropertyListUtil::waitForPendingWrites(kPlistPatience));
    EXPECT_TRUE(platform::FileManager::fileExists(other.sandbox().documentsDirectory() + "/Here"));
  }
  // The outer sandbox's path, taken before the block, must stay untouched.
  EXPECT_FALSE(platform::FileManager::fileExists(path));
}

}  // namespace
}  // namespace fv
