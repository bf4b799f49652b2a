// The review prompt over sequences of show() calls: when it appears, what
// each answer does to the ones after it, and what the countdown keeps.

#include "transfer/sharing/WriteReviewAlert.h"

#include <gtest/gtest.h>

#include "data/files/Utils.h"
#include "data/prefs/PrefWriteReview.h"
#include "platform/core/Clock.h"
#include "platform/device/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/driver/UiDriver.h"
#include "transfer/base/TransferStrings.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using fvtest::succeeded;
using platform::AlertPanel;

// Put in the info dictionary and compared with the URL that "write_a_review" opens.
constexpr const char* kStorePage = "https://store.example/apps/ferrovane";

class WriteReviewAlertTest : public ::testing::Test {
 protected:
  WriteReviewAlertTest() {
    // Set before the launch, so the application reads this store page.
    platform::Bundle::main().setInfoDictionary({{Utils::kAppStoreUrlInfoKey, kStorePage}});
    EXPECT_TRUE(driver->launch(app));
  }
  ~WriteReviewAlertTest() override {
    // The driver goes first, while the bundle still has its data; the bundle is then cleared for
    // the next test.
    driver.reset();
    platform::Bundle::main().setInfoDictionary({});
    platform::Bundle::main().setLocalizedStrings({});
  }

  // The shows of `count` show() calls ("x" shown, "." not), each shown
  // alert taken away by the screen without an answer.
  std::string shows(int count, const std::shared_ptr<WriteReviewAlert>& prompt) {
    // Each step settles the driver both before reading visibility and after dismissing, so one
    // call's alert cannot show up in the next step.
    std::string seen;
    for (int i = 0; i < count; ++i) {
      prompt->show();
      driver->settle();
      const bool shown = prompt->alert()->isVisible();
      seen += shown ? 'x' : '.';
      if (shown) prompt->dismiss(false);
      driver->settle();
    }
    return seen;
  }

  // Members are built in order: the clock and sandbox come before the prompt, so the prompt's
  // preferences go to the temporary sandbox, and they are destroyed in reverse order.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};
  platform::ScopedTemporarySandbox sandbox;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<fvtest::PlainApp> app = std::make_shared<fvtest::PlainApp>();
  std::shared_ptr<WriteReviewAlert> prompt = WriteReviewAlert::create();
};

TEST_F(WriteReviewAlertTest, ItComesOnEveryThirdShowAndTakingItAwayIsNoAnswer) {
  // Dismissing is not an answer, so the countdown keeps its three-step cycle, and no store page is
  // opened.
  EXPECT_EQ(shows(9, prompt), "..x..x..x");
  EXPECT_TRUE(platform::Application::sharedApplication().openedURLs().empty());
}

// A desktop has no store to rate the program on: no prompt, however many
// transfers, and the countdown is left as it was for a host that has one.
TEST_F(WriteReviewAlertTest, AHostWithoutAStoreIsNeverAskedAndItsShowsCountNothing) {
  // Saves the switch it replaces so it can be put back; it is process-wide and would otherwise
  // leak into later tests.
  const bool before = WriteReviewAlert::setHostHasStore(false);
  EXPECT_EQ(shows(9, WriteReviewAlert::create()), ".........");
  (void)WriteReviewAlert::setHostHasStore(before);
  // After nine uncounted shows, a new prompt still shows on its third call: the stored countdown
  // did not move.
  EXPECT_EQ(shows(3, WriteReviewAlert::create()), "..x");
}

TEST_F(WriteReviewAlertTest, TheAlertAsksWithItsThreeAnswers) {
  shows(2, prompt);
  prompt->show();
  driver->settle();
  // The cancel answer, "no_thanks", is printed last although its index is 0.
  EXPECT_EQ(fvtest::printedPanels(), (std::vector<std::string>{
                          "alert \"like_ferrovane\": \"leave_rating\" [write_a_review] [remind_me_later] [no_thanks]"}));
  EXPECT_EQ(prompt->alert()->cancelButtonIndex(), WriteReviewAlert::kButtonNoThanks);
  EXPECT_EQ(prompt->alert()->buttonTitleAtIndex(WriteReviewAlert::kButtonWriteAReview), "write_a_review");
  EXPECT_EQ(prompt->alert()->buttonTitleAtIndex(WriteReviewAlert::kButtonRemindMeLater), "remind_me_later");
}

TEST_F(WriteReviewAlertTest, EachAnswerDecidesWhatComesAfter) {
  const struct {
    const char* answer;
    std::string after;  // the next nine shows
    bool opensStore;
  } cases[] = {
      {"no_thanks", ".........", false},
      {"write_a_review", ".........", true},
      {"remind_me_later", "..x..x..x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case gets its own sandbox, so its countdown and stored switch start fresh.
    platform::ScopedTemporarySandbox fresh;  // a fresh countdown
    auto asked = WriteReviewAlert::create();
    EXPECT_EQ(shows(2, asked), "..");
    asked->show();
    driver->settle();
    ASSERT_TRUE(asked->alert()->isVisible());
    const auto openedBefore = platform::Application::sharedApplication().openedURLs().size();
    // The answer is given by tapping the button, so the delegate callback is what the case tests.
    ASSERT_TRUE(succeeded(driver->tapPanelButton(c.answer)));
    EXPECT_FALSE(asked->alert()->isVisible());
    EXPECT_EQ(shows(9, asked), c.after);

    const auto opened = platform::Application::sharedApplication().openedURLs();
    // Counted against the size before the tap, so URLs opened earlier do not count.
    ASSERT_EQ(opened.size(), openedBefore + (c.opensStore ? 1 : 0));
    if (c.opensStore) {
      EXPECT_EQ(opened.back(), kStorePage);
    }
    const platform::Value enabled = platform::UserDefaults::standard().objectForKey(PrefWriteReview::kEnableShowKey);
    // An unset key (null) counts as enabled: "remind_me_later" never writes it, while the two
    // other answers store false.
    EXPECT_EQ(enabled.isNull() || enabled.asBool(), c.after != ".........") << "the stored switch";
  }
}

TEST_F(WriteReviewAlertTest, ANewPromptContinuesTheStoredCountdown) {
  EXPECT_EQ(shows(2, prompt), "..");
  // After two shows the stored countdown is 0, and the next show of any prompt brings the alert.
  EXPECT_EQ(platform::UserDefaults::standard().integerForKey(PrefWriteReview::kCountdownKey), 0);
  auto next = WriteReviewAlert::create();
  EXPECT_EQ(shows(1, next), "x");
  // The cycle starts again after that show: "..x" once more.
  EXPECT_EQ(shows(3, WriteReviewAlert::create()), "..x");
}

TEST_F(WriteReviewAlertTest, TheAlertReadsInEnglishWithTheApplicationsStrings) {
  platform::Bundle::main().setLocalizedStrings(transferEnglishStrings());
  platform::Bundle::main().clearMissingLocalizedKeys();
  auto english = WriteReviewAlert::create();
  shows(2, english);
  english->show();
  driver->settle();
  EXPECT_EQ(english->alert()->buttonTitles(),
            (std::vector<std::string>{"No, Thanks", "Rate Ferrovane", "Remind Me Later"}));
  ASSERT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("WriteReviewAlert.png").string())));
  // Checks that every key the alert looks up exists in the English strings.
  EXPECT_TRUE(platform::Bundle::main().missingLocalizedKeys().empty());
}

}  // namespace
}  // namespace fv
