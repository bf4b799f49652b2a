/*
 * Checks the two share sheets, the server key's and the device key's, for each interface version.
 * For every button it checks the title in index order, the cancel index, the absent destructive
 * index and the channel a tap on that button reports to the delegate. The fixture launches a plain
 * app under a manual clock and a temporary sandbox, with three localized format strings. It builds
 * a sheet for a fixed key through make() and shows it from a fixed rect through show(). Further
 * tests check each sheet's title and that a sheet cancelled by its owner hides without reporting.
 */
#include "ui/share/SelectAction.h"

#include <gtest/gtest.h>

#include "data/files/Utils.h"
#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using fvtest::succeeded;

// Records every channel the sheet reports, in order, so a test can compare the whole sequence
// after several taps.
class Sharer : public SelectActionDelegate {
 public:
  std::vector<ShareAction> channels;
  void SelectActionOnNotify(ShareAction action) override { channels.push_back(action); }
};

enum class Sheet { Server, Device };

// One parameterized case: the sheet kind, the interface version to set, and the expected titles
// and channels, matched by index.
struct SheetCase {
  const char* name;
  Sheet sheet;
  const char* version;
  std::vector<std::string> buttons;   // in index order, the cancel button last
  std::vector<ShareAction> channels;  // by index
};

// Makes gtest messages show a case by its name instead of printing the struct field by field.
void PrintTo(const SheetCase& c, std::ostream* os) { *os << c.name; }

class SelectActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The title's format strings: the sheet fills each %@, with the key in the first line and the
    // expiry or waiting text in the second, as the title test expects.
    platform::Bundle::main().setLocalizedStrings(platform::Dictionary{
        {"share_link_1_key", platform::Value("Key %@")},
        {"share_link_on_server_message_1_expiration_time", platform::Value("On the server until %@")},
        {"share_link_waiting_message_1_expiration_time", platform::Value("Waiting %@ for a receiver")},
    });
    ASSERT_TRUE(driver_->launch(app_));
  }
  // The driver is torn down before the strings are emptied. The interface version is set back to
  // 7.0 because the parameterized test changes it.
  ~SelectActionTest() override {
    driver_.reset();
    platform::Bundle::main().setLocalizedStrings({});
    platform::Device::current().setInterfaceSystemVersion("7.0");
  }

  std::shared_ptr<SelectAction> make(Sheet sheet) {
    // Both kinds use the key 482913. The server sheet takes an expiry in seconds since 1970, and
    // the device sheet takes a ready-made waiting text.
    if (sheet == Sheet::Server) return SelectActionSend2Server::create("482913", 1'400'086'400, sharer_);
    return SelectActionSend2Device::create("482913", "10 minutes", sharer_);
  }
  void show(SelectAction& sheet) {
    sheet.showFromRect(platform::Rect{100, 300, 120, 40}, *app_->screen->view(), true);
    driver_->settle();
  }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  // useClock_ is built from clock_, so clock_ must stay declared above it.
  platform::ScopedClock useClock_{clock_};
  platform::ScopedTemporarySandbox box_;
  std::unique_ptr<platform::UiDriver> driver_ = std::make_unique<platform::UiDriver>();
  std::shared_ptr<fvtest::PlainApp> app_ = std::make_shared<fvtest::PlainApp>();
  std::shared_ptr<Sharer> sharer_ = std::make_shared<Sharer>();
};

class SelectActionSheetTest : public SelectActionTest, public ::testing::WithParamInterface<SheetCase> {};

TEST_P(SelectActionSheetTest, EachButtonReportsItsChannel) {
  const SheetCase& c = GetParam();
  platform::Device::current().setInterfaceSystemVersion(c.version);
  ASSERT_EQ(c.buttons.size(), c.channels.size());
  for (std::size_t index = 0; index < c.buttons.size(); ++index) {
    // A fresh sheet is made for each button because a tap ends the sheet it lands on. Each sheet
    // is first checked untapped, where no pick yet reads as Cancel.
    auto sheet = make(c.sheet);
    EXPECT_EQ(sheet->action(), ShareAction::Cancel);
    EXPECT_EQ(sheet->buttonTitles(), c.buttons);
    EXPECT_EQ(sheet->cancelButtonIndex(), static_cast<int>(c.buttons.size()) - 1);
    EXPECT_EQ(sheet->destructiveButtonIndex(), -1);
    show(*sheet);
    // Taps by index, so the case's button order must match its channel order.
    ASSERT_TRUE(succeeded(driver_->tapPanelButton(static_cast<int>(index))));
    EXPECT_EQ(sheet->action(), c.channels[index]) << "button " << index;
  }
  // Each tap reported exactly once: the delegate saw the channels in button order, Cancel
  // included.
  EXPECT_EQ(sharer_->channels, c.channels);
}

using A = ShareAction;
// Before 6.0 both sheets offer the same four buttons.
const std::vector<std::string> kOld{"share_email", "share_text_message", "share_copy_to_clipboard", "btn_cancel"};

// From 6.0 on, the tweet is the one difference between the server and device sheets. The device
// case from 6.0 runs at 10.0.
INSTANTIATE_TEST_SUITE_P(
    Sheets, SelectActionSheetTest,
    ::testing::Values(SheetCase{"server sheet before 6.0",
                                Sheet::Server,
                                "5.1",
                                kOld,
                                {A::Email, A::TextMessage, A::CopyToClipboard, A::Cancel}},
                      SheetCase{"server sheet from 6.0",
                                Sheet::Server,
                                "6.0",
                                {"share_email", "share_text_message", "share_plaza_post", "share_tweet",
                                 "share_copy_to_clipboard", "btn_cancel"},
                                {A::Email, A::TextMessage, A::FeedPost, A::Tweet, A::CopyToClipboard, A::Cancel}},
                      SheetCase{"device sheet before 6.0",
                                Sheet::Device,
                                "5.1",
                                kOld,
                                {A::Email, A::TextMessage, A::CopyToClipboard, A::Cancel}},
                      SheetCase{"device sheet from 6.0 (no tweet)",
                                Sheet::Device,
                                "10.0",
                                {"share_email", "share_text_message", "share_plaza_post", "share_copy_to_clipboard",
                                 "btn_cancel"},
                                {A::Email, A::TextMessage, A::FeedPost, A::CopyToClipboard, A::Cancel}}));

// The server title formats the expiry through Utils::getLocalFormatTimeString, so the test builds
// the same string. The device title passes the waiting text through unchanged. The shown server
// sheet is saved as a sample image.
TEST_F(SelectActionTest, TheTitleNamesTheKeyAndItsTimeLimit) {
  EXPECT_EQ(make(Sheet::Server)->title(),
            "Key 482913\nOn the server until " + Utils::getLocalFormatTimeString(1'400'086'400));
  EXPECT_EQ(make(Sheet::Device)->title(), "Key 482913\nWaiting 10 minutes for a receiver");
  auto sheet = make(Sheet::Server);
  show(*sheet);
  ASSERT_TRUE(succeeded(driver_->savePng(fvtest::uiSamplePath("select-action-server.png").string())));
}

// An owner's cancel() hides the sheet and removes its panel without a report, so the action stays
// Cancel. A second cancel on a hidden sheet changes nothing.
TEST_F(SelectActionTest, ASheetCancelledByItsOwnerGoesAndReportsNothing) {
  auto sheet = make(Sheet::Device);
  show(*sheet);
  ASSERT_TRUE(sheet->isVisible());
  sheet->cancel();
  driver_->settle();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_FALSE(driver_->topPanel());
  EXPECT_TRUE(sharer_->channels.empty());
  EXPECT_EQ(sheet->action(), ShareAction::Cancel);
  sheet->cancel();  // not shown: nothing to do
  EXPECT_TRUE(sharer_->channels.empty());
}

}  // namespace
}  // namespace fv
