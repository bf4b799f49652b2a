/*
 * Tests PZDialogs against the fixture's scripted `plaza` application. The tests cover the bridge
 * version each dialog picks from the installed versions and beta features, the share parameters'
 * dropping of non-http links, and what the shortcuts send as method and bridge arguments. They
 * also cover how restricted treatment or a missing reply scheme stops a call, and how Open Graph
 * actions are validated and converted. Each test adjusts installed versions or settings, presents
 * a dialog, calls settle() so queued work runs, then inspects plaza.calls(), the recorded `heard`
 * entries and the buffered app events.
 */
#include "social/views/PZDialogs.h"

#include <gtest/gtest.h>

#include "platform/core/Log.h"
#include "social/base/PZLogger.h"
#include "social/appevents/PZAppEvents.h"
#include "social/graph/PZGraphObject.h"
#include "social/views/ViewsTestSupport.h"

namespace fv {
namespace {

using platform::Value;
using Answer = fvtest::PlazaApp::Answer;

class PZDialogsTest : public fvtest::PlazaAppClientTest {
 protected:
  void SetUp() override {
    PlazaAppClientTest::SetUp();
    PZAppEvents::reset();
    // Every call is scripted to get no answer, so a handler only hears errors PZDialogs raises
    // itself; the successful Open Graph case below relies on `heard` staying empty.
    plaza.setScript({Answer::NoAnswer, {}, {}, {}});
  }

  // The "pz_dialog_outcome" of each logged `event`.
  static std::vector<std::string> outcomesOf(const std::string& event) {
    std::vector<std::string> out;
    // Logged without a session: they wait in the active session's buffers.
    for (const auto& logged : fvtest::bufferedAppEvents(PZSession::activeSession())) {
      if (logged.name != event) continue;
      // Events without this parameter would still be read here, so callers only ask for dialog
      // events.
      out.push_back(logged.parameters.get("pz_dialog_outcome").asString());
    }
    return out;
  }

  // Keeps each handler call's call and error and ignores the results dictionary; entries appear
  // only after settle() runs the queued handlers.
  PZDialogAppCallCompletionHandler recorder() {
    return [this](const std::shared_ptr<PZAppCall>& call, const std::optional<platform::Dictionary>&,
                  const std::optional<platform::Error>& error) { heard.push_back({call, error}); };
  }

  struct Heard {
    std::shared_ptr<PZAppCall> call;
    std::optional<platform::Error> error;
  };
  std::vector<Heard> heard;
};

TEST_F(PZDialogsTest, EachDialogUsesTheNewestVersionTheInstalledApplicationSpeaks) {
  struct Case {
    std::vector<std::string> installed;
    std::uint32_t beta;
    std::optional<std::string> login, share, ogshare;
  };
  // Traced: "20131219" serves all three dialogs; "20131010" is too old for login but serves share
  // and ogshare; "20130214" serves share or ogshare only while that dialog's beta feature is on;
  // with nothing installed, no beta flag yields a version.
  const Case cases[] = {
      {{"20131219"}, 0, "20131219", "20131219", "20131219"},
      {{"20131010"}, 0, std::nullopt, "20131010", "20131010"},
      {{"20130214"}, 0, std::nullopt, std::nullopt, std::nullopt},
      {{"20130214"}, kPZBetaFeatureShareDialog, std::nullopt, "20130214", std::nullopt},
      {{"20130214"}, kPZBetaFeatureOpenGraphShareDialog, std::nullopt, std::nullopt, "20130214"},
      {{}, kPZBetaFeatureShareDialog | kPZBetaFeatureOpenGraphShareDialog, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    plaza.setInstalledVersions(c.installed);
    // Both share flags are cleared before the case's flags are enabled, so a flag from one case
    // cannot leak into the next.
    PZSettings::disableBetaFeature(kPZBetaFeatureShareDialog | kPZBetaFeatureOpenGraphShareDialog);
    PZSettings::enableBetaFeatures(c.beta);
    EXPECT_EQ(PZLoginDialogParams().appBridgeVersion(), c.login);
    EXPECT_EQ(PZShareDialogParams().appBridgeVersion(), c.share);
    EXPECT_EQ(PZOpenGraphActionShareDialogParams().appBridgeVersion(), c.ogshare);
    // canPresentLoginDialogWithParams must agree with whether a login version was found.
    EXPECT_EQ(PZDialogs::canPresentLoginDialogWithParams(PZLoginDialogParams()), c.login.has_value());
  }
  // The newest version shows this application's name: none, no login.
  plaza.setInstalledVersions({"20131219"});
  PZSettings::setDefaultDisplayName(std::nullopt);
  EXPECT_FALSE(PZLoginDialogParams().appBridgeVersion());
}

TEST_F(PZDialogsTest, AShareLinkOfAnotherSchemeIsDroppedAndTheShareGoesWithoutIt) {
  platform::LogCapture log;
  // Developer-error logging must be on, or the two rejection messages never reach the capture.
  PZSettings::setLoggingBehavior({kPZLoggingBehaviorDeveloperErrors});
  PZShareDialogParams params;
  // Both setters reject their non-http scheme on the spot, so the getters stay empty before
  // anything is presented.
  params.setLink(platform::Url::parse("ftp://example.com/k"));
  params.setPicture(platform::Url::parse("file:///etc/passwd"));
  params.name = "A key";
  EXPECT_FALSE(params.link());
  EXPECT_FALSE(params.picture());
  EXPECT_TRUE(log.contains("PZShareDialogParams: only \"http\" or \"https\" schemes are supported for link shares"));
  EXPECT_TRUE(log.contains("PZShareDialogParams: only \"http\" or \"https\" schemes are supported for link thumbnails"));

  // The present still returns a call: the share goes out without the dropped fields.
  ASSERT_TRUE(PZDialogs::presentShareDialogWithParams(params, std::nullopt, recorder()));
  settle();
  settle();
  ASSERT_EQ(plaza.calls().size(), 1u);
  EXPECT_EQ(plaza.calls()[0].method, "share");
  // The dropped link and picture are absent from the arguments, not sent empty; dataFailuresFatal
  // is sent with its default false.
  EXPECT_EQ(plaza.calls()[0].methodArgs,
            (platform::Dictionary{{"name", "A key"}, {"dataFailuresFatal", false}}));
  // The outcome is "Completed" although the scripted application never answers.
  EXPECT_EQ(outcomesOf("pz_dialogs_present_share"), std::vector<std::string>{"Completed"});
}

TEST_F(PZDialogsTest, TheShortcutsSendWhatTheyAreGiven) {
  // The long shortcut fills every share field; each ends up in methodArgs under its own name.
  ASSERT_TRUE(PZDialogs::presentShareDialogWithLink(platform::Url::parse("https://example.com/k/AB12"), "Key",
                                                    "Caption", "Text", platform::Url::parse("https://example.com/p.png"),
                                                    platform::Dictionary{{"from", "send"}}, recorder()));
  auto action = PZGraphObject::initWrappingDictionary(platform::Dictionary{{"key", "https://example.com/k/AB12"}});
  ASSERT_TRUE(PZDialogs::presentShareDialogWithOpenGraphAction(action, "ferro:send", "key", std::nullopt, recorder()));
  settle();
  settle();
  ASSERT_EQ(plaza.calls().size(), 2u);
  EXPECT_EQ(plaza.calls()[0].methodArgs, (platform::Dictionary{{"link", "https://example.com/k/AB12"},
                                                               {"name", "Key"},
                                                               {"caption", "Caption"},
                                                               {"description", "Text"},
                                                               {"picture", "https://example.com/p.png"},
                                                               {"dataFailuresFatal", false}}));
  // The client state travels in the bridge arguments as JSON text, not among the method arguments.
  EXPECT_EQ(plaza.calls()[0].bridgeArgs.get("client_state"), Value("{\"from\":\"send\"}"));
  EXPECT_EQ(plaza.calls()[1].method, "ogshare");
  EXPECT_EQ(plaza.calls()[1].methodArgs.get("actionType"), Value("ferro:send"));
  EXPECT_EQ(outcomesOf("pz_dialogs_present_share_og"), std::vector<std::string>{"Completed"});
}

TEST_F(PZDialogsTest, AShareWithoutARegisteredReplySchemeMakesNoCall) {
  // The info dictionary holds only an identifier and registers no URL scheme the reply could come
  // back on; PZUtility::reset() makes the code read this dictionary afresh.
  platform::Bundle::main().setInfoDictionary({{"CFBundleIdentifier", "com.example.ferro"}});
  PZUtility::reset();
  PZShareDialogParams params;
  params.setLink(platform::Url::parse("https://example.com/k/AB12"));
  // No call is returned or sent, the handler is never called, and the logged outcome is "Failed".
  EXPECT_FALSE(PZDialogs::presentShareDialogWithParams(params, std::nullopt, recorder()));
  settle();
  EXPECT_TRUE(plaza.calls().empty());
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(outcomesOf("pz_dialogs_present_share"), std::vector<std::string>{"Failed"});
}

TEST_F(PZDialogsTest, RestrictedTreatmentAnswersCodeFifteenLater) {
  // Under restricted treatment no version check matters: every present below returns an empty call
  // at once.
  PZSettings::setRestrictedTreatment(PZRestrictedTreatment::Yes);
  PZShareDialogParams share;
  PZOpenGraphActionShareDialogParams og;
  PZLoginDialogParams login;
  EXPECT_FALSE(PZDialogs::canPresentShareDialogWithParams(share));
  EXPECT_FALSE(PZDialogs::presentShareDialogWithParams(share, std::nullopt, recorder()));
  EXPECT_FALSE(PZDialogs::presentShareDialogWithOpenGraphActionParams(og, std::nullopt, recorder()));
  EXPECT_FALSE(PZDialogs::presentNativeLoginDialog(login, std::nullopt, recorder()));
  // Nothing is heard during the presents themselves; the three errors, one per present, arrive
  // only after settle(), each without a call.
  EXPECT_TRUE(heard.empty());
  settle();
  ASSERT_EQ(heard.size(), 3u);
  for (const auto& h : heard) {
    EXPECT_FALSE(h.call);
    ASSERT_TRUE(h.error);
    EXPECT_EQ(h.error->domain(), "com.plaza.sdk");
    EXPECT_EQ(h.error->code(), 15);
  }
  EXPECT_TRUE(plaza.calls().empty());
}

TEST_F(PZDialogsTest, OpenGraphSharesAreValidatedBeforeAnythingIsSent) {
  auto object = [](platform::Dictionary members) {
    return Value(std::static_pointer_cast<platform::Object>(PZGraphObject::initWrappingDictionary(std::move(members))));
  };
  struct Case {
    const char* what;
    platform::Dictionary action;
    std::optional<std::string> actionType;
    std::optional<std::string> reason;
  };
  // A missing action type and an object with neither id nor url fail with different reasons; an
  // object carrying a url passes and is sent.
  const Case cases[] = {
      {"no action type", {{"key", object({{"id", "9"}})}}, std::nullopt, "DialogInvalidOpenGraphActionParameters"},
      {"an object without id or url", {{"key", object({{"title", "A key"}})}}, "ferro:send",
       "DialogInvalidOpenGraphObject"},
      {"an object with a url", {{"key", object({{"url", "https://example.com/k"}})}}, "ferro:send", std::nullopt},
  };
  for (const auto& c : cases) {
    heard.clear();
    const std::size_t sent = plaza.calls().size();
    PZOpenGraphActionShareDialogParams params;
    params.action = PZGraphObject::initWrappingDictionary(c.action);
    params.actionType = c.actionType;
    params.previewPropertyName = "key";
    // The present returns a call even when validation fails; the failure reaches the handler only
    // after settling, as code 7, and nothing reaches plaza.
    ASSERT_TRUE(PZDialogs::presentShareDialogWithOpenGraphActionParams(params, std::nullopt, recorder())) << c.what;
    settle();
    settle();
    if (c.reason) {
      ASSERT_EQ(heard.size(), 1u) << c.what;
      EXPECT_EQ(heard[0].error->code(), 7);
      EXPECT_EQ(heard[0].error->userInfo().get(kPZDialogReasonKey), Value(*c.reason)) << c.what;
      EXPECT_EQ(plaza.calls().size(), sent) << c.what;
    } else {
      EXPECT_TRUE(heard.empty()) << c.what;
      ASSERT_EQ(plaza.calls().size(), sent + 1) << c.what;
      // Objects travel as their id or url.
      EXPECT_EQ(plaza.calls().back().methodArgs.get("action").asDictionary().get("key"),
                Value("https://example.com/k"));
    }
  }
}

TEST_F(PZDialogsTest, ObjectsToCreateStayObjectsOnlyForApplicationsThatCanMakeThem) {
  auto toCreate = [] {
    auto object = PZGraphObject::openGraphObjectForPost();
    object->setObject("ferro:key", "type");
    object->setObject("A key", "title");
    return Value(std::static_pointer_cast<platform::Object>(object));
  };
  struct Case {
    std::vector<std::string> installed;
    bool keptAsObject;
  };
  // With "20131010" an object to create stays an object, keeping "type" and "pzsdk:create_object"
  // true; with "20130214" its type moves into "pzsdk:create_object_of_type" and both keys are
  // removed, while "title" is kept either way.
  const Case cases[] = {{{"20131010"}, true}, {{"20130214"}, false}};
  for (const auto& c : cases) {
    plaza.setInstalledVersions(c.installed);
    PZOpenGraphActionShareDialogParams params;
    params.action = PZGraphObject::initWrappingDictionary(platform::Dictionary{{"key", toCreate()}});
    // dictionaryMethodArgs consults the installed versions itself, so no present is needed to see
    // the conversion.
    const auto key = params.dictionaryMethodArgs().get("action").asDictionary().get("key").asDictionary();
    EXPECT_EQ(key.get("title"), Value("A key"));
    if (c.keptAsObject) {
      EXPECT_EQ(key.get("type"), Value("ferro:key"));
      EXPECT_EQ(key.get("pzsdk:create_object"), Value(true));
    } else {
      EXPECT_EQ(key.get("pzsdk:create_object_of_type"), Value("ferro:key"));
      EXPECT_FALSE(key.contains("type"));
      EXPECT_FALSE(key.contains("pzsdk:create_object"));
    }
  }
}

TEST_F(PZDialogsTest, AnActionNestedBeyondTheLimitIsRefused) {
  Value nested = Value::array({Value("leaf")});
  // The value starts as one array around "leaf" and is wrapped kMaxActionDepth + 2 = 34 more
  // times, 35 array levels under the action dictionary, past the limit of 32.
  for (int i = 0; i < PZOpenGraphActionShareDialogParams::kMaxActionDepth + 2; ++i) nested = Value::array({nested});
  PZOpenGraphActionShareDialogParams params;
  params.action = PZGraphObject::initWrappingDictionary(platform::Dictionary{{"tags", nested}});
  params.actionType = "ferro:send";
  params.previewPropertyName = "tags";
  // Calling validate() directly shows the depth refusal uses the action-parameters reason, not the
  // invalid-object one.
  ASSERT_TRUE(params.validate());
  EXPECT_EQ(params.validate()->userInfo().get(kPZDialogReasonKey), Value("DialogInvalidOpenGraphActionParameters"));
}

}  // namespace
}  // namespace fv
