/*
 * Tests that every LMAError factory gives the analytics domain and the given code. The
 * description, file path and underlying error must each be present exactly when the chosen form
 * supplies them. A second test checks that LMAUtil renders an error as its domain, code and
 * description.
 */
#include "analytics/LMAError.h"

#include <gtest/gtest.h>

#include "analytics/LMAUtil.h"
#include "platform/storage/FileError.h"

namespace fv {
namespace {

using platform::Error;

TEST(LMAError, FactoriesCarryDomainCodeDescriptionPathAndUnderlyingError) {
  // Any error serves as the cause; the only check is that it comes back equal from both places
  // LMAError stores it.
  const Error cause("NSPOSIXErrorDomain", 28);
  // One row per factory form; a null description marks the bare-code form, whose user info must be
  // empty, so the path and underlying checks are skipped for it.
  const struct {
    const char* what;
    Error error;
    const char* description;  // nullptr: no user info at all
    const char* path;
    bool underlying;
  } cases[] = {
      {"code alone", LMAError::errorWithCode(7), nullptr, nullptr, false},
      {"description", LMAError::errorWithCode(7, "Store closed"), "Store closed", nullptr, false},
      {"format", LMAError::errorWithFormat(7, "%@ hits left in %d s", "3", 5), "3 hits left in 5 s", nullptr, false},
      {"failed file", LMAError::errorWithFailedFilePath(7, "/tmp/a.sql", "Cannot open"), "Cannot open", "/tmp/a.sql",
       false},
      {"failed file, format", LMAError::errorWithFailedFilePathAndFormat(7, "/tmp/a.sql", "Cannot open %@", "it"),
       "Cannot open it", "/tmp/a.sql", false},
      {"underlying", LMAError::errorWithUnderlyingError(7, cause, "Disk full"), "Disk full", nullptr, true},
      {"underlying, format", LMAError::errorWithUnderlyingErrorAndFormat(7, cause, "Disk %@", "full"), "Disk full",
       nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.domain(), "com.lumo.analytics.error");
    EXPECT_EQ(c.error.code(), 7);
    if (!c.description) {
      EXPECT_TRUE(c.error.userInfo().empty());
      continue;
    }
    EXPECT_EQ(c.error.localizedDescription(), c.description);
    // A key that is absent reads as a null Value, which is how the forms without a path are
    // checked.
    const platform::Value& path = c.error.userInfo().get(platform::kFilePathErrorKey);
    if (c.path) {
      EXPECT_EQ(path, platform::Value(c.path));
    } else {
      EXPECT_TRUE(path.isNull());
    }
    // The cause is checked both after decoding it back from user info and through underlying(),
    // and both must agree with the row's flag.
    const auto inner = platform::errorFromValue(c.error.userInfo().get(platform::kUnderlyingErrorKey));
    EXPECT_EQ(inner.has_value(), c.underlying);
    EXPECT_EQ(c.error.underlying() != nullptr, c.underlying);
    if (c.underlying) {
      EXPECT_EQ(*inner, cause);
      EXPECT_EQ(*c.error.underlying(), cause);
    }
  }
}

TEST(LMAUtil, ErrorDescriptionIsDomainCodeAndLocalizedDescription) {
  const Error error = LMAError::errorWithCode(5, "Dispatch failed");
  EXPECT_EQ(LMAUtil::descriptionFromError(error), "com.lumo.analytics.error 5: Dispatch failed");
  // An absent error gives no description at all rather than an empty text.
  EXPECT_EQ(LMAUtil::descriptionFromError(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace fv
