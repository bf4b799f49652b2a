/*
 * Checks the cell's layout for each combination of picture, subtitle and suffix in a 320 by 43
 * cell. It then checks the fixed looks, how an emptied suffix hides and still takes the bold flag,
 * and how the spinner is made, centred and hidden.
 */
#include "social/views/PZGraphObjectTableCell.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "social/views/ViewsTestSupport.h"

namespace {

using fv::PZGraphObjectTableCell;
using platform::Rect;

// One layout case: the title's expected frame, and the subtitle's frame, which is compared only
// when a subtitle is given.
struct CellLayoutCase {
  const char* name;
  bool picture;
  std::optional<std::string> subtitle;
  std::optional<std::string> suffix;
  Rect title;
  Rect subtitleFrame;  // checked when there is a subtitle
};

TEST(PZGraphObjectTableCellTest, LaysOutPictureTitleSuffixAndSubtitle) {
  // Measured with the bold title font because every case sets a bold title, which gives the same
  // width that layoutSubviews computes for "Ada" plus its trailing space.
  const double titleWidth = platform::textSize("Ada ", platform::Font::boldSystemFont(16)).width;
  const CellLayoutCase cases[] = {
      {"plain", false, std::nullopt, std::nullopt, {4, 11, 312, 20}, {}},
      {"picture", true, std::nullopt, std::nullopt, {46, 11, 270, 20}, {}},
      {"subtitle", false, "Paris", std::nullopt, {4, 3, 312, 20}, {4, 23, 312, 15}},
      {"picture and subtitle", true, "Paris", std::nullopt, {46, 3, 270, 20}, {46, 23, 270, 15}},
      {"suffix", false, std::nullopt, "Lovelace", {4, 11, titleWidth, 20}, {}},
      {"all", true, "Paris", "Lovelace", {46, 3, titleWidth, 20}, {46, 23, 270, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PZGraphObjectTableCell cell;
    // The expected widths assume the content view spans all 320 points: 312 without a picture and
    // 270 with one.
    cell.setFrame(Rect{0, 0, 320, 43});
    cell.setTitle("Ada");
    cell.setBoldTitle(true);
    // Nullopt subtitles and suffixes are passed too, so every case goes through the same setters.
    cell.setSubtitle(c.subtitle);
    cell.setTitleSuffix(c.suffix);
    if (c.picture) cell.setPicture(std::make_shared<const platform::Image>(fvtest::greyPicture(80, 80)));
    // The setters only ask for layout; this runs it so the frames can be read.
    cell.layoutIfNeeded();

    EXPECT_EQ(cell.textLabel()->frame(), c.title);
    EXPECT_EQ(cell.textLabel()->font(), platform::Font::boldSystemFont(16));
    EXPECT_EQ(cell.pictureView()->isHidden(), !c.picture);
    if (c.picture) {
      EXPECT_EQ(cell.pictureView()->frame(), (Rect{1, 1, 40, 40}));
    }
    EXPECT_EQ(cell.detailTextLabel()->isHidden(), !c.subtitle);
    if (c.subtitle) {
      EXPECT_EQ(cell.detailTextLabel()->frame(), c.subtitleFrame);
    }
    if (c.suffix) {
      const Rect suffix = cell.titleSuffixLabel()->frame();
      EXPECT_EQ(suffix.origin.x, c.title.origin.x + titleWidth);
      EXPECT_EQ(suffix.origin.y, c.title.origin.y);
      // Compared as doubles because the measured text width need not be a whole number.
      EXPECT_DOUBLE_EQ(suffix.width(), (c.picture ? 270 : 312) - titleWidth);
      EXPECT_EQ(cell.titleSuffixLabel()->font(), platform::Font::systemFont(16)) << "the suffix is plain";
    } else {
      // Passing nullopt to setTitleSuffix never makes the label.
      EXPECT_EQ(cell.titleSuffixLabel(), nullptr) << "made on first use";
    }
  }
}

TEST(PZGraphObjectTableCellTest, LooksAsTheListAsks) {
  PZGraphObjectTableCell cell;
  EXPECT_EQ(cell.reuseIdentifier(), "pzTableCell");
  EXPECT_EQ(cell.style(), platform::TableViewCellStyle::Subtitle);
  EXPECT_EQ(cell.detailTextLabel()->textColor(), platform::Color::rgb(0.4, 0.6, 0.8));
  EXPECT_EQ(cell.detailTextLabel()->font(), platform::Font::systemFont(12));
  EXPECT_TRUE(cell.contentView()->clipsToBounds());
  EXPECT_EQ(cell.pictureView()->contentMode(), platform::ContentMode::ScaleAspectFill);

  cell.setFrame(Rect{0, 0, 320, 43});
  cell.setTitleSuffix("Lovelace");
  // The label made by the previous call stays; only its text is emptied.
  cell.setTitleSuffix(std::nullopt);
  cell.setBoldTitleSuffix(true);
  cell.layoutIfNeeded();
  EXPECT_TRUE(cell.titleSuffixLabel()->isHidden()) << "an emptied suffix hides";
  // The bold flag reaches the suffix at layout even while the suffix is hidden.
  EXPECT_EQ(cell.titleSuffixLabel()->font(), platform::Font::boldSystemFont(16));

  EXPECT_FALSE(cell.hasActivityIndicator());
  // Starting makes the indicator on demand.
  cell.startAnimatingActivityIndicator();
  EXPECT_EQ(cell.activityIndicator()->style(), platform::ActivityIndicatorStyle::Gray);
  EXPECT_EQ(cell.activityIndicator()->center(), (platform::Point{160, 21.5}));
  cell.stopAnimatingActivityIndicator();
  // Hidden after stopping because the indicator is set to hide when stopped.
  EXPECT_TRUE(cell.activityIndicator()->isHidden());
}

}  // namespace
