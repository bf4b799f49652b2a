/*
 * Implements the base screen controller: lazy view loading, the title and edit button,
 * parent/child containment, modal presentation and dismissal with appearance callbacks, rotation
 * notices, scroll insets below the bars, and a name taken from the dynamic type. Presentation
 * state (presented_, presenting_, transitioning_) lives on the containment root, so each
 * presentation call first walks up parent_. Appearance changes come in two steps:
 * beginAppearanceTransition calls the will-methods at once, and finishTransitionsLater posts the
 * did-methods to the main run loop. A generation counter makes a finisher that has been overtaken
 * do nothing.
 */
#include "platform/ui/navigation/ViewController.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "platform/core/Format.h"
#include "platform/device/Device.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/base/Refusals.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/ScrollView.h"
#include "platform/ui/views/View.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

bool isTablet() { return Device::current().userInterfaceIdiom() == InterfaceIdiom::Pad; }

// Sheets keep the screen below visible on a tablet; on a phone every
// presentation covers the screen.
bool isSheet(ModalPresentationStyle style) {
  // Form and page sheets count as sheets only on a tablet; on a phone they cover the screen like
  // any other presentation.
  return isTablet() && (style == ModalPresentationStyle::FormSheet || style == ModalPresentationStyle::PageSheet);
}

Rect sheetFrame(ModalPresentationStyle style, const Rect& window) {
  // Example in a 1024 x 768 window: a page sheet is 768 x 768 at x = (1024 - 768) / 2 = 128, y 0;
  // an origin never goes below zero.
  const Size size = style == ModalPresentationStyle::FormSheet
                        ? kFormSheetSize
                        : Size{std::min(768.0, window.size.width), window.size.height};
  return {std::max(0.0, (window.size.width - size.width) / 2), std::max(0.0, (window.size.height - size.height) / 2),
          size.width, size.height};
}

}  // namespace

ViewController::ViewController(std::string nibName) : nibName_(std::move(nibName)) {
  checkMainThread("ViewController");
}

ViewController::~ViewController() = default;

// --- The view

std::shared_ptr<View> ViewController::view() {
  checkMainThread("ViewController::view");
  // loadView may set a view; if it does not, a plain view the size of the screen stands in.
  // viewDidLoad runs once, with view_ already set, so calling view() from it does not recurse.
  if (!view_) {
    loadView();
    if (!view_) setView(std::make_shared<View>(Screen::main().bounds()));
    viewDidLoad();
  }
  return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
  // The old view drops its weak link back, so it no longer names this controller. weak_from_this
  // is empty when nothing owns this controller through a shared_ptr.
  if (view_) view_->controller_.reset();
  view_ = std::move(view);
  if (view_) view_->controller_ = weak_from_this();
}

void ViewController::loadView() {
  // As a screen made from an interface file: white, following its
  // container's size.
  auto view = std::make_shared<View>(Screen::main().bounds());
  view->setBackgroundColor(Color::white());
  view->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  setView(std::move(view));
}

// --- Title and items

void ViewController::setTitle(std::string title) {
  title_ = std::move(title);
  navigationItem().setTitle(title_);
}

NavigationItem& ViewController::navigationItem() { return *sharedNavigationItem(); }

std::shared_ptr<NavigationItem> ViewController::sharedNavigationItem() {
  // Made on first use with the title at that time; setTitle keeps it up to date afterwards.
  if (!navigationItem_) navigationItem_ = std::make_shared<NavigationItem>(title_);
  return navigationItem_;
}

void ViewController::setEditing(bool editing, bool) {
  editing_ = editing;
  if (editButton_) editButton_->setTitle(editing ? "Done" : "Edit");
}

std::shared_ptr<BarButtonItem> ViewController::editButtonItem() {
  if (!editButton_) {
    editButton_ = BarButtonItem::withTitle(editing_ ? "Done" : "Edit", BarButtonItemStyle::Bordered);
    // shared_from_this needs shared ownership of this controller. A tap toggles editing with
    // animation, and setEditing also retitles the button.
    editButton_->setTarget(shared_from_this(),
                           std::function<void(ViewController&, BarButtonItem&)>(
                               [](ViewController& vc, BarButtonItem&) { vc.setEditing(!vc.isEditing(), true); }));
  }
  return editButton_;
}

// --- Containment

std::shared_ptr<NavigationController> ViewController::navigationController() const {
  // Starts at the parent, so a navigation controller does not find itself.
  for (auto p = parent_.lock(); p; p = p->parent_.lock())
    if (auto nav = std::dynamic_pointer_cast<NavigationController>(p)) return nav;
  return nullptr;
}

void ViewController::addChildViewController(std::shared_ptr<ViewController> child) {
  // Null or self is ignored. Detaching first means adding a child again moves it to the end
  // instead of listing it twice.
  if (!child || child.get() == this) return;
  child->removeFromParentViewController();
  child->parent_ = weak_from_this();
  children_.push_back(std::move(child));
}

void ViewController::removeFromParentViewController() {
  auto parent = parent_.lock();
  // Cleared before the erase, which may drop the last owner of this; after it nothing of this is
  // touched. The local parent keeps the sibling list alive.
  parent_.reset();
  if (!parent) return;
  auto& siblings = parent->children_;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(), [this](const auto& c) { return c.get() == this; }),
                 siblings.end());
}

std::shared_ptr<ViewController> ViewController::containmentRoot() {
  auto root = shared_from_this();
  while (auto p = root->parent_.lock()) root = p;
  return root;
}

// --- Modal presentation

std::shared_ptr<ViewController> ViewController::presentedViewController() const {
  // Presentation links are stored on the containment root, so a child answers with its root's.
  std::shared_ptr<const ViewController> root = shared_from_this();
  while (auto p = root->parent_.lock()) root = p;
  return root->presented_;
}

std::shared_ptr<ViewController> ViewController::presentingViewController() const {
  std::shared_ptr<const ViewController> root = shared_from_this();
  while (auto p = root->parent_.lock()) root = p;
  return root->presenting_.lock();
}

void ViewController::presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                                           std::function<void()> completion) {
  checkMainThread("ViewController::presentViewController");
  if (!controller) return;
  auto presenter = containmentRoot();
  const std::string what = format("presenting %@ from %@", controller->screenName(), presenter->screenName());
  // Each refusal is recorded and returns with nothing changed; the completion is then never
  // called.
  if (presenter->transitioning_) {
    recordRefusal(format("%@: a presentation or dismissal from it is under way", what));
    return;
  }
  if (presenter->presented_) {
    recordRefusal(format("%@: it already presents %@", what, presenter->presented_->screenName()));
    return;
  }
  // Refused when the controller is presented or contained already, is not fully disappeared, or
  // has its view in a window.
  if (!controller->presenting_.expired() || !controller->parent_.expired() ||
      controller->appearance_ != AppearanceState::Disappeared ||
      (controller->view_ && controller->view_->window())) {
    recordRefusal(format("%@: %@ is already shown", what, controller->screenName()));
    return;
  }
  auto window = presenter->view_ ? presenter->view_->window() : nullptr;
  if (!window) {
    recordRefusal(format("%@: %@ is not in a window", what, presenter->screenName()));
    return;
  }

  // The links and transitioning_ are set before the view loads, so a second presentation from here
  // is refused until the posted finish clears transitioning_.
  presenter->presented_ = controller;
  controller->presenting_ = presenter;
  presenter->transitioning_ = true;
  const bool sheet = isSheet(controller->presentationStyle_);
  auto view = controller->view();
  if (sheet) {
    // A 40% black view covers the whole window behind the sheet and grows with it.
    auto dim = std::make_shared<View>(window->bounds());
    dim->setBackgroundColor(Color::black().withAlpha(0.4));
    dim->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    controller->dimmingView_ = dim;
    window->addSubview(dim);
    view->setFrame(sheetFrame(controller->presentationStyle_, window->bounds()));
    view->setAutoresizingMask(kAutoresizingFlexibleLeftMargin | kAutoresizingFlexibleRightMargin |
                              kAutoresizingFlexibleTopMargin | kAutoresizingFlexibleBottomMargin);
  } else {
    view->setFrame(window->contentFrame());
    view->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  }
  window->addSubview(view);
  controller->layoutForContainer();
  // A sheet leaves the presenter visible, so the presenter gets no disappearance then, nor a
  // finisher later.
  if (!sheet) presenter->beginAppearanceTransition(false, animated);
  controller->beginAppearanceTransition(true, animated);

  std::vector<std::shared_ptr<ViewController>> changed;
  if (!sheet) changed.push_back(presenter);
  changed.push_back(controller);
  // Weak captures: the posted block keeps nothing alive. Without the presenter nothing happens,
  // and the completion runs only if the presented controller still exists.
  finishTransitionsLater(changed, [weakPresenter = std::weak_ptr<ViewController>(presenter),
                                   weakController = std::weak_ptr<ViewController>(controller), sheet,
                                   completion = std::move(completion)] {
    auto p = weakPresenter.lock();
    auto c = weakController.lock();
    if (!p) return;
    p->transitioning_ = false;
    // A covered screen leaves the window until it is uncovered.
    if (c && !sheet && p->presented_ == c && p->view_ && p->view_->superview() &&
        p->view_->superview() == p->view_->window())
      p->view_->removeFromSuperview();
    if (c && completion) completion();
  });
}

void ViewController::dismissViewController(bool animated, std::function<void()> completion) {
  checkMainThread("ViewController::dismissViewController");
  auto root = containmentRoot();
  // The root itself when it presents something; otherwise whoever presents the root, so a
  // presented screen can dismiss itself. With neither, the completion is posted and runs only if
  // this controller still exists.
  auto target = root->presented_ ? root : root->presenting_.lock();
  if (!target) {
    if (completion)
      RunLoop::main()->post([weak = weak_from_this(), completion = std::move(completion)] {
        if (weak.lock()) completion();
      });
    return;
  }
  std::vector<std::shared_ptr<ViewController>> chain;
  // Every controller stacked above the target, nearest first.
  for (auto c = target->presented_; c; c = c->presented_) chain.push_back(c);
  // The lowest view of the chain still in the window (covered screens left it).
  std::shared_ptr<Window> window;
  std::shared_ptr<View> anchor;
  for (const auto& c : chain) {
    // A dimming view is checked before the view, because it lies below the sheet.
    for (const auto& v : {c->dimmingView_, c->view_}) {
      if (v && v->superview() && v->superview() == v->window()) {
        window = v->window();
        anchor = v;
        break;
      }
    }
    if (anchor) break;
  }
  target->transitioning_ = true;

  // The screen below comes back into the window where it was covered.
  if (window && target->view_ && !target->view_->superview()) {
    const bool targetIsSheet = !target->presenting_.expired() && isSheet(target->presentationStyle_);
    if (!targetIsSheet) target->view_->setFrame(window->contentFrame());
    window->insertSubviewBelow(target->view_, *anchor);
    target->layoutForContainer();
  }
  // Disappearance starts from the top of the stack down.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const auto state = (*it)->appearance_;
    if (state == AppearanceState::Appeared || state == AppearanceState::Appearing)
      (*it)->beginAppearanceTransition(false, animated);
  }
  // The target appears again only after a full-screen cover; a presenter under a sheet stayed
  // Appeared and is not told anything.
  if (target->appearance_ == AppearanceState::Disappeared || target->appearance_ == AppearanceState::Disappearing)
    target->beginAppearanceTransition(true, animated);

  // Links and views go at once; only the did-callbacks and the completion wait for the run loop.
  target->presented_.reset();
  for (auto& c : chain) {
    c->presenting_.reset();
    c->presented_.reset();
    if (c->view_) c->view_->removeFromSuperview();
    if (c->dimmingView_) std::exchange(c->dimmingView_, nullptr)->removeFromSuperview();
  }
  std::vector<std::shared_ptr<ViewController>> changed(chain.rbegin(), chain.rend());
  changed.push_back(target);
  // The chain is captured by value so its controllers live until the block runs, because their
  // finishers hold them only weakly.
  finishTransitionsLater(changed, [weakTarget = std::weak_ptr<ViewController>(target), chain,
                                   completion = std::move(completion)] {
    auto t = weakTarget.lock();
    if (!t) return;
    t->transitioning_ = false;
    if (completion) completion();
  });
}

// --- Appearance

void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
  checkMainThread("ViewController::beginAppearanceTransition");
  // Returns when the controller is already in or heading into that state, so repeated calls
  // neither repeat the callbacks nor bump the generation.
  const bool shown = appearance_ == AppearanceState::Appeared || appearance_ == AppearanceState::Appearing;
  if (appearing == shown) return;
  // Invalidates earlier finishers. Example: appear (generation 1), then disappear before the run
  // loop turns (generation 2): the generation-1 finisher skips, and the generation-2 one calls
  // viewDidDisappear.
  ++generation_;
  lastAnimated_ = animated;
  appearance_ = appearing ? AppearanceState::Appearing : AppearanceState::Disappearing;
  auto self = shared_from_this();
  if (appearing) {
    // The view is loaded and its insets set before viewWillAppear.
    view();
    layoutForContainer();
    viewWillAppear(animated);
  } else {
    viewWillDisappear(animated);
  }
  // Children get the same transition after their parent's will-callback.
  for (auto& child : appearanceChildren()) child->beginAppearanceTransition(appearing, animated);
}

void ViewController::endAppearanceTransition() {
  auto self = shared_from_this();
  // Only a state in transition gets a did-callback; the children are ended either way.
  if (appearance_ == AppearanceState::Appearing) {
    appearance_ = AppearanceState::Appeared;
    viewDidAppear(lastAnimated_);
  } else if (appearance_ == AppearanceState::Disappearing) {
    appearance_ = AppearanceState::Disappeared;
    viewDidDisappear(lastAnimated_);
  }
  for (auto& child : appearanceChildren()) child->endAppearanceTransition();
}

std::function<void()> ViewController::appearanceFinisher() {
  return [weak = weak_from_this(), generation = generation_] {
    if (auto c = weak.lock(); c && c->generation_ == generation) c->endAppearanceTransition();
  };
}

void ViewController::finishTransitionsLater(const std::vector<std::shared_ptr<ViewController>>& controllers,
                                            std::function<void()> then) {
  std::vector<std::function<void()>> finishers;
  for (const auto& c : controllers)
    if (c) finishers.push_back(c->appearanceFinisher());
  // All finishers run before then, in one posted block, so the did-callbacks come before any
  // completion.
  RunLoop::main()->post([finishers = std::move(finishers), then = std::move(then)] {
    for (const auto& finish : finishers) finish();
    if (then) then();
  });
}

std::vector<std::shared_ptr<ViewController>> ViewController::appearanceChildren() const { return children_; }

// --- Rotation

InterfaceOrientationMask ViewController::supportedInterfaceOrientations() const {
  // Tablets allow every orientation, phones all but upside down.
  return isTablet() ? kOrientationMaskAll : kOrientationMaskAllButUpsideDown;
}

InterfaceOrientation ViewController::interfaceOrientation() const {
  return Application::sharedApplication().statusBarOrientation();
}

void ViewController::rotate(InterfaceOrientation from, InterfaceOrientation to, Duration duration,
                            const std::function<void()>& layout) {
  // The screens that hear of the turn: this one, its visible children and
  // whatever it presents, with theirs.
  std::vector<std::shared_ptr<ViewController>> told;
  // Depth first: a controller, then its children, then what it presents.
  std::function<void(const std::shared_ptr<ViewController>&)> collect = [&](const std::shared_ptr<ViewController>& c) {
    told.push_back(c);
    for (auto& child : c->appearanceChildren()) collect(child);
    if (c->presented_) collect(c->presented_);
  };
  collect(shared_from_this());
  // Every collected controller hears willRotate before the layout and willAnimate after it;
  // didRotate is posted and skips controllers gone by then.
  for (auto& c : told) c->willRotateToInterfaceOrientation(to, duration);
  if (layout) layout();
  for (auto& c : told) c->willAnimateRotationToInterfaceOrientation(to, duration);
  std::vector<std::weak_ptr<ViewController>> later(told.begin(), told.end());
  RunLoop::main()->post([later, from] {
    for (auto& weak : later)
      if (auto c = weak.lock()) c->didRotateFromInterfaceOrientation(from);
  });
}

// --- Layout

double ViewController::topLayoutGuide() const {
  if (!view_ || Device::current().isInterfaceSystemVersionBefore("7.0")) return 0;
  auto window = view_->window();
  if (!window) return 0;
  // The status bar counts only for a window below its level while the bar is shown.
  double barsBottom = window->windowLevel() < kWindowLevelStatusBar && !Application::sharedApplication().isStatusBarHidden()
                          ? kStatusBarHeight
                          : 0;
  if (auto nav = navigationController(); nav && nav->isViewLoaded() && !nav->isNavigationBarHidden()) {
    const Rect bar = nav->navigationBar().convertRectTo(nav->navigationBar().bounds(), nullptr);
    barsBottom = std::max(barsBottom, bar.maxY());
  }
  // The top edge of the view on screen (its bounds may be scrolled).
  const double top = view_->convertPointTo(view_->bounds().origin, nullptr).y;
  return std::max(0.0, barsBottom - top);
}

void ViewController::layoutForContainer() { adjustScrollViewInsets(); }

void ViewController::adjustScrollViewInsets() {
  // A scrolling view that fills the screen starts below the bars lying
  // over it, and scrolls under them.
  if (!adjustsInsets_ || !view_ || Device::current().isInterfaceSystemVersionBefore("7.0")) return;
  // Only the view itself or its first subview is looked at.
  auto* scroll = dynamic_cast<ScrollView*>(view_.get());
  if (!scroll && !view_->subviews().empty()) scroll = dynamic_cast<ScrollView*>(view_->subviews().front().get());
  if (!scroll) return;
  const double top = topLayoutGuide();
  EdgeInsets inset = scroll->contentInset();
  if (inset.top == top) return;
  // A scroll view showing its content's start stays there: with inset 0 and offset 0, a new top of
  // 64 moves the offset to -64.
  const bool atTop = scroll->contentOffset().y == -inset.top;
  inset.top = top;
  scroll->setContentInset(inset);
  EdgeInsets indicators = scroll->scrollIndicatorInsets();
  indicators.top = top;
  scroll->setScrollIndicatorInsets(indicators);
  if (atTop) scroll->setContentOffset(Point{scroll->contentOffset().x, -top});
}

std::string ViewController::screenName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The type name comes from the dynamic type; when demangling fails the raw name is used. The
  // buffer is freed either way, and std::free accepts null.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  const auto colons = name.rfind("::");
  // Keeps what follows the last "::", so platform::NavigationController gives
  // NavigationController.
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

}  // namespace platform
