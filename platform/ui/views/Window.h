#pragma once
// Window is the root of a tree of views on the screen: it has a level
// (normal screens below alerts), may be the key window (the one that gets
// typing), holds the first responder, and shows its root view controller
// (a screen, reached through WindowRoot).
// A window starts hidden; makeKeyAndVisible() shows it. The application
// lists visible windows weakly, so whoever shows a window keeps it.
//
// Easy to get wrong: the root controller's view fills the window from the
// top (the status bar lies over it, as on the platform's current
// interface); with an interface version before 7.0 it starts below the
// status bar instead. Main thread only.

#include <memory>

#include "platform/ui/views/Screen.h"
#include "platform/ui/views/View.h"
#include "platform/ui/views/WindowRoot.h"

namespace platform {

inline constexpr double kWindowLevelNormal = 0;
inline constexpr double kWindowLevelStatusBar = 1000;
inline constexpr double kWindowLevelAlert = 2000;

class Window : public View {
 public:
  // The screen's bounds unless given.
  explicit Window(std::optional<Rect> frame = std::nullopt);
  ~Window() override;

  double windowLevel() const { return level_; }
  void setWindowLevel(double level) { level_ = level; }
  // Shown: not hidden and listed by the application.
  bool isVisible() const;
  void setHidden(bool hidden) override;
  void makeKeyWindow();
  void makeKeyAndVisible();
  bool isKeyWindow() const;

  std::shared_ptr<WindowRoot> rootViewController() const { return root_; }
  // Shows the controller's view in the window; while the window is shown,
  // the old root disappears and the new one appears.
  void setRootViewController(std::shared_ptr<WindowRoot> controller);
  // Where a root or full-screen controller's view goes.
  Rect contentFrame() const;

  std::shared_ptr<View> firstResponder() const { return responder_.lock(); }

  // The interface turns: a landscape orientation swaps the window's width
  // and height (the screen stays upright); subviews follow by their
  // autoresizing.
  void applyInterfaceOrientation(InterfaceOrientation orientation);

 protected:
  Window* windowOfThis() const override { return const_cast<Window*>(this); }

 private:
  friend class View;
  bool makeFirstResponder(std::shared_ptr<View> view);
  void clearFirstResponder();
  void showRoot();

  double level_ = kWindowLevelNormal;
  bool shown_ = false;
  std::shared_ptr<WindowRoot> root_;
  std::weak_ptr<View> responder_;
};

}  // namespace platform
