#pragma once
// ProgressView is a bar that fills from the left as a task advances, from
// 0 to 1. Main thread only.

#include <optional>

#include "platform/ui/views/View.h"

namespace platform {

// The platform's numbers.
enum class ProgressViewStyle { Default = 0, Bar = 1 };

class ProgressView : public View {
 public:
  explicit ProgressView(ProgressViewStyle style = ProgressViewStyle::Default, Rect frame = {});

  double progress() const { return progress_; }
  // Clamped to 0...1 (NaN counts as 0).
  void setProgress(double progress, bool animated = false);
  ProgressViewStyle style() const { return style_; }
  void setProgressTintColor(std::optional<Color> color) { progressTint_ = std::move(color); }
  void setTrackTintColor(std::optional<Color> color) { trackTint_ = std::move(color); }

  // The platform's bar: its width, 2 points high.
  Size sizeThatFits(Size size) const override;
  void draw(GraphicsContext& context, const Rect& rect) override;
  std::string printedText() const override;

 private:
  ProgressViewStyle style_;
  double progress_ = 0;
  std::optional<Color> progressTint_;
  std::optional<Color> trackTint_;
};

}  // namespace platform
