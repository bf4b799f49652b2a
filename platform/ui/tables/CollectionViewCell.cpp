/*
 * A collection item built from a content view that fills the cell, plus optional background and
 * selected-background views kept beneath it. setSelected keeps the selected background visible
 * only while the cell is selected, and prepareForReuse resets selection and highlight through it.
 * layoutSubviews stretches all three views to the cell's bounds whenever it changes size.
 */
#include "platform/ui/tables/CollectionViewCell.h"

#include "platform/ui/base/MainThread.h"

namespace platform {

CollectionViewCell::CollectionViewCell(Rect frame)
    : View(frame), contentView_(std::make_shared<View>(Rect{Point{}, frame.size})) {
  contentView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  addSubview(contentView_);
}

void CollectionViewCell::setBackgroundView(std::shared_ptr<View> view) {
  if (backgroundView_) backgroundView_->removeFromSuperview();
  backgroundView_ = std::move(view);
  // Index 0 keeps the background behind both the content view and any selected background.
  if (backgroundView_) insertSubview(backgroundView_, 0);
  setNeedsLayout();
}

void CollectionViewCell::setSelectedBackgroundView(std::shared_ptr<View> view) {
  if (selectedBackgroundView_) selectedBackgroundView_->removeFromSuperview();
  selectedBackgroundView_ = std::move(view);
  if (selectedBackgroundView_) {
    // Above the background but below the content view. It is hidden to match the current state, so
    // a selected cell shows it at once.
    insertSubview(selectedBackgroundView_, backgroundView_ ? 1 : 0);
    selectedBackgroundView_->setHidden(!selected_);
  }
  setNeedsLayout();
}

void CollectionViewCell::setSelected(bool selected) {
  checkMainThread("CollectionViewCell::setSelected");
  selected_ = selected;
  if (selectedBackgroundView_) selectedBackgroundView_->setHidden(!selected);
}

void CollectionViewCell::prepareForReuse() {
  // Going through the virtual setSelected lets subclass overrides clear their own selected look
  // too.
  setSelected(false);
  highlighted_ = false;
}

void CollectionViewCell::layoutSubviews() {
  const Rect b = bounds();
  contentView_->setFrame(b);
  if (backgroundView_) backgroundView_->setFrame(b);
  if (selectedBackgroundView_) selectedBackgroundView_->setFrame(b);
}

}  // namespace platform
