/*
 * Tests web dialogs against a scripted graph service and a UI driver. It checks which parameters
 * reach the page when callers and sessions disagree, the missing app id log line, the close
 * button's outcome and the internal delegate's release, and each scripted page outcome. It also
 * covers request recipients in the success URL, restricted treatment, and a delegate that rewrites
 * parameters and result. The fixture's handler records each outcome, with its URL as a string, so
 * tests can count and compare them.
 */
#include "social/views/PZWebDialogs.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/core/Url.h"
#include "platform/ui/controls/Button.h"
#include "social/base/PZError.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/session/PZSession.h"
#include "social/views/ViewsTestSupport.h"

namespace {

using fv::PZWebDialogResult;
using fv::PZWebDialogs;
using platform::Dictionary;

// One outcome as the handler heard it.
struct HeardOutcome {
  PZWebDialogResult result;
  // The URL's absolute string, so cases can compare its start.
  std::optional<std::string> url;
  std::optional<platform::Error> error;
};

class PZWebDialogsTest : public fvtest::WebDialogClientTest {
 protected:
  std::vector<HeardOutcome> outcomes;
  // Each call returns a new handler appending to the same outcomes list.
  fv::PZWebDialogHandler handler() {
    return [this](PZWebDialogResult result, const std::optional<platform::Url>& url,
                  const std::optional<platform::Error>& error) {
      outcomes.push_back({result, url ? std::optional(url->absoluteString()) : std::nullopt, error});
    };
  }
  bool heardOutcome() {
    // Runs the main loop until an outcome arrives and returns whether one did.
    return fvtest::runMainLoopUntil([&] { return !outcomes.empty(); });
  }
  // The parameters the `count`-th dialog page request was asked with.
  fvtest::GraphService::Params askedParams(std::size_t count = 1) {
    // Waits for `count` page requests, then returns the parameters of the last one seen, or none
    // if none came.
    EXPECT_TRUE(fvtest::runMainLoopUntil([&] { return graph.dialogRequests().size() >= count; }));
    const auto requests = graph.dialogRequests();
    return requests.empty() ? fvtest::GraphService::Params{} : requests.back().params;
  }
};

TEST_F(PZWebDialogsTest, CallersMayOverrideTheStandardParametersButNotTheSessionsTokenAndAppId) {
  // Sets every standard key plus token, app id and one extra key.
  const Dictionary callers{{"display", "popup"},  {"sdk", "9"},         {"redirect_uri", "pzconnect://elsewhere"},
                           {"access_token", "forged"}, {"app_id", "999"}, {"name", "A key"}};
  // Without a session the caller's token and app id stand; then with one.
  std::string token = "forged";
  std::string appId = "999";
  std::shared_ptr<fv::PZSession> session;
  // Round 0 has no session, so the caller's token and app id are sent. Round 1 opens a session
  // that writes its token into token and is expected to have app id 123; those replace the
  // caller's, while the caller's other keys still win.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      session = openSession(fvtest::GraphSessionOptions{}, &token);
      appId = "123";
    }
    PZWebDialogs::presentDialogModallyWithSession(session, "feed", callers, handler());
    const auto asked = askedParams(round + 1);
    EXPECT_EQ(asked.at("display"), "popup");
    EXPECT_EQ(asked.at("sdk"), "9");
    EXPECT_EQ(asked.at("redirect_uri"), "pzconnect://elsewhere");
    EXPECT_EQ(asked.at("name"), "A key");
    EXPECT_EQ(asked.at("access_token"), token);
    EXPECT_EQ(asked.at("app_id"), appId);
    ASSERT_TRUE(shownDialog());
    // Closing and letting time pass ends each round before the next presentation.
    ASSERT_TRUE(fvtest::succeeded(driver->tap(*shownDialog()->closeButton())));
    ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.3))));
  }
}

TEST_F(PZWebDialogsTest, WithoutSessionOrAppIdTheAppIdIsEmptyAndTheLineIsWrittenOnce) {
  // No default app id and no session leave app_id empty.
  fv::PZSettings::setDefaultAppID(std::nullopt);
  fv::PZSettings::setLoggingBehavior({fv::kPZLoggingBehaviorDeveloperErrors});
  // Captures log lines so the developer-error line can be counted.
  platform::LogCapture log;
  PZWebDialogs::presentFeedDialogModallyWithSession(nullptr, std::nullopt, handler());
  const auto asked = askedParams();
  EXPECT_EQ(asked.at("app_id"), "");
  EXPECT_EQ(asked.at("display"), "touch");
  EXPECT_EQ(asked.at("sdk"), "3.11.1");
  EXPECT_EQ(asked.at("redirect_uri"), "pzconnect://success");
  const std::string line = "You must specify an app_id via an PZSession, the parameters, or the plist";
  int lines = 0;
  // Exactly one matching line is expected for the one presentation.
  for (const auto& l : log.lines()) lines += l.find(line) != std::string::npos;
  EXPECT_EQ(lines, 1);
  // The dialog still shows, with the server's error page.
  ASSERT_TRUE(shownDialog());
  // No outcome yet: the dialog stays up.
  EXPECT_TRUE(outcomes.empty());
}

TEST_F(PZWebDialogsTest, TheCloseButtonGivesNotCompletedWithNothingAndTheInternalDelegateGoes) {
  PZWebDialogs::presentFeedDialogModallyWithSession(nullptr, std::nullopt, handler());
  auto dialog = shownDialog();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(pageLoaded(*dialog));
  // Weak, so the test itself does not keep the internal delegate alive.
  std::weak_ptr<fv::PZDialogDelegate> internal = dialog->delegate();
  ASSERT_FALSE(internal.expired());
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.5))));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*dialog->closeButton())));
  // Checked without running the loop: the handler hears the outcome during the tap.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].result, PZWebDialogResult::DialogNotCompleted);
  EXPECT_FALSE(outcomes[0].url);
  EXPECT_FALSE(outcomes[0].error);
  // The internal delegate has released itself and detached from the dialog.
  EXPECT_TRUE(internal.expired());
  EXPECT_FALSE(dialog->delegate());
}

TEST_F(PZWebDialogsTest, OutcomesOfThePage) {
  using Kind = fvtest::GraphService::DialogOutcome::Kind;
  struct Case {
    Kind kind;
    PZWebDialogResult result;
    std::string urlStart;  // "" for none
    long errorCode;        // 0 for none
  };
  // An empty urlStart and an errorCode of 0 mean none expected; the error case has no URL.
  const Case cases[] = {
      {Kind::Succeed, PZWebDialogResult::DialogCompleted, "pzconnect://success?post_id=", 0},
      {Kind::Cancel, PZWebDialogResult::DialogNotCompleted, "pzconnect://cancel", 0},
      {Kind::Error, PZWebDialogResult::DialogNotCompleted, "", 4201},
  };
  for (const auto& c : cases) {
    outcomes.clear();
    graph.scriptDialogOutcome({c.kind});
    PZWebDialogs::presentFeedDialogModallyWithSession(nullptr, std::nullopt, handler());
    ASSERT_TRUE(heardOutcome());
    driver->settle();
    ASSERT_EQ(outcomes.size(), 1u) << static_cast<int>(c.kind);
    EXPECT_EQ(outcomes[0].result, c.result);
    // Compares a prefix of the URL, with an absent URL read as empty, so an empty urlStart always
    // matches.
    EXPECT_EQ(outcomes[0].url.value_or("").substr(0, c.urlStart.size()), c.urlStart);
    EXPECT_EQ(outcomes[0].error ? outcomes[0].error->code() : 0, c.errorCode);
    // Time passes so each dialog is gone before the next case.
    ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.3))));
  }
}

TEST_F(PZWebDialogsTest, ARequestsDialogReportsSuccessWithTheRecipientsItsRedirectNames) {
  graph.scriptDialogOutcome({fvtest::GraphService::DialogOutcome::Kind::Succeed});
  PZWebDialogs::presentRequestsDialogModallyWithSession(nullptr, std::string("Join me"), std::nullopt,
                                                        Dictionary{{"to", "100002,100003"}}, handler(), nullptr);
  ASSERT_TRUE(heardOutcome());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].result, PZWebDialogResult::DialogCompleted);
  EXPECT_FALSE(outcomes[0].error);
  const auto url = platform::Url::parse(outcomes[0].url.value_or(""));
  ASSERT_TRUE(url && url->query()) << outcomes[0].url.value_or("none");
  const auto items = platform::parseQuery(*url->query());
  ASSERT_TRUE(items);
  std::vector<platform::QueryItem> recipients;
  // The recipients come back as indexed to[...] query items, in order.
  for (const auto& item : *items)
    if (item.name.starts_with("to")) recipients.push_back(item);
  EXPECT_EQ(recipients, (std::vector<platform::QueryItem>{{"to[0]", "100002"}, {"to[1]", "100003"}}));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.3))));
}

TEST_F(PZWebDialogsTest, UnderRestrictedTreatmentTheHandlerHearsCode15) {
  fv::PZSettings::setRestrictedTreatment(fv::PZRestrictedTreatment::Yes);
  PZWebDialogs::presentFeedDialogModallyWithSession(nullptr, std::nullopt, handler());
  // Checked right after the call without running the loop, so the outcome is reported during the
  // call.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].result, PZWebDialogResult::DialogNotCompleted);
  ASSERT_TRUE(outcomes[0].error);
  EXPECT_EQ(outcomes[0].error->domain(), fv::kPZErrorDomain);
  EXPECT_EQ(outcomes[0].error->code(), 15);
}

// Adds a parameter before, and turns every outcome into "not completed"
// after.
class RewritingWebDialogsDelegate : public fv::PZWebDialogsDelegate {
 public:
  void webDialogsWillPresentDialog(const std::string& dialog, Dictionary& parameters,
                                   const std::shared_ptr<fv::PZSession>&) override {
    // The parameters are a reference, so this key reaches the page request.
    parameters.set("ref", "delegate");
    dialogs.push_back(dialog);
  }
  void webDialogsWillDismissDialog(const std::string& dialog, const Dictionary&, const std::shared_ptr<fv::PZSession>&,
                                   PZWebDialogResult& result, std::optional<platform::Url>&,
                                   std::optional<platform::Error>&) override {
    // Overwrites only the result; the URL and error pass through unchanged.
    result = PZWebDialogResult::DialogNotCompleted;
    dialogs.push_back("dismiss " + dialog);
  }
  std::vector<std::string> dialogs;
};

TEST_F(PZWebDialogsTest, ADelegateMayChangeTheParametersAndTheResult) {
  auto delegate = std::make_shared<RewritingWebDialogsDelegate>();
  graph.scriptDialogOutcome({fvtest::GraphService::DialogOutcome::Kind::Succeed});
  PZWebDialogs::presentDialogModallyWithSession(nullptr, "feed", Dictionary{}, handler(), delegate);
  ASSERT_TRUE(heardOutcome());
  driver->settle();
  // The page request carried the delegate's key.
  EXPECT_EQ(askedParams().at("ref"), "delegate");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].result, PZWebDialogResult::DialogNotCompleted);
  // The success URL still arrives although the result was rewritten.
  EXPECT_TRUE(outcomes[0].url.value_or("").starts_with("pzconnect://success"));
  // Asked once before and once after, whatever else the dialog reports.
  EXPECT_EQ(delegate->dialogs, (std::vector<std::string>{"feed", "dismiss feed"}));
}

}  // namespace
