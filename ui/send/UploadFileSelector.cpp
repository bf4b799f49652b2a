/*
 * Shows a four-row table of file types (image, video, contact, received files) and sends the user
 * to a matching picker when a row is tapped. Setup builds the table and a cancel button in the
 * bottom bar. Each time the screen appears, it resets the transfer manager if there is one and
 * becomes the session delegate. After any row tap, that row is reloaded later on the main run
 * loop. A chosen contact is sent after a delay by pushing a send-to screen built from that
 * contact.
 */
#include "ui/send/UploadFileSelector.h"

#include "analytics/StatusEvent.h"
#include "data/prefs/PrefManager.h"
#include "platform/device/Bundle.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/tables/TableViewCell.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"
#include "ui/frame/LaterScreens.h"

namespace fv {

namespace {
// Used both to dequeue and to create cells, so cells made here can be reused on later dequeues.
constexpr const char* kFileTypeCellIdentifier = "DefaultCellIdentifier";
// The cancel button fits inside this bar with 5 points of margin above and below, so it is 34
// points tall.
constexpr double kSelectorBottomBarHeight = 44;
}  // namespace

// The labels and icons are listed in the same order as the cases in didSelectRowAtIndexPath, so a
// row index picks its text, its icon and its action.
UploadFileSelector::UploadFileSelector()
    : BaseController("UploadFileSelector"),
      mFileTypeItems_{platform::localized("mvsnd_file_selector_filetype_image"),
                      platform::localized("mvsnd_file_selector_filetype_video"),
                      platform::localized("mvsnd_file_selector_filetype_contact"),
                      platform::localized("recvbox_title")} {
  for (const char* name : {"ic_image", "ic_video", "ic_contact", "ic_files"})
    icons_.push_back(platform::Bundle::main().imageNamed(name));
}

// shared_from_this only works when the screen is already owned by a shared_ptr; the standard
// library throws bad_weak_ptr otherwise.
std::shared_ptr<UploadFileSelector> UploadFileSelector::selfAsSelector() {
  return std::static_pointer_cast<UploadFileSelector>(shared_from_this());
}

void UploadFileSelector::viewDidLoad() {
  const platform::Rect bounds = view()->bounds();
  view()->setBackgroundColor(platform::Color::white());
  // The table takes this screen as its argument and is created before the base class finishes
  // loading the view.
  mainTableView_ = addTableAboveBottomBar(selfAsSelector());

  BaseController::viewDidLoad();

  btnCancel_ = std::make_shared<platform::Button>(platform::ButtonType::System);
  // For a bounds width of 320, the button sits at x 10 and is 300 wide. The flexible width mask
  // keeps those 10-point side margins when the bar is resized.
  btnCancel_->setFrame(platform::Rect{10, 5, bounds.width() - 20, kSelectorBottomBarHeight - 10});
  btnCancel_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
  btnCancel_->addTarget(selfAsSelector(), &UploadFileSelector::onPressedCancel, platform::kControlEventTouchUpInside);
  // Pressing Escape fires the same cancel action as a tap.
  btnCancel_->setKeyEquivalent(platform::KeyEquivalent::Escape);
  bottomView()->addSubview(btnCancel_);

  setTitle(platform::localized("mvsnd_file_selector_title"));
  btnCancel_->setTitle(platform::localized("go_main"));
}

void UploadFileSelector::viewWillAppear(bool animated) {
  BaseController::viewWillAppear(animated);
  // The reset is skipped when there is no transfer manager.
  if (transferManager()) transferManager()->reset();
  becomeSessionDelegate();
  // Pickers pushed from this screen show this title on their back button.
  navigationItem().setBackBarButtonItem(
      platform::BarButtonItem::withTitle(platform::localized("mvsnd_file_selector_filetype_subtitle")));
}

void UploadFileSelector::onPressedCancel() { showBack(); }

// --- The table

int UploadFileSelector::numberOfRowsInSection(platform::TableView&, int) {
  // The row count comes from the label list, so the icons must stay the same length to line up.
  return static_cast<int>(mFileTypeItems_.size());
}

std::shared_ptr<platform::TableViewCell> UploadFileSelector::cellForRowAtIndexPath(platform::TableView& table,
                                                                                   const platform::IndexPath& path) {
  auto cell = table.dequeueReusableCell(kFileTypeCellIdentifier);
  if (!cell) cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default,
                                                              kFileTypeCellIdentifier);
  const auto row = static_cast<std::size_t>(path.row);
  // Rows past the end get empty text and no image instead of reading out of range.
  cell->textLabel()->setText(row < mFileTypeItems_.size() ? mFileTypeItems_[row] : std::string());
  cell->imageView()->setImage(row < icons_.size() ? icons_[row] : nullptr);
  cell->setAccessoryType(platform::TableViewCellAccessoryType::DisclosureIndicator);
  return cell;
}

std::optional<std::string> UploadFileSelector::titleForHeaderInSection(platform::TableView&, int) {
  return platform::localized("mvsnd_file_selector_filetype_subtitle");
}

void UploadFileSelector::didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath& path) {
  // A row beyond 3 starts no picker but still gets reloaded below.
  switch (path.row) {
    case 0: showPhotoPickerController(); break;
    case 1: showVideoPickerController(); break;
    case 2: showPeoplePickerController(); break;
    case 3: showAnyFilePickerController(); break;
    default: break;
  }
  // The reload is posted rather than run here, so it happens after the picker has been pushed or
  // presented.
  drawReloadMainTableView(path);
}

void UploadFileSelector::drawReloadMainTableView(const std::optional<platform::IndexPath>& path) {
  // The path is captured by value, so the queued work does not depend on the caller's argument
  // staying alive.
  platform::RunLoop::main()->post(platform::bindWeak(
      selfAsSelector(), [path](UploadFileSelector& screen) { screen.drawReloadMainTableViewThread(path); }));
}

void UploadFileSelector::drawReloadMainTableViewThread(const std::optional<platform::IndexPath>& path) {
  if (!mainTableView_) return;
  // An empty path reloads the whole table; otherwise only the one row is reloaded, with no
  // animation.
  if (!path) {
    mainTableView_->reloadData();
    return;
  }
  mainTableView_->beginUpdates();
  mainTableView_->reloadRowsAtIndexPaths({*path}, platform::TableViewRowAnimation::None);
  mainTableView_->endUpdates();
}

// --- The pickers

void UploadFileSelector::pushPicker(const std::shared_ptr<platform::ViewController>& picker) {
  // The push happens only if both the navigation controller and the picker exist. The dismiss
  // below runs in every case.
  if (auto navigation = navigationController(); navigation && picker) navigation->pushViewController(picker, true);
  dismissViewController(true);
}

void UploadFileSelector::showPhotoPickerController() {
  // The album selector receives 0 for the photo row here and 1 for the video row.
  if (LaterScreens::shared().albumSelector) pushPicker(LaterScreens::shared().albumSelector(0));
}

void UploadFileSelector::showVideoPickerController() {
  if (LaterScreens::shared().albumSelector) pushPicker(LaterScreens::shared().albumSelector(1));
}

void UploadFileSelector::showAnyFilePickerController() {
  // The file row browses what was received earlier.
  if (LaterScreens::shared().anyFileSelector)
    pushPicker(LaterScreens::shared().anyFileSelector(PrefManager::getDownloadPath()));
}

void UploadFileSelector::showPeoplePickerController() {
  // The contact picker is built once and reused on later taps, so its delegate and displayed
  // properties are set only on the first tap.
  if (!peoplePicker_) {
    peoplePicker_ = std::make_shared<platform::PeoplePickerNavigationController>();
    peoplePicker_->setPeoplePickerDelegate(
        std::weak_ptr<platform::PeoplePickerNavigationControllerDelegate>(selfAsSelector()));
    peoplePicker_->setDisplayedProperties({platform::PersonProperty::Phone, platform::PersonProperty::Email});
  }
  presentViewController(peoplePicker_, true);
}

bool UploadFileSelector::shouldContinueAfterSelectingPerson(platform::PeoplePickerNavigationController&,
                                                            const platform::Person& person) {
  dismissViewController(true);
  // The send is scheduled kSendPersonDelay after the dismiss starts, on the main run loop.
  platform::RunLoop::main()->schedule(kSendPersonDelay, platform::bindWeak(selfAsSelector(), [person](auto& screen) {
                                        screen.sendPerson(person);
                                      }));
  StatusEvent::sharedInstance().onClick(kClickSelectContact);
  // Returning false stops the picker from going further after a contact is chosen, because this
  // screen handles the result itself.
  return false;
}

bool UploadFileSelector::shouldContinueAfterSelectingPerson(platform::PeoplePickerNavigationController&,
                                                            const platform::Person&, platform::PersonProperty, int) {
  return false;
}

void UploadFileSelector::peoplePickerNavigationControllerDidCancel(platform::PeoplePickerNavigationController&) {
  dismissViewController(true);
}

bool UploadFileSelector::shouldPerformDefaultActionForPerson(platform::PersonViewController&, const platform::Person&,
                                                             platform::PersonProperty, int) {
  return false;
}

void UploadFileSelector::sendPerson(const platform::Person& person) {
  // The back title is cleared before the lookup below, so it is cleared even when no send-to
  // screen is pushed.
  navigationItem().setBackBarButtonItem(platform::BarButtonItem::withTitle(""));
  // If no send-to factory is registered, the chosen contact is dropped.
  if (!LaterScreens::shared().sendToWithContact) return;
  if (auto sendTo = LaterScreens::shared().sendToWithContact(person))
    if (auto navigation = navigationController()) navigation->pushViewController(sendTo, true);
}

}  // namespace fv
