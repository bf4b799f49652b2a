#pragma once
// PGRoundProgressView is the progress HUD's determinate indicator: a pie
// that fills clockwise from the top, or (annular) a ring that does. Setting
// the progress, the kind or either colour redraws it. 37 points square
// unless given another frame; clear and not opaque.
//
// Easy to get wrong: it is a view, so it belongs to the main thread; the HUD
// passes progress changes made elsewhere to the main thread before they
// reach it.

#include "platform/ui/drawing/Color.h"
#include "platform/ui/views/View.h"

namespace fv {

class PGRoundProgressView : public platform::View {
 public:
  static constexpr double kDefaultSide = 37;

  explicit PGRoundProgressView(platform::Rect frame = {0, 0, kDefaultSide, kDefaultSide});

  // 0 to 1 (outside values are clamped, NaN counts as 0).
  double progress() const { return progress_; }
  void setProgress(double progress);
  bool isAnnular() const { return annular_; }
  void setAnnular(bool annular);
  // White; the filled part.
  const platform::Color& progressTintColor() const { return progressTint_; }
  void setProgressTintColor(const platform::Color& color);
  // White at alpha 0.1; the part still to come.
  const platform::Color& backgroundTintColor() const { return backgroundTint_; }
  void setBackgroundTintColor(const platform::Color& color);

  void draw(platform::GraphicsContext& context, const platform::Rect& rect) override;
  std::string printedText() const override;

 private:
  double progress_ = 0;
  bool annular_ = false;
  platform::Color progressTint_ = platform::Color::grey(1, 1);
  platform::Color backgroundTint_ = platform::Color::grey(1, 0.1);
};

}  // namespace fv
