#pragma once
// PZGraphObjectTableCell is one row of a graph-object table: a 40-point
// picture on the left, a title with an optional suffix in another weight
// ("Ada" "Lovelace"), a subtitle under them and, for the load-more row, a
// spinner in the middle. The suffix label and the spinner are made on first
// use. Rows are 43 points high.
//
// Main thread only. Easy to get wrong: the frames are set in
// layoutSubviews (after the base cell's), which setting a text or the
// picture asks for; parts left empty are hidden.

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/tables/TableViewCell.h"

namespace platform {
class ActivityIndicator;
class Image;
}

namespace fv {

class PZGraphObjectTableCell : public platform::TableViewCell {
 public:
  static constexpr double kPictureSide = 40;
  static constexpr double kTitleFontSize = 16;
  static constexpr double kSubtitleFontSize = 12;

  explicit PZGraphObjectTableCell(std::string reuseIdentifier = "pzTableCell");

  std::string title() const;
  void setTitle(const std::optional<std::string>& title);
  std::string titleSuffix() const;
  void setTitleSuffix(const std::optional<std::string>& suffix);
  std::string subtitle() const;
  void setSubtitle(const std::optional<std::string>& subtitle);
  std::shared_ptr<const platform::Image> picture() const;
  void setPicture(std::shared_ptr<const platform::Image> picture);
  bool boldTitle() const { return boldTitle_; }
  void setBoldTitle(bool bold) { boldTitle_ = bold; setNeedsLayout(); }
  bool boldTitleSuffix() const { return boldTitleSuffix_; }
  void setBoldTitleSuffix(bool bold) { boldTitleSuffix_ = bold; setNeedsLayout(); }

  const std::shared_ptr<platform::ImageView>& pictureView() const { return pictureView_; }
  // Null until a suffix was first set.
  const std::shared_ptr<platform::Label>& titleSuffixLabel() const { return suffixLabel_; }
  // Made on first use.
  std::shared_ptr<platform::ActivityIndicator> activityIndicator();
  bool hasActivityIndicator() const { return indicator_ != nullptr; }
  void startAnimatingActivityIndicator();
  void stopAnimatingActivityIndicator();

  void layoutSubviews() override;
  std::string printedText() const override;

 private:
  std::shared_ptr<platform::ImageView> pictureView_;
  std::shared_ptr<platform::Label> suffixLabel_;
  std::shared_ptr<platform::ActivityIndicator> indicator_;
  bool boldTitle_ = false;
  bool boldTitleSuffix_ = false;
};

}  // namespace fv
