#pragma once
// Button is a control with a title, an image and a background image per
// state (highlighted, disabled, selected, falling back to the normal
// state's), laid out by its content alignment and edge insets. Titles are
// drawn in the tint colour unless a title colour is set. The info, add
// and detail-disclosure types draw their own small symbol.
// Main thread only.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Geometry.h"
#include "platform/ui/controls/Control.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"

namespace platform {

class Image;

// The platform's numbers; System is the rounded-rectangle type's number.
enum class ButtonType { Custom = 0, System = 1, DetailDisclosure = 2, InfoLight = 3, InfoDark = 4, ContactAdd = 5 };

class Button : public Control {
 public:
  explicit Button(ButtonType type = ButtonType::Custom, Rect frame = {});

  ButtonType buttonType() const { return type_; }
  void setTitle(std::string title, ControlState state = kControlStateNormal);
  // The state's own title, else the normal state's.
  std::string titleForState(ControlState state) const;
  std::string currentTitle() const { return titleForState(state()); }
  void setTitleColor(const Color& color, ControlState state = kControlStateNormal);
  Color titleColorForState(ControlState state) const;
  // The title's shadow (none unless set); its offset is the title label's.
  void setTitleShadowColor(const Color& color, ControlState state = kControlStateNormal);
  std::optional<Color> titleShadowColorForState(ControlState state) const;
  void setImage(std::shared_ptr<const Image> image, ControlState state = kControlStateNormal);
  std::shared_ptr<const Image> imageForState(ControlState state) const;
  void setBackgroundImage(std::shared_ptr<const Image> image, ControlState state = kControlStateNormal);
  std::shared_ptr<const Image> backgroundImageForState(ControlState state) const;

  std::shared_ptr<Label> titleLabel() const { return titleLabel_; }
  std::shared_ptr<ImageView> imageView() const { return imageView_; }
  EdgeInsets contentEdgeInsets() const { return contentInsets_; }
  void setContentEdgeInsets(EdgeInsets insets) { contentInsets_ = insets; setNeedsLayout(); }
  EdgeInsets titleEdgeInsets() const { return titleInsets_; }
  void setTitleEdgeInsets(EdgeInsets insets) { titleInsets_ = insets; setNeedsLayout(); }
  EdgeInsets imageEdgeInsets() const { return imageInsets_; }
  void setImageEdgeInsets(EdgeInsets insets) { imageInsets_ = insets; setNeedsLayout(); }

  Size sizeThatFits(Size size) const override;
  void layoutSubviews() override;
  void draw(GraphicsContext& context, const Rect& rect) override;
  bool printsSubviews() const override { return false; }
  std::string printedText() const override;

 private:
  template <class T>
  static T forState(const std::map<ControlState, T>& table, ControlState state, T fallback);

  ButtonType type_;
  std::map<ControlState, std::string> titles_;
  std::map<ControlState, Color> titleColors_;
  std::map<ControlState, Color> titleShadowColors_;
  std::map<ControlState, std::shared_ptr<const Image>> images_;
  std::map<ControlState, std::shared_ptr<const Image>> backgrounds_;
  std::shared_ptr<Label> titleLabel_;
  std::shared_ptr<ImageView> imageView_;
  EdgeInsets contentInsets_;
  EdgeInsets titleInsets_;
  EdgeInsets imageInsets_;
};

}  // namespace platform
