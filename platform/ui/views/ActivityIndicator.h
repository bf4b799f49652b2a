#pragma once
// ActivityIndicator is the spinner shown while something runs: started and
// stopped by the screen, hidden while stopped unless told otherwise.
// Main thread only.

#include <optional>

#include "platform/ui/views/View.h"

namespace platform {

// The platform's numbers.
enum class ActivityIndicatorStyle { WhiteLarge = 0, White = 1, Gray = 2 };

class ActivityIndicator : public View {
 public:
  explicit ActivityIndicator(ActivityIndicatorStyle style = ActivityIndicatorStyle::White);

  ActivityIndicatorStyle style() const { return style_; }
  void setStyle(ActivityIndicatorStyle style);
  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return animating_; }
  bool hidesWhenStopped() const { return hidesWhenStopped_; }
  void setHidesWhenStopped(bool hides);
  // White for the white styles, grey otherwise, unless set.
  Color color() const;
  void setColor(std::optional<Color> color) { color_ = std::move(color); }

  // 37 points square for the large style, 20 otherwise.
  Size sizeThatFits(Size size) const override;
  void draw(GraphicsContext& context, const Rect& rect) override;
  std::string printedText() const override;

 private:
  ActivityIndicatorStyle style_;
  bool animating_ = false;
  bool hidesWhenStopped_ = true;
  std::optional<Color> color_;
};

}  // namespace platform
