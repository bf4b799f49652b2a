#pragma once
// ViewController is one screen: it makes its view once, on first use
// (loadView, then viewDidLoad), and is told when the view appears and
// disappears, when the interface turns, and when memory runs low. It can
// present another screen modally and dismiss it, contain child screens
// (a NavigationController does), and carries the navigation item that a
// navigation bar shows for it.
//
// The appearance messages come in the platform's order: for a change from
// screen A to screen B, A viewWillDisappear and B viewWillAppear at once,
// then A viewDidDisappear and B viewDidAppear (and any completion) on the
// next turn of the main loop. A screen that appears and disappears within
// one turn gets only the "will" messages of the changes it went through
// and the "did" message of its final state.
//
// Refused, logged and listed as refusals (see base/Refusals.h) where the
// platform would crash or lose a screen: presenting from a screen that
// already presents one, or while a presentation or dismissal from it is
// under way; presenting a screen that is already shown; presenting from a
// screen that is not in a window. A refused presentation calls nothing.
//
// Easy to get wrong: make controllers with std::make_shared (they hand
// themselves out as targets and delegates); main thread only. The
// interface-file name is only recorded: screens build their views in code
// (override loadView or viewDidLoad). A completion is dropped when the
// screens it belongs to are gone by the time it would run.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/WindowRoot.h"

namespace platform {

class NavigationController;
class NavigationItem;
class BarButtonItem;
class View;
class Window;

// The platform's numbers.
enum class ModalPresentationStyle { FullScreen = 0, PageSheet = 1, FormSheet = 2, CurrentContext = 3 };
enum class ModalTransitionStyle { CoverVertical = 0, FlipHorizontal = 1, CrossDissolve = 2, PartialCurl = 3 };

// Edges of a rectangle, combined as a mask.
using RectEdge = unsigned;
inline constexpr RectEdge kRectEdgeNone = 0;
inline constexpr RectEdge kRectEdgeTop = 1;
inline constexpr RectEdge kRectEdgeLeft = 2;
inline constexpr RectEdge kRectEdgeBottom = 4;
inline constexpr RectEdge kRectEdgeRight = 8;
inline constexpr RectEdge kRectEdgeAll = 15;

// Where a screen is in appearing or disappearing.
enum class AppearanceState { Disappeared, Appearing, Appeared, Disappearing };

// The size of a form or page sheet on a tablet.
inline constexpr Size kFormSheetSize{540, 620};

class ViewController : public std::enable_shared_from_this<ViewController>, public WindowRoot {
 public:
  explicit ViewController(std::string nibName = {});
  virtual ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // --- The view
  // Loads it on first use.
  std::shared_ptr<View> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  void setView(std::shared_ptr<View> view);
  const std::string& nibName() const { return nibName_; }
  // Makes the view: a plain view of the screen's size unless overridden.
  virtual void loadView();
  virtual void viewDidLoad() {}

  // --- Appearance (see the class comment for the order).
  virtual void viewWillAppear(bool /*animated*/) {}
  virtual void viewDidAppear(bool /*animated*/) {}
  virtual void viewWillDisappear(bool /*animated*/) {}
  virtual void viewDidDisappear(bool /*animated*/) {}
  virtual void viewWillLayoutSubviews() {}
  virtual void viewDidLayoutSubviews() {}
  AppearanceState appearanceState() const { return appearance_; }
  virtual void didReceiveMemoryWarning() {}

  // --- Title and bar items
  const std::string& title() const { return title_; }
  // Also the navigation item's title.
  virtual void setTitle(std::string title);
  NavigationItem& navigationItem();
  std::shared_ptr<NavigationItem> sharedNavigationItem();
  bool isEditing() const { return editing_; }
  virtual void setEditing(bool editing, bool animated);
  // A bar item that toggles editing ("Edit" / "Done"), made once.
  std::shared_ptr<BarButtonItem> editButtonItem();

  // --- Containment
  std::shared_ptr<ViewController> parentViewController() const { return parent_.lock(); }
  // The navigation controller this screen is on (through its parents).
  std::shared_ptr<NavigationController> navigationController() const;
  const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return children_; }
  void addChildViewController(std::shared_ptr<ViewController> child);
  void removeFromParentViewController();

  // --- Modal presentation
  void presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                             std::function<void()> completion = {});
  // Dismisses the screen this one (or its container) presents, with every
  // screen above it; when it presents none, the screen that presented it
  // dismisses it. The completion runs once that is done (on the next turn
  // of the main loop also when there was nothing to dismiss).
  void dismissViewController(bool animated, std::function<void()> completion = {});
  std::shared_ptr<ViewController> presentedViewController() const;
  std::shared_ptr<ViewController> presentingViewController() const;
  ModalPresentationStyle modalPresentationStyle() const { return presentationStyle_; }
  void setModalPresentationStyle(ModalPresentationStyle style) { presentationStyle_ = style; }
  ModalTransitionStyle modalTransitionStyle() const { return transitionStyle_; }
  void setModalTransitionStyle(ModalTransitionStyle style) { transitionStyle_ = style; }

  // --- Rotation
  virtual bool shouldAutorotate() const { return true; }
  // Portrait and landscape on a phone; every orientation on a tablet.
  virtual InterfaceOrientationMask supportedInterfaceOrientations() const;
  virtual bool shouldAutorotateToInterfaceOrientation(InterfaceOrientation) const { return true; }
  virtual void willRotateToInterfaceOrientation(InterfaceOrientation /*to*/, Duration) {}
  virtual void willAnimateRotationToInterfaceOrientation(InterfaceOrientation /*to*/, Duration) {}
  virtual void didRotateFromInterfaceOrientation(InterfaceOrientation /*from*/) {}
  InterfaceOrientation interfaceOrientation() const;

  // --- Layout under the bars (interface version 7.0 on)
  RectEdge edgesForExtendedLayout() const { return extendedEdges_; }
  void setEdgesForExtendedLayout(RectEdge edges) { extendedEdges_ = edges; }
  bool extendedLayoutIncludesOpaqueBars() const { return includesOpaqueBars_; }
  void setExtendedLayoutIncludesOpaqueBars(bool on) { includesOpaqueBars_ = on; }
  bool automaticallyAdjustsScrollViewInsets() const { return adjustsInsets_; }
  void setAutomaticallyAdjustsScrollViewInsets(bool on) { adjustsInsets_ = on; }
  // How much of the view's top the status and navigation bars cover.
  double topLayoutGuide() const;

  // The screen's name for printouts and saved files: the class name.
  virtual std::string screenName() const;

  // --- For containers, windows and the driver.
  // Starts this screen's (and its visible children's) appearing or
  // disappearing and returns at once: the "will" messages.
  void beginAppearanceTransition(bool appearing, bool animated);
  // Completes whatever transition is under way: the "did" messages.
  void endAppearanceTransition();
  // Ends the transitions of these screens on the next turn of the main
  // loop, in the order given, each only if it has started no other
  // transition meanwhile; then runs `then`.
  static void finishTransitionsLater(const std::vector<std::shared_ptr<ViewController>>& controllers,
                                     std::function<void()> then = {});
  // The children that appear and disappear with this screen.
  virtual std::vector<std::shared_ptr<ViewController>> appearanceChildren() const;
  // Passes a turn of the interface to this screen and its visible
  // children: will-rotate now, the rest once `layout` has run.
  void rotate(InterfaceOrientation from, InterfaceOrientation to, Duration duration,
              const std::function<void()>& layout);
  // Lays the view out for its place (insets under the bars).
  virtual void layoutForContainer();

 protected:
  // Containers link their children.
  void setParent(const std::shared_ptr<ViewController>& parent) { parent_ = parent; }
  friend class NavigationController;

 private:
  // At the root of a window (WindowRoot).
  std::shared_ptr<View> viewForWindow() override { return view(); }
  bool isViewForWindowLoaded() const override { return isViewLoaded(); }
  void layoutInWindow() override { layoutForContainer(); }
  void beginAppearing() override { beginAppearanceTransition(true, false); }
  void beginDisappearing() override { beginAppearanceTransition(false, false); }
  std::function<void()> appearanceFinisher() override;

  std::shared_ptr<ViewController> containmentRoot();
  void appearanceChanged(bool appearing, bool animated);
  void adjustScrollViewInsets();

  std::string nibName_;
  std::string title_;
  std::shared_ptr<View> view_;
  std::shared_ptr<NavigationItem> navigationItem_;
  std::shared_ptr<BarButtonItem> editButton_;
  bool editing_ = false;

  AppearanceState appearance_ = AppearanceState::Disappeared;
  bool lastAnimated_ = false;
  std::uint64_t generation_ = 0;

  std::weak_ptr<ViewController> parent_;
  std::vector<std::shared_ptr<ViewController>> children_;

  std::shared_ptr<ViewController> presented_;
  std::weak_ptr<ViewController> presenting_;
  bool transitioning_ = false;  // a presentation or dismissal from here is under way
  std::shared_ptr<View> dimmingView_;  // behind a sheet on a tablet
  ModalPresentationStyle presentationStyle_ = ModalPresentationStyle::FullScreen;
  ModalTransitionStyle transitionStyle_ = ModalTransitionStyle::CoverVertical;

  RectEdge extendedEdges_ = kRectEdgeAll;
  bool includesOpaqueBars_ = false;
  bool adjustsInsets_ = true;
};

}  // namespace platform
