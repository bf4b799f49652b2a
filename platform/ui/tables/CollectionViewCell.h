#pragma once
// CollectionViewCell is one item of a collection view: a content view that
// the screen fills, an optional background view, and a selected background
// view shown while the item is selected. Cells are made by the collection
// view from the class registered for their reuse identifier and reused once
// they leave the screen (prepareForReuse first). Main thread only.

#include <memory>
#include <string>

#include "platform/ui/views/View.h"

namespace platform {

class CollectionViewCell : public View {
 public:
  explicit CollectionViewCell(Rect frame = {});

  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  const std::shared_ptr<View>& contentView() const { return contentView_; }
  const std::shared_ptr<View>& backgroundView() const { return backgroundView_; }
  void setBackgroundView(std::shared_ptr<View> view);
  const std::shared_ptr<View>& selectedBackgroundView() const { return selectedBackgroundView_; }
  void setSelectedBackgroundView(std::shared_ptr<View> view);

  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted) { highlighted_ = highlighted; }

  // Back to a fresh state before the cell is handed out again.
  virtual void prepareForReuse();
  void layoutSubviews() override;

 private:
  friend class CollectionView;
  std::string reuseIdentifier_;
  std::shared_ptr<View> contentView_;
  std::shared_ptr<View> backgroundView_;
  std::shared_ptr<View> selectedBackgroundView_;
  bool selected_ = false;
  bool highlighted_ = false;
};

}  // namespace platform
