/*
 * Tests the settings' id matching on its own, then the cache as a dialog delegate, as a prefetcher
 * against a scripted graph service, and end to end through a requests dialog that completes
 * without being shown. The fixture supplies the graph stub, sessions and a main loop; each cache
 * test starts from a fresh cache, so lists set in one test do not leak into another.
 */
#include "social/views/PZFrictionlessRecipientCache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/session/PZSession.h"
#include "social/views/PZFrictionlessRequestSettings.h"
#include "social/views/PZWebDialogs.h"
#include "social/views/ViewsTestSupport.h"

namespace {

using fv::PZFrictionlessRecipientCache;
using fv::PZFrictionlessRequestSettings;
using platform::Array;
using platform::Dictionary;
using platform::Value;

// Builds settings whose list is exactly these ids, through the same path setRecipientIDs uses.
std::shared_ptr<PZFrictionlessRequestSettings> settingsWith(Array ids) {
  auto settings = PZFrictionlessRequestSettings::create();
  settings->updateRecipientCacheWithRecipients(Value(std::move(ids)));
  return settings;
}

TEST(PZFrictionlessRequestSettingsTest, IdsMatchAsTrimmedTextAndNumbersAsTheirDigits) {
  // Text, an integer and a whole double all land in the list as digits: 3003.0 is stored as
  // "3003".
  auto settings = settingsWith({"2001", std::int64_t{2002}, 3003.0});
  EXPECT_EQ(settings->allowedRecipients(), (std::vector<std::string>{"2001", "2002", "3003"}));
  // Surrounding spaces and tabs are trimmed before comparing, but matching is whole-text, so "200"
  // does not match "2001".
  EXPECT_TRUE(settings->isFrictionlessEnabledForRecipient(" 2001\t"));
  EXPECT_FALSE(settings->isFrictionlessEnabledForRecipient("200"));

  struct Case {
    Array recipients;
    bool frictionless;
  };
  // An empty list is all-frictionless; one unknown id such as "9" makes the whole list fail.
  const Case cases[] = {
      {{}, true},
      {{"2001", std::int64_t{2002}}, true},
      {{"2001", "9"}, false},
      // A double that holds a whole id reads as its digits.
      {{1e15}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings->isFrictionlessEnabledForRecipients(c.recipients), c.frictionless)
        << Value(c.recipients).description();
  }
  // 1e15 prints with "%.0f" as "1000000000000000", so it matches that text id.
  EXPECT_TRUE(settingsWith({"1000000000000000"})->isFrictionlessEnabledForRecipients({1e15}));
}

TEST(PZFrictionlessRequestSettingsTest, ARecipientThatIsNeitherIdNorNumberRaises) {
  auto settings = settingsWith({"2001"});
  // The dictionary comes after a known id, so the check reaches it and raises rather than
  // returning early.
  const std::string raised =
      fvtest::raised([&] { settings->isFrictionlessEnabledForRecipients({"2001", Dictionary{{"id", "2001"}}}); });
  EXPECT_EQ(raised, "NSInvalidArgumentException: items in pzids must be NSString or NSNumber");
}

TEST(PZFrictionlessRequestSettingsTest, ARequestResultGivesTheRecipientIdsAsText) {
  auto settings = settingsWith({"9"});
  // The third entry has no "recipient_id" and is skipped; the numeric 2002 is stored as text.
  settings->updateRecipientCacheWithRequestResult(Dictionary{
      {"data", Array{Dictionary{{"recipient_id", "2001"}}, Dictionary{{"recipient_id", std::int64_t{2002}}},
                     Dictionary{{"name", "no id"}}}}});
  EXPECT_EQ(settings->allowedRecipients(), (std::vector<std::string>{"2001", "2002"}));
  EXPECT_TRUE(settings->isFrictionlessEnabledForRecipients({"2002"}));
  // An empty reply clears the list, which is how a failed prefetch empties it.
  settings->updateRecipientCacheWithRequestResult(Value());
  EXPECT_TRUE(settings->allowedRecipients().empty());
}

class PZFrictionlessRecipientCacheTest : public fvtest::WebDialogClientTest {
 protected:
  std::shared_ptr<PZFrictionlessRecipientCache> cache = PZFrictionlessRecipientCache::create();
};

TEST_F(PZFrictionlessRecipientCacheTest, TheRequestsDialogLoadsUnseenWhenEveryToRecipientIsKnown) {
  cache->setRecipientIDs(Value(Array{"2001", "2002"}));
  // Developer-error logging is switched on so the log check below can see the message.
  fv::PZSettings::setLoggingBehavior({fv::kPZLoggingBehaviorDeveloperErrors});
  struct Case {
    const char* to;  // nullptr: no "to"
    bool invisible;
    bool logged;
  };
  // "[]" parses as an empty array and is therefore frictionless; "" and a missing "to" keep the
  // dialog visible.
  const Case cases[] = {
      {"2001,2002", true, false},
      {"[2001,2002]", true, false},
      {"[\"2001\"]", true, false},
      {"[]", true, false},
      {"2001,9", false, false},
      {"", false, false},
      {nullptr, false, false},
      // Objects or nested lists are nobody known: the dialog shows.
      {"[{\"id\":\"2001\"}]", false, true},
      {"[[\"2001\"]]", false, true},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps one case's log line from satisfying another.
    platform::LogCapture log;
    Dictionary params;
    if (c.to) params.set("to", c.to);
    cache->webDialogsWillPresentDialog("apprequests", params, nullptr);
    const std::string what = c.to ? c.to : "(none)";
    EXPECT_EQ(cache->frictionlessShouldMakeViewInvisible(), c.invisible) << what;
    // The frictionless parameters are added whatever "to" holds, even when it is absent.
    EXPECT_EQ(params.get("frictionless"), Value("1")) << what;
    EXPECT_EQ(params.get("get_frictionless_recipients"), Value("1")) << what;
    // Only the object and nested-list cases reach the raise and its log entry.
    EXPECT_EQ(log.contains("neither an id nor a number"), c.logged) << what;
  }
  Dictionary feed{{"to", "2001"}};
  // A non-requests dialog gets neither parameters nor a change to its "to".
  cache->webDialogsWillPresentDialog("feed", feed, nullptr);
  EXPECT_EQ(feed, (Dictionary{{"to", "2001"}}));
}

TEST_F(PZFrictionlessRecipientCacheTest, RecipientsMayBeIdsNumbersOrGraphObjects) {
  cache->setRecipientIDs(Value(Array{"2001", std::int64_t{2002}}));
  EXPECT_TRUE(cache->isFrictionlessRecipient(" 2001 "));
  EXPECT_TRUE(cache->isFrictionlessRecipient(std::int64_t{2002}));
  // A graph object counts through its "id"; one without an "id" does not match even though its
  // name is a known id.
  EXPECT_TRUE(cache->isFrictionlessRecipient(Dictionary{{"id", "2001"}}));
  EXPECT_FALSE(cache->isFrictionlessRecipient(Dictionary{{"name", "2001"}}));
  EXPECT_TRUE(cache->areFrictionlessRecipients({}));
  EXPECT_FALSE(cache->areFrictionlessRecipients({"2001", "9"}));
}

TEST_F(PZFrictionlessRecipientCacheTest, APrefetchFillsTheListAndAFailedOneEmptiesIt) {
  // The stub answers the former-recipients path for the test user with these two ids.
  graph.setFormerRecipients(kGraphUserId, {"2001", "2002"});
  auto session = openSession();
  int answers = 0;
  cache->prefetchAndCacheForSession(session, [&](const auto&, const Value&, const auto&) { ++answers; });
  // The handler counts answers so the loop can wait for each fetch in turn.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return answers == 1; }));
  EXPECT_EQ(cache->recipientIDs(), (std::vector<std::string>{"2001", "2002"}));

  // Makes the next fetch of this path fail, so the completion gets an error.
  graph.scriptGraphError("me/apprequestformerrecipients", 2, std::nullopt, 500);
  cache->prefetchAndCacheForSession(session, [&](const auto&, const Value&, const auto& error) {
    EXPECT_TRUE(error);
    ++answers;
  });
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return answers == 2; }));
  // The failed fetch replaced the earlier two ids with nothing.
  EXPECT_TRUE(cache->recipientIDs().empty());
}

TEST_F(PZFrictionlessRecipientCacheTest, ARequestToKnownRecipientsGoesUnseenAndItsAnswerReplacesTheList) {
  auto session = openSession();
  graph.setFormerRecipients(kGraphUserId, {"2001"});
  // The local list holds only "2002", the single "to" recipient, so the dialog is asked for
  // invisibly.
  cache->setRecipientIDs(Value(Array{"2002"}));
  graph.scriptDialogOutcome({fvtest::GraphService::DialogOutcome::Kind::Succeed});
  std::optional<fv::PZWebDialogResult> heard;
  fv::PZWebDialogs::presentRequestsDialogModallyWithSession(
      session, std::string("Take this key"), std::nullopt, Dictionary{{"to", "2002"}},
      [&](fv::PZWebDialogResult result, const auto&, const auto&) { heard = result; }, cache);
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return heard.has_value(); }));
  EXPECT_EQ(*heard, fv::PZWebDialogResult::DialogCompleted);
  // Never shown.
  driver->settle();
  EXPECT_FALSE(shownDialog());
  // The first dialog request carries the message and the frictionless flag added by the delegate.
  const auto asked = graph.dialogRequests().at(0).params;
  EXPECT_EQ(asked.at("message"), "Take this key");
  EXPECT_EQ(asked.at("frictionless"), "1");
  // The list now also holds "2001", which only the graph side knew, so the dialog's answer
  // replaced the list set above.
  EXPECT_EQ(cache->recipientIDs(), (std::vector<std::string>{"2001", "2002"}));
}

}  // namespace
