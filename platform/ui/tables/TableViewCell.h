#pragma once
// TableViewCell is one row of a table: a content view with the standard
// text, detail text and image laid out by the cell's style, an accessory on
// the right (disclosure chevron, check mark, detail button or a view), and
// the selected and highlighted looks. Cells are reused: a table hands back
// cells that left the screen through dequeueReusableCell, after
// prepareForReuse. Main thread only.

#include <memory>
#include <string>

#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"

namespace platform {

// The platform's numbers.
enum class TableViewCellStyle { Default = 0, Value1 = 1, Value2 = 2, Subtitle = 3 };
enum class TableViewCellAccessoryType { None = 0, DisclosureIndicator = 1, DetailDisclosureButton = 2, Checkmark = 3 };
enum class TableViewCellSelectionStyle { None = 0, Blue = 1, Gray = 2 };

class TableViewCell : public View {
 public:
  explicit TableViewCell(TableViewCellStyle style = TableViewCellStyle::Default, std::string reuseIdentifier = {});

  TableViewCellStyle style() const { return style_; }
  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  const std::shared_ptr<View>& contentView() const { return contentView_; }
  const std::shared_ptr<Label>& textLabel() const { return textLabel_; }
  // None in the default style.
  const std::shared_ptr<Label>& detailTextLabel() const { return detailLabel_; }
  const std::shared_ptr<ImageView>& imageView() const { return imageView_; }

  TableViewCellAccessoryType accessoryType() const { return accessory_; }
  void setAccessoryType(TableViewCellAccessoryType type) { accessory_ = type; setNeedsLayout(); }
  const std::shared_ptr<View>& accessoryView() const { return accessoryView_; }
  void setAccessoryView(std::shared_ptr<View> view);
  TableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
  void setSelectionStyle(TableViewCellSelectionStyle style) { selectionStyle_ = style; }
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected, bool animated = false);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted, bool animated = false);
  bool isEditing() const { return editing_; }
  virtual void setEditing(bool editing, bool animated = false);

  // Back to a fresh state before the cell is handed out again.
  virtual void prepareForReuse();

  void layoutSubviews() override;
  void draw(GraphicsContext& context, const Rect& rect) override;
  // The row's text, detail and accessory ("\"a.txt\" \"12 KB\" [>]").
  std::string printedText() const override;

 private:
  friend class TableView;
  TableViewCellStyle style_;
  std::string reuseIdentifier_;
  std::shared_ptr<View> contentView_;
  std::shared_ptr<Label> textLabel_;
  std::shared_ptr<Label> detailLabel_;
  std::shared_ptr<ImageView> imageView_;
  TableViewCellAccessoryType accessory_ = TableViewCellAccessoryType::None;
  std::shared_ptr<View> accessoryView_;
  TableViewCellSelectionStyle selectionStyle_ = TableViewCellSelectionStyle::Blue;
  bool selected_ = false;
  bool highlighted_ = false;
  bool editing_ = false;
  // Set by the table: the separator under the row and its left inset.
  bool separator_ = false;
  Color separatorColor_;
};

}  // namespace platform
