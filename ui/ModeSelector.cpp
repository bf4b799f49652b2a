/*
 * Builds the root screen: a profile-name label and two buttons, Send and Receive, laid out for
 * either phone or tablet. The constructor picks the layout name from the device idiom, and
 * viewDidLoad reads that name back so layout and name always agree. viewWillAppear refreshes the
 * profile name, resets the transfer manager if there is one, and takes the session delegate role
 * on every appearance. Send pushes a new upload chooser. Receive pushes whatever screen the shared
 * LaterScreens factory makes, when one is installed. Both buttons do nothing while btnPressed()
 * reports true.
 */
#include "ui/ModeSelector.h"

#include <algorithm>

#include "data/prefs/PrefManager.h"
#include "platform/device/Device.h"
#include "platform/device/Localized.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"
#include "ui/frame/LaterScreens.h"
#include "ui/send/UploadFileSelector.h"

namespace fv {

namespace {

// Every idiom other than Phone counts as a tablet here, so any non-phone device gets the tablet
// layout name.
bool modeSelectorOnTablet() {
  return platform::Device::current().userInterfaceIdiom() != platform::InterfaceIdiom::Phone;
}

// Both mode buttons share this look: custom type, a solid background in the given colour and a
// white title; callers set the frame and the title.
std::shared_ptr<platform::Button> modeButton(const platform::Color& color) {
  auto button = std::make_shared<platform::Button>(platform::ButtonType::Custom);
  button->setBackgroundColor(color);
  button->setTitleColor(platform::Color::white());
  return button;
}

}  // namespace

// The layout name is fixed once, at construction, from the device idiom at that moment.
ModeSelector::ModeSelector() : BaseController(modeSelectorOnTablet() ? "ModeSelector_iPad" : "ModeSelector") {
  // The profile name sits at the top: below the bars, not under them.
  setEdgesForExtendedLayout(platform::kRectEdgeNone);
}

void ModeSelector::viewDidLoad() {
  // Tablet is judged from the name chosen in the constructor, not by asking the device again. An
  // idiom changed after construction does not change this screen.
  const bool tablet = nibName() == "ModeSelector_iPad";
  const platform::Rect bounds = view()->bounds();
  view()->setBackgroundColor(platform::Color::white());
  const double margin = tablet ? 60 : 20;
  // The button width is capped. A 360-point phone view gives min(360 - 40, 280) = 280, so left is
  // 40. A 300-point view gives min(260, 280) = 260, so left is 20.
  const double width = std::min(bounds.width() - 2 * margin, tablet ? 420.0 : 280.0);
  const double left = (bounds.width() - width) / 2;
  const double buttonHeight = tablet ? 120 : 80;

  lblProfileName_ = std::make_shared<platform::Label>(platform::Rect{left, margin, width, 30});
  lblProfileName_->setTextAlignment(platform::TextAlignment::Center);
  lblProfileName_->setFont(platform::Font::boldSystemFont(tablet ? 22 : 17));
  // Flexible side margins keep the label centred when the view's width changes, without stretching
  // it.
  lblProfileName_->setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin |
                                       platform::kAutoresizingFlexibleRightMargin);
  view()->addSubview(lblProfileName_);

  // The buttons start 60 points below the top margin, which clears the 30-point label. On a phone,
  // Send spans y 80 to 160, and Receive starts one margin (20) lower, at 180.
  const double top = margin + 60;
  btnSend_ = modeButton(platform::Color::rgb255(0, 122, 204));
  btnSend_->setFrame(platform::Rect{left, top, width, buttonHeight});
  btnReceive_ = modeButton(platform::Color::rgb255(0, 150, 110));
  btnReceive_->setFrame(platform::Rect{left, top + buttonHeight + margin, width, buttonHeight});
  // A desktop keyboard's Return sends; Tab reaches Receive.
  btnSend_->setKeyEquivalent(platform::KeyEquivalent::Return);
  for (const auto& button : {btnSend_, btnReceive_}) {
    button->setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin |
                                platform::kAutoresizingFlexibleRightMargin);
    view()->addSubview(button);
  }
  // shared_from_this needs the controller to be owned by a shared_ptr before viewDidLoad runs,
  // which is why it must be made with std::make_shared.
  auto self = std::static_pointer_cast<ModeSelector>(shared_from_this());
  btnSend_->addTarget(self, &ModeSelector::onPressedSend, platform::kControlEventTouchUpInside);
  btnReceive_->addTarget(self, &ModeSelector::onPressedReceive, platform::kControlEventTouchUpInside);

  BaseController::viewDidLoad();
  setTitle(platform::localized("app_name"));
  btnSend_->setTitle(platform::localized("btn_send"));
  btnReceive_->setTitle(platform::localized("btn_receive"));
}

// Only un-hides the back button; this override sets up no left bar item of its own.
void ModeSelector::viewDidLoadBarbuttonItemLeft() { navigationItem().setHidesBackButton(false); }

void ModeSelector::viewWillAppear(bool animated) {
  BaseController::viewWillAppear(animated);
  lblProfileName_->setText(PrefManager::getProfileName());
  // Runs on every appearance, so coming back here from a pushed screen drops the previous
  // transfer's mode and key. The tests check this.
  if (transferManager()) transferManager()->reset();
  becomeSessionDelegate();
}

void ModeSelector::onPressedSend() {
  // Presses are ignored while btnPressed() is true. The tests show it is true once another screen
  // covers this one.
  if (btnPressed()) return;
  if (auto navigation = navigationController())
    navigation->pushViewController(std::make_shared<UploadFileSelector>(), true);
}

void ModeSelector::onPressedReceive() {
  if (btnPressed()) return;
  auto& later = LaterScreens::shared();
  // The receive screen comes from a factory installed in LaterScreens. With no factory, or when it
  // returns null, the press does nothing.
  if (!later.downloadFileSelector) return;
  if (auto navigation = navigationController(); navigation)
    if (auto screen = later.downloadFileSelector()) navigation->pushViewController(screen, true);
}

}  // namespace fv
