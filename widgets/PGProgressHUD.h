#pragma once
// PGProgressHUD covers its parent view and shows, in the middle, a
// translucent rounded box with an indicator (spinner, pie, ring, a custom
// view or none), a label and a details label. It fades or zooms in and out,
// can wait a grace time before showing and keep itself up for a minimum
// time, and can be bound to a task that runs elsewhere (a thread of its own
// or a dispatch queue), hiding itself when the task ends.
//
// Threads: the HUD is a view, so showing, hiding, layout and drawing belong
// to the main thread (checked in debug builds). Its properties may be set
// from any thread; a change of mode, custom view, texts, fonts or progress
// is applied to the views on the main thread (at once there, else on the
// main loop's next turn). A progress change only moves the indicator: it
// causes no new layout.
//
// Easy to get wrong: timers, delayed hides and task clean-ups hold the HUD
// weakly, so a HUD that nobody keeps goes away and they do nothing. Whoever
// shows a HUD keeps it (its parent view does while it is a subview). The
// completion block runs once, when the HUD has hidden.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "platform/core/OptionalText.h"
#include "platform/core/Value.h"
#include "platform/runtime/Subscription.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/views/View.h"

namespace platform {
class DispatchQueue;
class Label;
class Timer;
class Window;
}  // namespace platform

namespace fv {

class PGProgressHUD;

class PGProgressHUDDelegate {
 public:
  virtual ~PGProgressHUDDelegate() = default;
  // The HUD has hidden (main thread).
  virtual void hudWasHidden(PGProgressHUD&) {}
};

// The indicator shown above the texts.
enum class PGProgressHUDMode {
  Indeterminate = 0,       // a large white spinner
  Determinate = 1,         // a pie (PGRoundProgressView)
  AnnularDeterminate = 2,  // a ring (PGRoundProgressView, annular)
  CustomView = 3,          // customView
  Text = 4,                // none: the texts alone
};

enum class PGProgressHUDAnimation {
  Fade = 0,
  Zoom = 1,    // shows shrinking from 1.5, hides shrinking to 0.5
  ZoomIn = 2,  // shows growing from 0.5, hides growing to 1.5
};

class PGProgressHUD : public platform::View {
  struct Private {
    explicit Private() = default;
  };
  // The properties whose changes reach the views.
  enum class Observed { Mode, CustomView, LabelText, LabelFont, DetailsLabelText, DetailsLabelFont, Progress };

 public:
  // Space between the indicator and the texts.
  static constexpr double kPadding = 4;
  // Duration of the show and hide animations.
  static constexpr double kAnimationSeconds = 0.3;

  // Hidden (alpha 0) until shown. initWithView and initWithWindow take the
  // view's bounds as the frame.
  static std::shared_ptr<PGProgressHUD> initWithFrame(platform::Rect frame);
  static std::shared_ptr<PGProgressHUD> initWithView(const platform::View& view);
  static std::shared_ptr<PGProgressHUD> initWithWindow(const platform::Window& window);

  // A new HUD over the view, added to it and shown.
  static std::shared_ptr<PGProgressHUD> showHUDAddedTo(platform::View& view, bool animated);
  // Hides the view's top HUD, which then leaves the view; false when the
  // view has none.
  static bool hideHUDForView(platform::View& view, bool animated);
  // The same for every HUD of the view; answers how many.
  static std::size_t hideAllHUDsForView(platform::View& view, bool animated);
  // The last of the view's subviews that is a HUD, or null.
  static std::shared_ptr<PGProgressHUD> HUDForView(const platform::View& view);
  // The view's HUDs in subview order.
  static std::vector<std::shared_ptr<PGProgressHUD>> allHUDsForView(const platform::View& view);

  PGProgressHUD(Private, platform::Rect frame);
  ~PGProgressHUD() override;

  // --- Showing and hiding (main thread).

  // Shows now, or after graceTime (only when a task is still running then).
  void show(bool animated);
  // Hides now, or once minShowTime has passed since the HUD was shown.
  void hide(bool animated);
  // Hides after `delay` on the platform clock.
  void hide(bool animated, platform::Duration delay);

  // Runs target->*method(object) on a thread of its own, keeping the target
  // and the object until the task has ended, and shows the HUD; the HUD
  // hides when the method returns.
  template <class T>
  void showWhileExecuting(void (T::*method)(const platform::Value&), std::shared_ptr<T> target, platform::Value object,
                          bool animated) {
    T* raw = target.get();
    startThreadTask([raw, method](const platform::Value& argument) { (raw->*method)(argument); }, std::move(target),
                    std::move(object), animated);
  }
  // Runs the block on the queue (the default-priority global queue unless
  // given) and shows the HUD; the HUD hides when the block returns and then
  // runs the completion block.
  void showAnimated(bool animated, std::function<void()> block, std::function<void()> completion = {});
  void showAnimated(bool animated, std::function<void()> block, std::shared_ptr<platform::DispatchQueue> queue,
                    std::function<void()> completion = {});
  // The end of a bound task: clears taskInProgress and the indicator,
  // releases the task's target and object, hides as last animated.
  void cleanUp();

  // --- Properties (any thread).

  PGProgressHUDMode mode() const { return read(props_.mode); }
  void setMode(PGProgressHUDMode mode) { writeObserved(props_.mode, mode, Observed::Mode); }
  PGProgressHUDAnimation animationType() const { return read(props_.animationType); }
  void setAnimationType(PGProgressHUDAnimation type) { write(props_.animationType, type); }
  platform::OptionalText labelText() const { return read(props_.labelText); }
  void setLabelText(platform::OptionalText text) {
    writeObserved(props_.labelText, std::move(text), Observed::LabelText);
  }
  platform::OptionalText detailsLabelText() const { return read(props_.detailsLabelText); }
  void setDetailsLabelText(platform::OptionalText text) {
    writeObserved(props_.detailsLabelText, std::move(text), Observed::DetailsLabelText);
  }
  // Bold system font of 16 and 12.
  platform::Font labelFont() const { return read(props_.labelFont); }
  void setLabelFont(const platform::Font& font) { writeObserved(props_.labelFont, font, Observed::LabelFont); }
  platform::Font detailsLabelFont() const { return read(props_.detailsLabelFont); }
  void setDetailsLabelFont(const platform::Font& font) {
    writeObserved(props_.detailsLabelFont, font, Observed::DetailsLabelFont);
  }
  // Alpha of the black box when no colour is set; 0.8.
  double opacity() const { return read(props_.opacity); }
  void setOpacity(double opacity) { write(props_.opacity, opacity); }
  // Replaces black at `opacity` as the box colour.
  std::optional<platform::Color> color() const { return read(props_.color); }
  void setColor(std::optional<platform::Color> color) { write(props_.color, std::move(color)); }
  // Shift of the box and its contents from the centre.
  double xOffset() const { return read(props_.xOffset); }
  void setXOffset(double offset) { write(props_.xOffset, offset); }
  double yOffset() const { return read(props_.yOffset); }
  void setYOffset(double offset) { write(props_.yOffset, offset); }
  // Between the box's edge and its contents; 20.
  double margin() const { return read(props_.margin); }
  void setMargin(double margin) { write(props_.margin, margin); }
  // Draws a radial dimming gradient behind the box.
  bool dimBackground() const { return read(props_.dimBackground); }
  void setDimBackground(bool dim) { write(props_.dimBackground, dim); }
  platform::Duration graceTime() const { return read(props_.graceTime); }
  void setGraceTime(platform::Duration time) { write(props_.graceTime, time); }
  platform::Duration minShowTime() const { return read(props_.minShowTime); }
  void setMinShowTime(platform::Duration time) { write(props_.minShowTime, time); }
  bool taskInProgress() const { return read(props_.taskInProgress); }
  void setTaskInProgress(bool inProgress) { write(props_.taskInProgress, inProgress); }
  bool removeFromSuperViewOnHide() const { return read(props_.removeFromSuperViewOnHide); }
  void setRemoveFromSuperViewOnHide(bool remove) { write(props_.removeFromSuperViewOnHide, remove); }
  platform::Size minSize() const { return read(props_.minSize); }
  void setMinSize(platform::Size size) { write(props_.minSize, size); }
  // Makes the box square where that fits.
  bool isSquare() const { return read(props_.square); }
  void setSquare(bool square) { write(props_.square, square); }
  // 0 to 1, handed to a progress indicator.
  double progress() const { return read(props_.progress); }
  void setProgress(double progress) { writeObserved(props_.progress, progress, Observed::Progress); }
  // The indicator of CustomView mode.
  std::shared_ptr<platform::View> customView() const { return read(props_.customView); }
  void setCustomView(std::shared_ptr<platform::View> view) {
    writeObserved(props_.customView, std::move(view), Observed::CustomView);
  }
  std::shared_ptr<PGProgressHUDDelegate> delegate() const { return read(props_.delegate).lock(); }
  void setDelegate(std::weak_ptr<PGProgressHUDDelegate> delegate) { write(props_.delegate, std::move(delegate)); }
  void setCompletionBlock(std::function<void()> block) { write(props_.completionBlock, std::move(block)); }
  bool hasCompletionBlock() const { return static_cast<bool>(read(props_.completionBlock)); }
  // The box size the last layout computed.
  platform::Size size() const { return read(props_.size); }

  // --- State (main thread).

  std::shared_ptr<platform::View> indicator() const { return indicator_; }
  std::shared_ptr<const platform::Label> label() const;
  std::shared_ptr<const platform::Label> detailsLabel() const;
  // Set by the last hide once it has finished.
  bool isFinished() const { return isFinished_; }
  // When the HUD was last shown; none while hidden.
  std::optional<platform::MonoTime> showStarted() const { return showStarted_; }
  const std::shared_ptr<platform::Timer>& graceTimer() const { return graceTimer_; }
  const std::shared_ptr<platform::Timer>& minShowTimer() const { return minShowTimer_; }
  const platform::AffineTransform& rotationTransform() const { return rotationTransform_; }

  void layoutSubviews() override;
  void draw(platform::GraphicsContext& context, const platform::Rect& rect) override;
  void didMoveToSuperview() override;
  std::string printedText() const override;

 private:
  template <class T>
  T read(const T& field) const {
    platform::MutexLock lock(mutex_);
    return field;
  }
  template <class T, class V>
  void write(T& field, V&& value) {
    platform::MutexLock lock(mutex_);
    field = std::forward<V>(value);
  }
  template <class T, class V>
  void writeObserved(T& field, V&& value, Observed property) {
    write(field, std::forward<V>(value));
    changed(property);
  }
  void startThreadTask(std::function<void(const platform::Value&)> method, std::shared_ptr<void> target,
                       platform::Value object, bool animated);
  void changed(Observed property);
  void apply(Observed property);
  void updateIndicators();
  void showUsingAnimation(bool animated);
  void hideUsingAnimation(bool animated);
  void handleGraceTimer();
  void done();
  void deviceOrientationDidChange();
  void setTransformForCurrentOrientation(bool animated);
  void coverParent();
  std::shared_ptr<PGProgressHUD> self();

  // --- Properties: any thread, guarded by mutex_.
  struct Properties {
    PGProgressHUDMode mode = PGProgressHUDMode::Indeterminate;
    PGProgressHUDAnimation animationType = PGProgressHUDAnimation::Fade;
    platform::OptionalText labelText;
    platform::OptionalText detailsLabelText;
    platform::Font labelFont = platform::Font::boldSystemFont(16);
    platform::Font detailsLabelFont = platform::Font::boldSystemFont(12);
    double opacity = 0.8;
    std::optional<platform::Color> color;
    double xOffset = 0;
    double yOffset = 0;
    double margin = 20;
    bool dimBackground = false;
    platform::Duration graceTime{0};
    platform::Duration minShowTime{0};
    bool taskInProgress = false;
    bool removeFromSuperViewOnHide = false;
    platform::Size minSize;
    bool square = false;
    double progress = 0;
    std::shared_ptr<platform::View> customView;
    std::weak_ptr<PGProgressHUDDelegate> delegate;
    std::function<void()> completionBlock;
    platform::Size size;
  };
  // All of them at once, for layout and drawing.
  Properties snapshot() const { return read(props_); }

  mutable platform::Mutex mutex_;
  // Guarded by mutex_, which read() and write() take: the analysis cannot
  // follow a member passed to them by reference.
  Properties props_;

  // --- Main thread only.
  std::shared_ptr<platform::View> indicator_;
  std::shared_ptr<platform::Label> label_;
  std::shared_ptr<platform::Label> detailsLabel_;
  bool useAnimation_ = false;
  bool isFinished_ = false;
  platform::AffineTransform rotationTransform_;
  // True while the rotation is a quarter turn, which swaps width and height.
  bool quarterTurned_ = false;
  std::optional<platform::MonoTime> showStarted_;
  std::shared_ptr<platform::Timer> graceTimer_;
  std::shared_ptr<platform::Timer> minShowTimer_;
  // The running selector task's method, target and object.
  std::function<void(const platform::Value&)> methodForExecution_;
  std::shared_ptr<void> targetForExecution_;
  platform::Value objectForExecution_;
  platform::Subscription orientationObserver_;
};

}  // namespace fv
