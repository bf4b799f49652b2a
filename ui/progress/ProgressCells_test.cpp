// The small cells: the share-link row, and the spinner rows with and
// without a cancel button.

#include <gtest/gtest.h>

#include "platform/ui/controls/Button.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/Label.h"
#include "ui/UiTestSupport.h"
#include "ui/progress/ShareLinkCell.h"
#include "ui/progress/VCCProgress.h"

namespace fv {
namespace {

// Counts cancel calls, so a test can see whether a tap reached the delegate.
struct CancelCounter : VCCActiveProgressDelegate {
  int cancels = 0;
  void VCCActiveProgressCancel() override { ++cancels; }
};

class ProgressCellsTest : public ::testing::Test {
 protected:
  // Checked in the destructor, so any test fails if a string it showed had no localized entry.
  ~ProgressCellsTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
  }
  // English strings stay loaded for each test's whole run; text() gives the wording the cells are
  // expected to show.
  fvtest::ScopedEnglishStrings strings;
};

TEST_F(ProgressCellsTest, TheShareLinkRowShowsTheShareTextAndIconAtFortyFourPoints) {
  EXPECT_EQ(ShareLinkCell::getHeight(), 44);
  EXPECT_STREQ(ShareLinkCell::getIdentifier(), "ShareLinkCell");
  ShareLinkCell cell;
  EXPECT_EQ(cell.reuseIdentifier(), "ShareLinkCell");
  EXPECT_EQ(cell.style(), platform::TableViewCellStyle::Subtitle);
  EXPECT_EQ(cell.accessoryType(), platform::TableViewCellAccessoryType::DisclosureIndicator);
  EXPECT_TRUE(cell.isUserInteractionEnabled());
  EXPECT_EQ(cell.textLabel()->text(), strings.text("share_link"));
  // Guards against a match where both the label and the expected string are empty.
  EXPECT_FALSE(cell.textLabel()->text().empty());
  EXPECT_TRUE(cell.imageView()->image()) << "the share icon";
}

TEST_F(ProgressCellsTest, TheSpinnerRowTurnsFromTheStart) {
  VCCProgress cell(platform::TableViewCellStyle::Default, "VCCProgress");
  EXPECT_EQ(cell.reuseIdentifier(), "VCCProgress");
  EXPECT_TRUE(cell.aivProgress()->isAnimating());
}

TEST_F(ProgressCellsTest, TheActiveRowShowsItsMessageAndCancel) {
  EXPECT_EQ(VCCActiveProgress::getHeightOfSearching(), 96);
  EXPECT_EQ(VCCActiveProgress::getHeightOfSending(), 52);
  auto cell = VCCActiveProgress::load();
  // The spinner stays idle until loadMessages starts it.
  EXPECT_FALSE(cell->aivProg()->isAnimating());
  cell->loadMessages();
  EXPECT_TRUE(cell->aivProg()->isAnimating());
  EXPECT_EQ(cell->btnCancel()->titleForState(platform::kControlStateNormal), "Cancel");
  EXPECT_EQ(cell->btnCancel()->titleForState(platform::kControlStateHighlighted), "Cancel");
  cell->setMessage("Looking for devices nearby");
  EXPECT_EQ(cell->lblMessage()->text(), "Looking for devices nearby");

  // Both heights keep the message and the button inside the row.
  for (double height : {VCCActiveProgress::getHeightOfSearching(), VCCActiveProgress::getHeightOfSending()}) {
    SCOPED_TRACE(height);
    cell->setFrame(platform::Rect{0, 0, 320, height});
    cell->layoutIfNeeded();
    const platform::Rect row = cell->contentView()->bounds();
    EXPECT_TRUE(row.contains(cell->btnCancel()->frame()));
    EXPECT_TRUE(row.contains(cell->lblMessage()->frame()));
    // The message and the button must not overlap at either height.
    EXPECT_FALSE(cell->lblMessage()->frame().intersects(cell->btnCancel()->frame()));
  }
}

TEST_F(ProgressCellsTest, CancelReachesALiveDelegateAndIsSilentOtherwise) {
  auto cell = VCCActiveProgress::load();
  // A tap with no delegate must do nothing rather than fail.
  cell->btnCancel()->tap();  // no delegate yet

  auto counter = std::make_shared<CancelCounter>();
  cell->setDelegate(counter);
  cell->btnCancel()->tap();
  EXPECT_EQ(counter->cancels, 1);

  // The weak pointer proves the counter is really freed, so the third tap meets an expired
  // delegate.
  std::weak_ptr<CancelCounter> gone = counter;
  counter.reset();
  ASSERT_TRUE(gone.expired());
  cell->btnCancel()->tap();  // the screen went away: nothing to tell
  // delegate() is empty after the counter is freed, so the cell does not hold the delegate
  // strongly.
  EXPECT_FALSE(cell->delegate());
}

}  // namespace
}  // namespace fv
