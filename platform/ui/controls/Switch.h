#pragma once
// Switch is an on/off control; a tap flips it and sends value-changed.
// Main thread only.

#include <optional>

#include "platform/ui/controls/Control.h"

namespace platform {

class Switch : public Control {
 public:
  // The platform's switch is 51 x 31 points whatever frame it is given.
  explicit Switch(Rect frame = {});

  bool isOn() const { return on_; }
  void setOn(bool on, bool animated = false);
  void setOnTintColor(std::optional<Color> color) { onTint_ = std::move(color); }

  void tap() override;
  Size sizeThatFits(Size size) const override;
  void draw(GraphicsContext& context, const Rect& rect) override;
  std::string printedText() const override;

 private:
  bool on_ = false;
  std::optional<Color> onTint_;
};

}  // namespace platform
