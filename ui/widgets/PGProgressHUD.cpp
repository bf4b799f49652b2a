/*
 * Provides a progress overlay that covers its parent view, draws a rounded, optionally dimmed box,
 * and stacks an indicator, a title label and a details label in it. Showing passes from show
 * through an optional grace timer to showUsingAnimation. Hiding passes from hide through an
 * optional minimum-show timer to hideUsingAnimation and then done, which informs the delegate,
 * runs the completion block once and may remove the HUD from its parent. Background work started
 * by startThreadTask or showAnimated finishes with cleanUp on the main thread, and cleanUp hides
 * the HUD. Property changes go through changed to apply on the main thread. Orientation
 * notifications are handled on the main loop's next turn, and a quarter-turn transform is applied
 * when the parent is a window.
 */
#include "ui/widgets/PGProgressHUD.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/runtime/Dispatch.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/Window.h"
#include "ui/widgets/PGRoundProgressView.h"

namespace fv {

using platform::AffineTransform;
using platform::Color;
using platform::Duration;
using platform::Font;
using platform::Label;
using platform::OptionalText;
using platform::Point;
using platform::Rect;
using platform::RunLoop;
using platform::Size;
using platform::View;

namespace {

// Corner radius of the box drawn in draw.
constexpr double kCornerRadius = 10;
// ZoomIn shows starting from kZoomSmall and hides growing to kZoomLarge; Zoom does the reverse.
constexpr double kZoomLarge = 1.5;
constexpr double kZoomSmall = 0.5;

// All labels share this look. Their real frames are set in layoutSubviews.
std::shared_ptr<Label> makeLabel(const Rect& bounds) {
  auto label = std::make_shared<Label>(bounds);
  label->setAdjustsFontSizeToFitWidth(false);
  label->setTextAlignment(platform::TextAlignment::Center);
  label->setOpaque(false);
  label->setBackgroundColor(Color::clear());
  label->setTextColor(Color::white());
  return label;
}

// Halves round away from zero, as the layout's whole positions do.
double whole(double value) { return std::round(value); }

}  // namespace

// --- Creation

PGProgressHUD::PGProgressHUD(Private, Rect frame) : View(frame) {
  // Flexible margins keep the HUD centred while its parent resizes. coverParent also recentres it.
  setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin | platform::kAutoresizingFlexibleRightMargin |
                      platform::kAutoresizingFlexibleTopMargin | platform::kAutoresizingFlexibleBottomMargin);
  setOpaque(false);
  setBackgroundColor(Color::clear());
  // The HUD stays invisible until showUsingAnimation raises its alpha.
  setAlpha(0);
  label_ = makeLabel(bounds());
  label_->setFont(props_.labelFont);
  addSubview(label_);
  detailsLabel_ = makeLabel(bounds());
  detailsLabel_->setNumberOfLines(0);
  detailsLabel_->setFont(props_.detailsLabelFont);
  addSubview(detailsLabel_);
  // Builds the indicator for the initial mode.
  updateIndicators();
}

std::shared_ptr<PGProgressHUD> PGProgressHUD::initWithFrame(Rect frame) {
  // Construction goes through this factory so the HUD is always owned by a shared_ptr, which
  // self() and the weak captures depend on.
  auto hud = std::make_shared<PGProgressHUD>(Private(), frame);
  // The device turns before the interface follows (windows, status bar):
  // look at the result on the main loop's next turn.
  hud->orientationObserver_ = platform::NotificationCenter::defaultCenter().observe(
      platform::kDeviceOrientationDidChangeNotification,
      [weak = std::weak_ptr<PGProgressHUD>(hud)](const platform::Notification&) {
        RunLoop::main()->post([weak] {
          if (auto strong = weak.lock()) strong->deviceOrientationDidChange();
        });
      });
  return hud;
}

// Only the view's bounds are used. The HUD is not added to the view.
std::shared_ptr<PGProgressHUD> PGProgressHUD::initWithView(const View& view) { return initWithFrame(view.bounds()); }

std::shared_ptr<PGProgressHUD> PGProgressHUD::initWithWindow(const platform::Window& window) {
  return initWithView(window);
}

PGProgressHUD::~PGProgressHUD() {
  // Pending grace and minimum-show timers are invalidated with the observer.
  orientationObserver_.cancel();
  if (graceTimer_) graceTimer_->invalidate();
  if (minShowTimer_) minShowTimer_->invalidate();
}

std::shared_ptr<PGProgressHUD> PGProgressHUD::self() {
  // shared_from_this throws std::bad_weak_ptr if no shared_ptr owns the object, so this works only
  // on HUDs made through the factories.
  return std::static_pointer_cast<PGProgressHUD>(shared_from_this());
}

// --- Class methods

std::shared_ptr<PGProgressHUD> PGProgressHUD::showHUDAddedTo(View& view, bool animated) {
  // Sized to the view's bounds, added as the topmost subview, then shown.
  auto hud = initWithView(view);
  view.addSubview(hud);
  hud->show(animated);
  return hud;
}

bool PGProgressHUD::hideHUDForView(View& view, bool animated) {
  // Searches from the last subview, so it finds the most recently added HUD.
  auto hud = HUDForView(view);
  if (!hud) return false;
  // The flag must be set before hiding, because done() reads it when the hide finishes.
  hud->setRemoveFromSuperViewOnHide(true);
  hud->hide(animated);
  return true;
}

std::size_t PGProgressHUD::hideAllHUDsForView(View& view, bool animated) {
  // Works on a copy of the list. A non-animated hide removes a HUD inside done(), which changes
  // the parent's subviews during the loop.
  const auto huds = allHUDsForView(view);
  for (const auto& hud : huds) {
    hud->setRemoveFromSuperViewOnHide(true);
    hud->hide(animated);
  }
  return huds.size();
}

std::shared_ptr<PGProgressHUD> PGProgressHUD::HUDForView(const View& view) {
  const auto& subviews = view.subviews();
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it)
    if (auto hud = std::dynamic_pointer_cast<PGProgressHUD>(*it)) return hud;
  return nullptr;
}

std::vector<std::shared_ptr<PGProgressHUD>> PGProgressHUD::allHUDsForView(const View& view) {
  std::vector<std::shared_ptr<PGProgressHUD>> huds;
  for (const auto& subview : view.subviews())
    if (auto hud = std::dynamic_pointer_cast<PGProgressHUD>(subview)) huds.push_back(std::move(hud));
  return huds;
}

// --- Showing and hiding

void PGProgressHUD::show(bool animated) {
  platform::checkMainThread("PGProgressHUD::show");
  // Stored because the grace timer path reads it later.
  useAnimation_ = animated;
  const Duration grace = graceTime();
  // With a positive grace time, the HUD stays hidden, and calling again replaces the pending
  // timer.
  if (grace > Duration(0)) {
    if (graceTimer_) graceTimer_->invalidate();
    graceTimer_ = RunLoop::main()->schedule(
        grace, platform::bindWeak(self(), [](PGProgressHUD& hud) { hud.handleGraceTimer(); }));
    return;
  }
  setNeedsDisplay();
  showUsingAnimation(useAnimation_);
}

void PGProgressHUD::handleGraceTimer() {
  // Only a task that still runs is worth showing.
  if (!taskInProgress()) return;
  setNeedsDisplay();
  showUsingAnimation(useAnimation_);
}

void PGProgressHUD::showUsingAnimation(bool animated) {
  const auto type = animationType();
  // The zoom start scale is combined with the rotation so that a quarter-turned HUD keeps its
  // orientation.
  if (animated && type == PGProgressHUDAnimation::ZoomIn) {
    setTransform(rotationTransform_.concat(AffineTransform::scale(kZoomSmall, kZoomSmall)));
  } else if (animated && type == PGProgressHUDAnimation::Zoom) {
    setTransform(rotationTransform_.concat(AffineTransform::scale(kZoomLarge, kZoomLarge)));
  }
  // hide measures the minimum show time from this point. hideUsingAnimation animates only while it
  // is set.
  showStarted_ = platform::Clock::current()->monotonicNow();
  if (animated) {
    auto hud = self();
    View::animate(Duration(kAnimationSeconds), [&] {
      hud->setAlpha(1);
      // Fade never changed the transform, so it has nothing to restore.
      if (type != PGProgressHUDAnimation::Fade) hud->setTransform(rotationTransform_);
    });
  } else {
    setAlpha(1);
  }
}

void PGProgressHUD::hide(bool animated) {
  platform::checkMainThread("PGProgressHUD::hide");
  useAnimation_ = animated;
  const Duration minimum = minShowTime();
  // A HUD that was never shown, for example one still in its grace time, gets no minimum-show
  // delay. Example: with a minimum of 1 s and 0.3 s already shown, the timer fires after 0.7 s.
  if (minimum > Duration(0) && showStarted_) {
    const Duration shown = platform::Clock::current()->monotonicNow() - *showStarted_;
    if (shown < minimum) {
      if (minShowTimer_) minShowTimer_->invalidate();
      minShowTimer_ = RunLoop::main()->schedule(minimum - shown, platform::bindWeak(self(), [](PGProgressHUD& hud) {
                                                  // Reads useAnimation_ when the timer fires, so a
                                                  // later hide's animation choice wins.
                                                  hud.hideUsingAnimation(hud.useAnimation_);
                                                }));
      return;
    }
  }
  setNeedsDisplay();
  hideUsingAnimation(useAnimation_);
}

void PGProgressHUD::hide(bool animated, Duration delay) {
  platform::checkMainThread("PGProgressHUD::hide");
  // The delay timer is not stored. When it fires, hide applies the minimum-show rule at that
  // moment.
  RunLoop::main()->schedule(delay, platform::bindWeak(self(), [animated](PGProgressHUD& hud) { hud.hide(animated); }));
}

void PGProgressHUD::hideUsingAnimation(bool animated) {
  // A HUD that never reached showUsingAnimation skips the animation and finishes at once.
  if (animated && showStarted_) {
    const auto type = animationType();
    auto hud = self();
    View::animate(
        Duration(kAnimationSeconds),
        [&] {
          if (type == PGProgressHUDAnimation::ZoomIn) {
            hud->setTransform(rotationTransform_.concat(AffineTransform::scale(kZoomLarge, kZoomLarge)));
          } else if (type == PGProgressHUDAnimation::Zoom) {
            hud->setTransform(rotationTransform_.concat(AffineTransform::scale(kZoomSmall, kZoomSmall)));
          }
          // Not quite 0 while it goes, as the platform's HUDs do.
          hud->setAlpha(0.02);
        },
        platform::bindWeak(hud, [](PGProgressHUD& h, bool) { h.done(); }));
  } else {
    setAlpha(0);
    done();
  }
  // Cleared so that a second hide without a new show does not animate and does not wait out a
  // minimum show time.
  showStarted_.reset();
}

void PGProgressHUD::done() {
  auto keep = self();  // leaving the parent may drop the last other reference
  isFinished_ = true;
  setAlpha(0);
  if (auto d = delegate()) d->hudWasHidden(*this);
  std::function<void()> completion;
  bool remove = false;
  {
    std::lock_guard lock(mutex_);
    // Exchanging with nullptr means the completion runs at most once. It is copied while the mutex
    // is held and called after the lock is released.
    completion = std::exchange(props_.completionBlock, nullptr);
    remove = props_.removeFromSuperViewOnHide;
  }
  if (completion) completion();
  // Removal comes last, after the delegate and the completion block have run.
  if (remove) removeFromSuperview();
}

// --- Tasks

void PGProgressHUD::startThreadTask(std::function<void(const platform::Value&)> method, std::shared_ptr<void> target,
                                    platform::Value object, bool animated) {
  platform::checkMainThread("PGProgressHUD::showWhileExecuting");
  // The members keep copies for the duration of the task, and the thread gets its own moved
  // copies. cleanUp clears the members.
  methodForExecution_ = method;
  targetForExecution_ = target;
  objectForExecution_ = object;
  setTaskInProgress(true);
  std::weak_ptr<PGProgressHUD> weak = self();
  std::thread([method = std::move(method), target = std::move(target), object = std::move(object), weak]() mutable {
    platform::Thread::setCurrentName("PGProgressHUD");
    method(object);
    // The target may be a screen: the last references go on the main thread.
    platform::performOnMainThread(
        [weak, target = std::move(target), object = std::move(object)] {
          if (auto hud = weak.lock()) hud->cleanUp();
        },
        platform::Wait::No);
  }).detach();
  // cleanUp is posted to the main thread, which is busy here, so it cannot run before show
  // returns, even for a task that finishes instantly.
  show(animated);
}

void PGProgressHUD::showAnimated(bool animated, std::function<void()> block, std::function<void()> completion) {
  // Runs the block on the global queue at default priority.
  showAnimated(animated, std::move(block), platform::DispatchQueue::global(platform::Priority::Default),
               std::move(completion));
}

void PGProgressHUD::showAnimated(bool animated, std::function<void()> block,
                                 std::shared_ptr<platform::DispatchQueue> queue, std::function<void()> completion) {
  platform::checkMainThread("PGProgressHUD::showAnimated");
  setTaskInProgress(true);
  // Stored in the properties so that done() runs it after the hide.
  setCompletionBlock(std::move(completion));
  std::weak_ptr<PGProgressHUD> weak = self();
  queue->async([block = std::move(block), weak] {
    // A null block is allowed. The HUD still cleans up and hides.
    if (block) block();
    platform::DispatchQueue::main()->async([weak] {
      if (auto hud = weak.lock()) hud->cleanUp();
    });
  });
  show(animated);
}

void PGProgressHUD::cleanUp() {
  platform::checkMainThread("PGProgressHUD::cleanUp");
  setTaskInProgress(false);
  indicator_ = nullptr;
  methodForExecution_ = nullptr;
  targetForExecution_.reset();
  objectForExecution_ = platform::Value();
  // Hides with whatever animation choice was last passed to show or hide.
  hide(useAnimation_);
}

// --- Properties

std::shared_ptr<const Label> PGProgressHUD::label() const { return label_; }
std::shared_ptr<const Label> PGProgressHUD::detailsLabel() const { return detailsLabel_; }

// --- Observed properties reach the views on the main thread

void PGProgressHUD::changed(Observed property) {
  // On the main thread the change applies at once. From any other thread it is posted, and it is
  // dropped if the HUD is gone by then.
  if (RunLoop::isMainThread()) {
    apply(property);
    return;
  }
  // Locked on the main thread only, so that the HUD also goes away there.
  RunLoop::main()->post([weak = weak_from_this(), property] {
    if (auto view = weak.lock()) std::static_pointer_cast<PGProgressHUD>(view)->apply(property);
  });
}

void PGProgressHUD::apply(Observed property) {
  switch (property) {
    // A change of mode or custom view rebuilds the indicator before the relayout below.
    case Observed::Mode:
    case Observed::CustomView:
      updateIndicators();
      break;
    case Observed::LabelText:
      label_->setText(labelText().value_or(""));
      break;
    case Observed::LabelFont:
      label_->setFont(labelFont());
      break;
    case Observed::DetailsLabelText:
      detailsLabel_->setText(detailsLabelText().value_or(""));
      break;
    case Observed::DetailsLabelFont:
      detailsLabel_->setFont(detailsLabelFont());
      break;
    case Observed::Progress:
      // Only the indicator moves; the box keeps its layout.
      if (auto round = std::dynamic_pointer_cast<PGRoundProgressView>(indicator_)) round->setProgress(progress());
      // Returning early skips the relayout and redraw at the end.
      return;
  }
  // Every other change can alter text sizes or the indicator, so the layout and the box are
  // redone.
  setNeedsLayout();
  setNeedsDisplay();
}

void PGProgressHUD::updateIndicators() {
  const auto current = mode();
  // The indicator is replaced only when its kind must change, so a running spinner is not
  // restarted.
  const bool isActivity = std::dynamic_pointer_cast<platform::ActivityIndicator>(indicator_) != nullptr;
  auto round = std::dynamic_pointer_cast<PGRoundProgressView>(indicator_);
  const auto replace = [this](std::shared_ptr<View> next) {
    if (indicator_) indicator_->removeFromSuperview();
    indicator_ = std::move(next);
    if (indicator_) addSubview(indicator_);
  };
  switch (current) {
    case PGProgressHUDMode::Indeterminate:
      if (!isActivity) {
        auto spinner = std::make_shared<platform::ActivityIndicator>(platform::ActivityIndicatorStyle::WhiteLarge);
        spinner->startAnimating();
        replace(std::move(spinner));
      }
      break;
    case PGProgressHUDMode::Determinate:
    case PGProgressHUDMode::AnnularDeterminate:
      // The same round view serves both Determinate and AnnularDeterminate.
      if (!round) {
        round = std::make_shared<PGRoundProgressView>();
        round->setProgress(progress());
        replace(round);
      }
      // A pie again after a ring: the kind follows the mode both ways.
      round->setAnnular(current == PGProgressHUDMode::AnnularDeterminate);
      break;
    case PGProgressHUDMode::CustomView: {
      auto custom = customView();
      // Compared by pointer, so setting the same view again does nothing.
      if (custom != indicator_) replace(std::move(custom));
      break;
    }
    case PGProgressHUDMode::Text:
      replace(nullptr);
      break;
  }
}

// --- Layout and drawing

void PGProgressHUD::coverParent() {
  auto parent = superview();
  if (!parent) return;
  const Rect area = parent->bounds();
  Size size = area.size;
  // Example: a quarter-turned HUD in a 320 x 480 parent takes bounds of 480 x 320 centred on the
  // parent. Once rotated, it covers the parent exactly.
  if (quarterTurned_) std::swap(size.width, size.height);
  setBounds(Rect{Point{}, size});
  setCenter(Point{area.midX(), area.midY()});
}

void PGProgressHUD::layoutSubviews() {
  coverParent();
  const Rect all = bounds();
  const Properties p = snapshot();
  const double margin = p.margin;

  // Example: with bounds 320 wide and a margin of 20, content may be at most 240 wide.
  const double maxWidth = all.width() - 4 * margin;
  Size total;

  // The indicator keeps its own size, with its width capped at maxWidth.
  Rect indicatorFrame = indicator_ ? indicator_->bounds() : Rect{};
  indicatorFrame.size.width = std::min(indicatorFrame.width(), maxWidth);
  total.width = std::max(total.width, indicatorFrame.width());
  total.height += indicatorFrame.height();

  Size labelSize = platform::textSize(p.labelText.value_or(""), p.labelFont);
  labelSize.width = std::min(labelSize.width, maxWidth);
  total.width = std::max(total.width, labelSize.width);
  total.height += labelSize.height;
  // Padding separates the indicator and the label only when both have height.
  const bool labelAfterIndicator = labelSize.height > 0 && indicatorFrame.height() > 0;
  if (labelAfterIndicator) total.height += kPadding;

  // The details label is measured only when some height is left and the width is positive.
  // Otherwise it gets zero size.
  const double remainingHeight = all.height() - total.height - kPadding - 4 * margin;
  Size detailsSize;
  if (remainingHeight > 0 && maxWidth > 0)
    detailsSize = platform::textSize(p.detailsLabelText.value_or(""), p.detailsLabelFont,
                                     Size{maxWidth, remainingHeight}, detailsLabel_->lineBreakMode());
  total.width = std::max(total.width, detailsSize.width);
  total.height += detailsSize.height;
  const bool detailsAfterOthers = detailsSize.height > 0 && (indicatorFrame.height() > 0 || labelSize.height > 0);
  if (detailsAfterOthers) total.height += kPadding;

  total.width += 2 * margin;
  total.height += 2 * margin;

  // The content's top edge: the box is centred vertically, then moved down by the margin and by
  // yOffset. Example: a height of 480, a total of 160 and a margin of 20 give y = 160 + 20 = 180.
  double y = whole((all.height() - total.height) / 2) + margin + p.yOffset;
  if (indicator_) {
    indicatorFrame.origin = Point{whole((all.width() - indicatorFrame.width()) / 2) + p.xOffset, y};
    indicator_->setFrame(indicatorFrame);
  }
  y += indicatorFrame.height();
  if (labelAfterIndicator) y += kPadding;
  label_->setFrame(Rect{Point{whole((all.width() - labelSize.width) / 2) + p.xOffset, y}, labelSize});
  y += labelSize.height;
  if (detailsAfterOthers) y += kPadding;
  detailsLabel_->setFrame(Rect{Point{whole((all.width() - detailsSize.width) / 2) + p.xOffset, y}, detailsSize});

  // Squaring uses the larger side, applied to each dimension only where it still fits inside the
  // bounds minus two margins.
  if (p.square) {
    const double side = std::max(total.width, total.height);
    if (side <= all.width() - 2 * margin) total.width = side;
    if (side <= all.height() - 2 * margin) total.height = side;
  }
  total.width = std::max(total.width, p.minSize.width);
  total.height = std::max(total.height, p.minSize.height);
  // The box size is stored in the properties, and draw reads it through snapshot().
  write(props_.size, total);
}

void PGProgressHUD::draw(platform::GraphicsContext& context, const Rect&) {
  const Rect all = bounds();
  const Properties p = snapshot();
  // The gradient runs from clear at the centre to black at 0.75 alpha at radius min(width,
  // height). It keeps drawing past that radius, so the corners are dark too.
  if (p.dimBackground) {
    const Point center{all.width() / 2, all.height() / 2};
    const double radius = std::min(all.width(), all.height());
    const platform::Gradient gradient{{{0, Color::grey(0, 0)}, {1, Color::grey(0, 0.75)}}};
    context.drawRadialGradient(gradient, center, 0, center, radius, platform::kGradientDrawsAfterEnd);
  }
  // Uses the same centring and offsets as layoutSubviews, so the box surrounds the laid-out
  // content.
  const Rect boxRect{whole((all.width() - p.size.width) / 2) + p.xOffset,
                     whole((all.height() - p.size.height) / 2) + p.yOffset, p.size.width, p.size.height};
  // Without a set colour, the box is black at the configured opacity.
  context.setFillColor(p.color.value_or(Color::grey(0, p.opacity)));
  context.beginPath();
  context.addRoundedRect(boxRect, kCornerRadius);
  context.fillPath();
}

std::string PGProgressHUD::printedText() const {
  // Indexed by the mode's underlying value, so the order must follow PGProgressHUDMode.
  static constexpr const char* kModes[] = {"spinner", "pie", "ring", "custom view", "text"};
  return std::string("progress HUD (") + kModes[static_cast<int>(mode())] + ")";
}

// --- Orientation

void PGProgressHUD::didMoveToSuperview() {
  // Only a HUD in a window takes an orientation transform.
  if (std::dynamic_pointer_cast<platform::Window>(superview())) setTransformForCurrentOrientation(false);
}

void PGProgressHUD::deviceOrientationDidChange() {
  auto parent = superview();
  if (!parent) return;
  // Other parents are expected to turn with the interface themselves, so the HUD only re-covers
  // them.
  if (std::dynamic_pointer_cast<platform::Window>(parent)) {
    setTransformForCurrentOrientation(true);
  } else {
    coverParent();
    setNeedsLayout();
    setNeedsDisplay();
  }
}

void PGProgressHUD::setTransformForCurrentOrientation(bool animated) {
  auto parent = superview();
  if (!parent) return;
  // The interface's orientation is the status bar's. Windows here turn
  // with it themselves, taking landscape bounds, and are drawn upright in
  // every orientation; so only a window that still has its upright shape
  // while the interface is landscape leaves the quarter turn to the HUD.
  const auto orientation = platform::Application::sharedApplication().statusBarOrientation();
  const Rect area = parent->bounds();
  double angle = 0;
  // Example: in LandscapeLeft, a window with bounds 320 x 480 gives -π/2. A window already at 480
  // x 320 gives 0.
  if (platform::isLandscape(orientation) && area.height() >= area.width())
    angle = orientation == platform::InterfaceOrientation::LandscapeLeft ? -M_PI / 2 : M_PI / 2;
  // coverParent reads this flag to swap the width and height.
  quarterTurned_ = angle != 0;
  coverParent();
  setNeedsLayout();
  setNeedsDisplay();
  // Also the base for the zoom transforms in showUsingAnimation and hideUsingAnimation.
  rotationTransform_ = AffineTransform::rotation(angle);
  if (animated) {
    auto hud = self();
    View::animate(Duration(kAnimationSeconds), [&] { hud->setTransform(rotationTransform_); });
  } else {
    setTransform(rotationTransform_);
  }
}

}  // namespace fv
