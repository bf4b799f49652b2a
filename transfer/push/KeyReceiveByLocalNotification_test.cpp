// An opened key offer: which user infos are taken, the question it asks,
// and what each answer tells the delegate and the usage events.

#include "transfer/push/KeyReceiveByLocalNotification.h"

#include <gtest/gtest.h>

#include "analytics/StatusEvent.h"
#include "platform/device/Bundle.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/driver/UiDriver.h"
#include "transfer/base/TransferStrings.h"
#include "transfer/TransferTestSupport.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;
using platform::AlertPanel;
using platform::Dictionary;

// Records each completion in order, the receiver's address and the key, so a test can check who
// answered as well as what was passed; nullopt marks an ignore.
class CompletionRecorder : public KeyReceiveByLocalNotificationDelegate {
 public:
  void KeyReceiveByLocalNotificationDelegateOnComplete(KeyReceiveByLocalNotification& receiver,
                                                       const std::optional<std::string>& key) override {
    receivers.push_back(&receiver);
    keys.push_back(key);
  }
  std::vector<const KeyReceiveByLocalNotification*> receivers;
  std::vector<std::optional<std::string>> keys;
};

class KeyReceiveByLocalNotificationTest : public ::testing::Test {
 protected:
  // English strings are installed before launch so that titles and messages can be compared as
  // text. The destructor tears down the driver first and then clears the strings.
  void SetUp() override {
    platform::Bundle::main().setLocalizedStrings(transferEnglishStrings());
    ASSERT_TRUE(driver->launch(std::make_shared<PlainApp>()));
  }
  ~KeyReceiveByLocalNotificationTest() override {
    driver.reset();
    platform::Bundle::main().setLocalizedStrings({});
  }

  // A complete offer. "asource" is not read by the receiver, as the "no source" case below shows.
  static Dictionary offer() {
    return {{"asource", "pushkey"},
            {"akey", "12345678"},
            {"afrom", "Ann (Pad of Ann)"},
            {"afilecount", "3"},
            {"afilesize", "2.00 KB"}};
  }
  static StatusEvent::Call lastEvent() {
    const auto calls = StatusEvent::sharedInstance().recordedCalls();
    // Returns an empty call when nothing was recorded, so that an assertion fails on the values
    // instead of on back() of an empty list.
    return calls.empty() ? StatusEvent::Call{} : calls.back();
  }

  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<CompletionRecorder> recorder = std::make_shared<CompletionRecorder>();
  // The receiver holds the recorder only weakly, so the fixture's shared_ptr is what keeps the
  // delegate alive.
  std::shared_ptr<KeyReceiveByLocalNotification> receiver = KeyReceiveByLocalNotification::create(recorder);
};

TEST_F(KeyReceiveByLocalNotificationTest, AnOfferIsTakenOnlyWhenItsFourMembersAreTexts) {
  const auto without = [](const char* member) {
    Dictionary info = offer();
    info.remove(member);
    return info;
  };
  // Replaces one member with a value that is not a text, to show that each of the four members
  // must be a text.
  const auto with = [](const char* member, platform::Value value) {
    Dictionary info = offer();
    info.set(member, std::move(value));
    return info;
  };
  const struct Case {
    const char* name;
    std::optional<Dictionary> userInfo;
    bool taken;
  } cases[] = {
      {"complete", offer(), true},
      {"no source (never looked at)", without("asource"), true},
      {"none", std::nullopt, false},
      {"no key", without("akey"), false},
      {"no sender", without("afrom"), false},
      {"no count", without("afilecount"), false},
      {"no size", without("afilesize"), false},
      {"count as a number", with("afilecount", 3), false},
      {"key as a number", with("akey", 12345678), false},
      {"sender as a dictionary", with("afrom", Dictionary{{"name", "Ann"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh receiver per case keeps answered flags and alerts from carrying over.
    // removeAllPanels clears the shown question before the next case counts panels.
    auto fresh = KeyReceiveByLocalNotification::create(recorder);
    EXPECT_EQ(fresh->onReceive(c.userInfo), c.taken);
    // The question is posted to the main loop, so panels are counted only after due work has run.
    runDueWork();
    EXPECT_EQ(shownPanelTexts().size(), c.taken ? 1u : 0u);
    AlertPanel::removeAllPanels();
  }
}

TEST_F(KeyReceiveByLocalNotificationTest, TheQuestionNamesTheKeyTheSenderTheCountAndTheSize) {
  ASSERT_TRUE(receiver->onReceive(offer()));
  EXPECT_TRUE(shownPanelTexts().empty()) << "asked on a later turn";
  runDueWork();
  EXPECT_EQ(receiver->mKey(), "12345678");
  EXPECT_EQ(receiver->mFrom(), "Ann (Pad of Ann)");
  EXPECT_EQ(receiver->mFileCount(), 3);
  EXPECT_EQ(receiver->mFileSize(), "2.00 KB");
  ASSERT_NE(receiver->alert(), nullptr);
  EXPECT_EQ(receiver->alert()->title(), "12345678");
  EXPECT_EQ(receiver->alert()->message(),
            "Ann (Pad of Ann) is sending you 3 files (2.00 KB). Do you want to receive them?");
  EXPECT_EQ(receiver->alert()->buttonTitles(), (std::vector<std::string>{"Ignore", "Receive"}));
  // Ignore is the cancel button at index 0, the same value as kButtonIgnore.
  EXPECT_EQ(receiver->alert()->cancelButtonIndex(), 0);
}

TEST_F(KeyReceiveByLocalNotificationTest, ReceivePassesTheKeyWithClick26AndIgnorePassesNoneWithClick25) {
  const struct Case {
    const char* button;
    std::optional<std::string> key;
    int click;
  } cases[] = {
      {"Receive", "12345678", 26},
      {"Ignore", std::nullopt, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    // The same receiver takes the offer again in each case. onReceive clears the answered flag, so
    // the Ignore case can still be answered after the Receive case.
    recorder->keys.clear();
    recorder->receivers.clear();
    ASSERT_TRUE(receiver->onReceive(offer()));
    runDueWork();
    ASSERT_TRUE(succeeded(driver->tapPanelButton(c.button)));
    EXPECT_EQ(recorder->keys, (std::vector<std::optional<std::string>>{c.key}));
    EXPECT_EQ(recorder->receivers, (std::vector<const KeyReceiveByLocalNotification*>{receiver.get()}));
    EXPECT_EQ(lastEvent().method, "onClick");
    // Receive must record 26 and Ignore 25, as the case table lists.
    EXPECT_EQ(lastEvent().arguments, (platform::Array{c.click}));
    // Either button closes the question.
    EXPECT_TRUE(shownPanelTexts().empty());
  }
}

TEST_F(KeyReceiveByLocalNotificationTest, ADelegateThatWentAwayHearsNothingButTheClickIsStillCounted) {
  ASSERT_TRUE(receiver->onReceive(offer()));
  runDueWork();
  // Only a weak pointer outlives the reset, which shows the receiver did not keep the delegate.
  // The tap must still record click 26.
  std::weak_ptr<CompletionRecorder> gone = recorder;
  recorder.reset();
  EXPECT_TRUE(gone.expired()) << "not kept by the receiver";
  ASSERT_TRUE(succeeded(driver->tapPanelButton("Receive")));
  EXPECT_EQ(lastEvent().arguments, (platform::Array{26}));
}

TEST_F(KeyReceiveByLocalNotificationTest, AReceiverLetGoBeforeItsQuestionIsShownShowsNothing) {
  ASSERT_TRUE(receiver->onReceive(offer()));
  // Dropping the last owner before the loop runs leaves the posted task with no receiver to show.
  receiver.reset();
  runDueWork();
  EXPECT_TRUE(shownPanelTexts().empty());
}

// Answered outside the question (a desktop notification's Receive), or
// withdrawn: the question goes, or never comes, and the delegate hears at
// most that one answer, whatever reaches the question afterwards.
TEST_F(KeyReceiveByLocalNotificationTest, AnOfferAnsweredOutsideTheQuestionIsAnsweredOnceAndAskedNoMore) {
  const struct Case {
    const char* what;
    bool shownFirst;
    bool receive;  // else withdrawn
    std::vector<std::optional<std::string>> heard;
  } cases[] = {
      {"received, the question up", true, true, {"12345678"}},
      {"received, the question still to come", false, true, {"12345678"}},
      {"withdrawn, the question up", true, false, {}},
      {"withdrawn, the question still to come", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder->keys.clear();
    // Usage calls are counted from this mark, so clicks from earlier cases are not mixed in.
    const auto mark = StatusEvent::sharedInstance().recordedCallCount();
    ASSERT_TRUE(receiver->onReceive(offer()));
    if (c.shownFirst) {
      runDueWork();
      ASSERT_EQ(shownPanelTexts().size(), 1u);
    }
    if (c.receive) receiver->receiveWithoutAsking();
    else receiver->withdraw();
    // Runs any show that is still posted; it must find the offer answered and show nothing.
    runDueWork();
    EXPECT_TRUE(shownPanelTexts().empty());
    EXPECT_EQ(recorder->keys, c.heard);
    const auto events = StatusEvent::sharedInstance().recordedCallsSince(mark);
    // A withdrawal records no click, and a receive records exactly one.
    ASSERT_EQ(events.size(), c.receive ? 1u : 0u);
    if (c.receive) {
      EXPECT_EQ(events[0].arguments, (platform::Array{26}));
    }
    // A click that was on its way to the question when it went.
    if (auto alert = receiver->alert()) receiver->clickedButtonAtIndex(*alert, KeyReceiveByLocalNotification::kButtonIgnore);
    // A second outside receive, like the late Ignore click above, is dropped by markAnswered, so
    // the keys still hold only the first answer.
    receiver->receiveWithoutAsking();
    EXPECT_EQ(recorder->keys, c.heard) << "answered once";
  }
}

}  // namespace
}  // namespace fv
