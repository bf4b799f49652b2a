#pragma once
// PIKAssetCell is one row of the table photo grid: the row's tiles
// (PIKAsset views) side by side, 75 points square, `margin` apart and from
// the edges, each toggled by a tap of its own. A tile's tick lives in the
// PIKAsset, so it survives the tile moving to another cell.
//
// Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/tables/TableViewCell.h"
#include "transfer/content/PIKAsset.h"

namespace fv {

class PIKAssetCell : public platform::TableViewCell {
 public:
  static constexpr const char* kIdentifier = "PIKAssetCell";
  static constexpr int kDefaultItemCount = 4;
  static constexpr int kDefaultMargin = 4;

  PIKAssetCell(std::vector<std::shared_ptr<PIKAsset>> assets, std::string reuseIdentifier,
               int itemCountPerRow = kDefaultItemCount, int itemCellMargin = kDefaultMargin);

  const std::vector<std::shared_ptr<PIKAsset>>& rowAssets() const { return rowAssets_; }
  void setAssets(std::vector<std::shared_ptr<PIKAsset>> assets);
  void setItemCount(int itemCountPerRow, int itemCellMargin);
  int itemCountPerRow() const { return itemCountPerRow_; }
  int itemCellMargin() const { return itemCellMargin_; }

  void layoutSubviews() override;
  std::string printedText() const override;

 private:
  std::vector<std::shared_ptr<PIKAsset>> rowAssets_;
  int itemCountPerRow_;
  int itemCellMargin_;
};

}  // namespace fv
