/*
 * Tests link handling on the shared preview manager: entering and leaving a preview, links that
 * match neither pattern, the masking of ltk_auth in every log line, and reading the container id
 * from a query. The fixture clears the process-wide state before and after each test, so no test
 * sees another's preview, and logs at info level so the preview lines are captured.
 */
#include "tagmanager/container/TAGPreviewManager.h"

#include <gtest/gtest.h>

#include <string>

#include "tagmanager/TagmanagerTestSupport.h"

namespace fv {
namespace {

constexpr std::string_view kPreviewAuth = "Xk9-secret";

std::optional<platform::Url> previewLink(std::string_view query) {
  auto url = platform::Url::parse("tagmanager.c.com.example.app://preview/p?" + std::string(query));
  EXPECT_TRUE(url.has_value()) << query;
  return url;
}

class TAGPreviewManagerTest : public ::testing::Test {
 protected:
  TAGPreviewManagerTest() { preview.clear(); }
  ~TAGPreviewManagerTest() override { preview.clear(); }

  TAGPreviewManager& preview = TAGPreviewManager::instance();
  fvtest::ScopedTagLogLevel infoLines{TAGLogLevel::Info};
  fvtest::TagErrorLog log;
};

TEST_F(TAGPreviewManagerTest, AnEnterLinkPreviewsItsContainerWithTheWholeQuery) {
  const std::string query = "id=CTR-ABC&ltk_auth=" + std::string(kPreviewAuth) + "&ltk_preview=12";
  EXPECT_TRUE(preview.generatePreviewDataForUrl(previewLink(query)));
  EXPECT_EQ(preview.previewMode(), TAGPreviewManager::PreviewMode::Previewing);
  EXPECT_EQ(preview.ctfeUrlPath(), "/r?" + query);
  EXPECT_EQ(preview.containerId(), "CTR-ABC");
  EXPECT_TRUE(preview.isPreviewingContainer("CTR-ABC"));
  EXPECT_FALSE(preview.isPreviewingContainer("CTR-OTHER"));
}

TEST_F(TAGPreviewManagerTest, OnlyALeaveLinkForThePreviewedIdEndsThePreview) {
  ASSERT_TRUE(preview.generatePreviewDataForUrl(previewLink("id=CTR-ABC&ltk_auth=a&ltk_preview=1")));
  // A leave link for another id changes nothing and answers false.
  EXPECT_FALSE(preview.generatePreviewDataForUrl(previewLink("id=CTR-OTHER&ltk_preview=")));
  EXPECT_TRUE(preview.isPreviewingContainer("CTR-ABC"));

  EXPECT_TRUE(preview.generatePreviewDataForUrl(previewLink("id=CTR-ABC&ltk_preview=")));
  EXPECT_FALSE(preview.isPreviewingContainer("CTR-ABC"));
  EXPECT_EQ(preview.ctfeUrlPath(), std::nullopt);
  EXPECT_EQ(preview.containerId(), "CTR-ABC");
}

// Each case breaks one rule: no URL, letters where the enter pattern wants digits, parameters out
// of order, a host other than preview, and a scheme without the tagmanager.c. prefix.
TEST_F(TAGPreviewManagerTest, LinksOutsideThePatternsChangeNothing) {
  const struct {
    std::string name;
    std::optional<platform::Url> url;
  } cases[] = {
      {"no link", std::nullopt},
      {"letters for ltk_preview", previewLink("id=CTR-ABC&ltk_auth=a&ltk_preview=x1")},
      {"ltk_auth before id", previewLink("ltk_auth=a&id=CTR-ABC&ltk_preview=1")},
      {"another host", platform::Url::parse("tagmanager.c.com.example.app://elsewhere/p?id=CTR-ABC&ltk_auth=a&ltk_preview=1")},
      {"another scheme", platform::Url::parse("https://preview/p?id=CTR-ABC&ltk_auth=a&ltk_preview=1")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(preview.generatePreviewDataForUrl(c.url)) << c.name;
    EXPECT_EQ(preview.previewMode(), TAGPreviewManager::PreviewMode::NotPreviewing) << c.name;
    EXPECT_EQ(preview.containerId(), std::nullopt) << c.name;
  }
}

TEST_F(TAGPreviewManagerTest, NoLogLineHoldsThePreviewCredential) {
  const std::string auth(kPreviewAuth);
  preview.generatePreviewDataForUrl(previewLink("id=CTR-ABC&ltk_auth=" + auth + "&ltk_preview=1"));
  preview.generatePreviewDataForUrl(previewLink("ltk_auth=" + auth + "&id=CTR-ABC&ltk_preview=1"));
  auto lines = log.all();
  // Three lines: the valid link logs one, the out-of-order link logs its URL and then the "Not a
  // tag manager" line, info line index 2.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(log.infos()[2], "Not a tag manager Preview Url = tagmanager.c.com.example.app://preview/p?ltk_auth=" +
                                std::string(platform::kRedactedMask) + "&id=CTR-ABC&ltk_preview=1");
  for (const auto& line : lines) EXPECT_EQ(line.find(auth), std::string::npos) << line;
}

TEST(TAGPreviewManagerQuery, TheContainerIdIsTheFirstParametersValue) {
  EXPECT_EQ(TAGPreviewManager::containerIdForQuery("id=CTR-1&ltk_preview="), "CTR-1");
  // The value stops at the next "=", and a parameter without "=" yields an empty id.
  EXPECT_EQ(TAGPreviewManager::containerIdForQuery("id=a=b&x=y"), "a");
  EXPECT_EQ(TAGPreviewManager::containerIdForQuery("id"), "");
}

}  // namespace
}  // namespace fv
