/*
 * Builds the main settings table of four sections (profile, send, receive, info) and routes each
 * tap: the profile row opens a name alert, the timeout and storage-time rows push choice
 * sub-screens, info rows feed a hidden tap sequence that opens the advance-mode screen, and
 * switches write their flags. Every cell is described by prefRowAt from current preference values,
 * so a reload shows stored state. The name alert and its text field both report back here. Done
 * only notifies the weakly held delegate, which closes the screen.
 */
#include "ui/settings/PrefViewController.h"

#include "analytics/StatusEvent.h"
#include "data/base/InternalStorageUtils.h"
#include "data/files/Utils.h"
#include "data/prefs/PrefDeviceKeys.h"
#include "data/prefs/PrefFriends.h"
#include "data/prefs/PrefMakeDiscoverable.h"
#include "transfer/launch/ClientVersionChecker.h"
#include "data/prefs/PrefManager.h"
#include "platform/core/Strings.h"
#include "platform/device/Localized.h"
#include "platform/storage/DownloadsFolder.h"
#include "platform/ui/controls/Switch.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"
#include "transfer/nearby/NearbyTaskManager.h"
#include "ui/frame/BaseController.h"
#include "ui/frame/LaterScreens.h"
#include "ui/settings/PrefAdvanceModeViewController.h"
#include "ui/settings/PrefFileStorageTimeOnServerViewController.h"
#include "ui/settings/PrefTimeoutViewController.h"

namespace fv {

PrefViewController::PrefViewController(std::weak_ptr<PrefViewControllerDelegate> delegate)
    : FVUIModalPrefViewController(platform::TableViewStyle::Grouped, "PrefViewController"),
      delegate_(std::move(delegate)) {}

PrefViewController::~PrefViewController() = default;

std::shared_ptr<PrefViewController> PrefViewController::create(std::weak_ptr<PrefViewControllerDelegate> delegate) {
  return std::make_shared<PrefViewController>(std::move(delegate));
}

std::shared_ptr<PrefViewController> PrefViewController::self() {
  return std::static_pointer_cast<PrefViewController>(shared_from_this());
}

// The presenting screen becomes the delegate, held only weakly, so the settings never keep their
// presenter alive.
void installPrefScreens(LaterScreens& later) {
  later.preferences = [](const std::shared_ptr<BaseController>& screen) -> LaterScreens::Screen {
    return PrefViewController::create(std::weak_ptr<PrefViewControllerDelegate>(screen));
  };
}

// --- Life

void PrefViewController::viewDidLoad() {
  FVUIModalPrefViewController::viewDidLoad();
  setTitle(platform::localized("opt_setting"));
  auto done = platform::BarButtonItem::system(platform::BarButtonSystemItem::Done);
  done->setTarget(self(), &PrefViewController::doDone);
  navigationItem().setRightBarButtonItem(done);
}

void PrefViewController::viewWillAppear(bool animated) {
  FVUIModalPrefViewController::viewWillAppear(animated);
  // Reloading on each appearance shows values changed on a sub-screen, such as a new timeout, once
  // it is popped.
  tableView()->reloadData();
}

void PrefViewController::doDone() {
  viewWillDismiss();
  // The screen never dismisses itself: with the delegate gone, Done only reports the screen
  // closing.
  if (auto delegate = delegate_.lock()) delegate->prefViewControllerOnDone(*this);
}

// --- The table

int PrefViewController::numberOfRowsInSection(platform::TableView&, int section) {
  // These counts must match the rows prefRowAt knows for each section.
  switch (section) {
    case kSectionProfile: return 1;
    case kSectionSend: return 4;
    case kSectionReceive: return 2;
    case kSectionInfo: return 3;
    default: return 0;
  }
}

std::optional<std::string> PrefViewController::titleForHeaderInSection(platform::TableView&, int section) {
  switch (section) {
    case kSectionProfile: return platform::localized("pref_profile");
    case kSectionSend: return platform::localized("pref_send_title");
    case kSectionReceive: return platform::localized("pref_receive_title");
    case kSectionInfo: return platform::localized("pref_info_title");
    default: return std::nullopt;
  }
}

namespace {

// What a row shows; `action` is set for switch rows.
struct PrefRow {
  std::string text;
  std::string detail;
  enum class Kind { Plain, Disclosure, Switch } kind = Kind::Plain;
  bool on = false;
  void (PrefViewController::*action)() = nullptr;
};

// Reads live preference values on every call, so a cell is only as fresh as its last reload; an
// unknown path yields an empty Plain row.
PrefRow prefRowAt(const platform::IndexPath& path) {
  using K = PrefRow::Kind;
  using P = PrefViewController;
  auto text = [](const char* key) { return platform::localized(key); };
  switch (path.section) {
    case P::kSectionProfile:
      // The profile row shows the name itself as its text, with no detail.
      return {PrefManager::getProfileName(), {}, K::Disclosure};
    case P::kSectionSend:
      switch (path.row) {
        case P::kRowSecureKey: {
          const bool mixed = PrefManager::isMixNumNAlphOfSecureKey();
          return {text("pref_secure_key_title"),
                  text(mixed ? "pref_secure_key_number_n_alphabet" : "pref_secure_key_only_numbers"), K::Switch,
                  mixed, &P::onChangedSecureKey};
        }
        case P::kRowTimeout:
          return {text("pref_timeout_title"), PrefManager::getTimeoutString(), K::Disclosure};
        case P::kRowStorageTime:
          return {text("pref_save_to_server_timeout_title"), PrefManager::getFileStorageTimeOnServerString(),
                  K::Disclosure};
        case P::kRowAddDevice:
          // Its switch hands itself to the action: added below.
          return {text("pref_add_device_automatically"), {}, K::Switch,
                  PrefFriends::sharedInstance()->isEnableAddFriendAutomatically()};
      }
      break;
    case P::kSectionReceive:
      if (path.row == P::kRowSaveToAlbum && platform::downloadsFolderIsTheHosts()) {
        // A desktop keeps received files in its download folder and copies
        // nothing into a photo album: the row says where they go instead of
        // offering a switch that would change nothing.
        return {text("pref_received_folder_title"), platform::downloadsFolder(), K::Plain};
      }
      if (path.row == P::kRowSaveToAlbum) {
        const bool save = PrefManager::isSaveToAlbum();
        return {text("pref_save_to_album_title"),
                text(save ? "pref_save_to_album_summary_save" : "pref_save_to_album_summary_no_save"), K::Switch,
                save, &P::onChangedSaveToAlbum};
      }
      if (path.row == P::kRowDiscoverable) {
        const bool discoverable = PrefMakeDiscoverable::sharedInstance()->isEnable();
        return {text("pref_make_discoverable_title"),
                text(discoverable ? "pref_make_discoverable_message_on" : "pref_make_discoverable_message_off"),
                K::Switch, discoverable, &P::onChangedDiscoverable};
      }
      break;
    case P::kSectionInfo:
      // With no kind given, the version row is Plain.
      if (path.row == P::kRowVersion) return {text("pref_info_ver_title"), PrefManager::getVersion()};
      // The FREE_SIZE placeholder is filled with the formatted free disk space.
      if (path.row == P::kRowStorage)
        return {text("pref_info_storage_title"),
                platform::localized("pref_info_storage_summary",
                                    {{"FREE_SIZE", Utils::getStringFileSize(InternalStorageUtils::freeDiskSpace())}})};
      if (path.row == P::kRowFingerprint) {
        auto fingerprint = ownFingerprint();
        // A missing fingerprint shows an empty detail.
        return {text("settings_own_fingerprint"), fingerprint ? *fingerprint : std::string()};
      }
      break;
  }
  return {};
}

}  // namespace

std::shared_ptr<platform::TableViewCell> PrefViewController::cellForRowAtIndexPath(platform::TableView& table,
                                                                                 const platform::IndexPath& path) {
  auto cell = table.dequeueReusableCell(kCellIdentifier);
  // The Subtitle style provides the detail label that carries each row's summary.
  if (!cell) cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Subtitle, kCellIdentifier);
  const PrefRow row = prefRowAt(path);
  cell->textLabel()->setText(row.text);
  cell->textLabel()->setTextAlignment(platform::TextAlignment::Left);
  cell->detailTextLabel()->setText(row.detail);
  // Accessory and selection are reset first because a reused cell may come from a switch or
  // disclosure row.
  cell->setAccessoryView(nullptr);
  cell->setAccessoryType(platform::TableViewCellAccessoryType::None);
  cell->setSelectionStyle(platform::TableViewCellSelectionStyle::Blue);
  switch (row.kind) {
    case PrefRow::Kind::Disclosure:
      cell->setAccessoryType(platform::TableViewCellAccessoryType::DisclosureIndicator);
      break;
    case PrefRow::Kind::Switch: {
      // A new switch is made on each build, so a reload drops the previous switch and its target.
      auto control = std::make_shared<platform::Switch>();
      control->setOn(row.on);
      // Rows with an action flip their flag regardless of the switch; the add-device row has none
      // and gets the handler that takes the switch and stores its state.
      if (row.action) control->addTarget(self(), row.action, platform::kControlEventValueChanged);
      else control->addTarget(self(), &PrefViewController::onChangedAddDeviceAutomatically,
                              platform::kControlEventValueChanged);
      // The switch sits in a plain view of its own frame.
      auto holder = std::make_shared<platform::View>(control->frame());
      holder->addSubview(control);
      cell->setAccessoryView(holder);
      cell->setSelectionStyle(platform::TableViewCellSelectionStyle::None);
      break;
    }
    case PrefRow::Kind::Plain:
      // The information rows: no highlight, yet their taps still count.
      cell->setSelectionStyle(platform::TableViewCellSelectionStyle::None);
      break;
  }
  return cell;
}

void PrefViewController::didSelectRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) {
  // Deselecting first clears the highlight even when the tap leads nowhere.
  table.deselectRowAtIndexPath(path, true);
  switch (path.section) {
    case kSectionProfile:
      showProfileNameAlert();
      break;
    case kSectionSend:
      // The other send rows are switches, so tapping the row itself does nothing.
      if (path.row == kRowTimeout) push(std::make_shared<PrefTimeoutViewController>());
      else if (path.row == kRowStorageTime) push(std::make_shared<PrefFileStorageTimeOnServerViewController>());
      break;
    case kSectionInfo:
      // Info taps return early without resetting, so counts survive between taps on these rows;
      // only a tap elsewhere or reaching the goal clears them.
      if (countInfoTap(path.row)) {
        resetClicks();
        push(std::make_shared<PrefAdvanceModeViewController>());
      }
      return;
    default:
      break;
  }
  // Any tap outside the info section breaks the hidden sequence.
  resetClicks();
}

void PrefViewController::push(std::shared_ptr<platform::ViewController> screen) {
  // Without a navigation controller the push is silently skipped.
  if (auto navigation = navigationController()) navigation->pushViewController(std::move(screen), true);
}

// The sequence is version taps up to kClickFirstTarget, storage taps up to kClickSecondTarget,
// then version taps up to kClickThirdTarget. Version taps raise the first count only while the
// others are zero, and storage taps count only once the first has reached its target, so
// overshooting a target stalls the sequence until a reset. The fingerprint row changes nothing.
bool PrefViewController::countInfoTap(int row) {
  if (row == kRowStorage) {
    if (clickFirst_ == kClickFirstTarget) ++clickSecond_;
    return false;
  }
  if (row != kRowVersion) return false;
  if (clickSecond_ == 0 && clickThird_ == 0) ++clickFirst_;
  else if (clickFirst_ == kClickFirstTarget && clickSecond_ == kClickSecondTarget) ++clickThird_;
  // True only on the tap that brings all three counts to their targets together.
  return clickFirst_ == kClickFirstTarget && clickSecond_ == kClickSecondTarget && clickThird_ == kClickThirdTarget;
}

void PrefViewController::resetClicks() { clickFirst_ = clickSecond_ = clickThird_ = 0; }

void PrefViewController::reloadRow(int section, int row) {
  auto table = tableView();
  // Reloading just this row, unanimated, rebuilds its switch and summary text without touching the
  // rest.
  table->beginUpdates();
  table->reloadRowsAtIndexPaths({platform::IndexPath{section, row}}, platform::TableViewRowAnimation::None);
  table->endUpdates();
}

// --- The switches: each flips the stored flag, whatever the switch shows.

void PrefViewController::onChangedSecureKey() {
  PrefManager::setMixNumNAlphOfSecureKey(!PrefManager::isMixNumNAlphOfSecureKey());
  reloadRow(kSectionSend, kRowSecureKey);
}

void PrefViewController::onChangedSaveToAlbum() {
  PrefManager::setSaveToAlbum(!PrefManager::isSaveToAlbum());
  reloadRow(kSectionReceive, kRowSaveToAlbum);
}

void PrefViewController::onChangedDiscoverable() {
  auto discoverable = PrefMakeDiscoverable::sharedInstance();
  discoverable->setEnable(!discoverable->isEnable());
  // The flag is read back after the write, so publishing or closing follows the stored state.
  if (discoverable->isEnable()) NearbyTaskManager::sharedInstance()->publish();
  else NearbyTaskManager::sharedInstance()->close();
  reloadRow(kSectionReceive, kRowDiscoverable);
}

void PrefViewController::onChangedAddDeviceAutomatically(platform::Switch& control) {
  // Unlike the other switches, this stores what the switch shows, and no row is reloaded since the
  // row has no summary to change.
  PrefFriends::sharedInstance()->setEnableAddFriendAutomatically(control.isOn());
}

// --- The profile-name alert

void PrefViewController::releaseProfileNameAlert() {
  if (!avEditProfileName_) return;
  // A still-open alert is closed with button 0, the cancel button, so only one alert is tracked at
  // a time.
  avEditProfileName_->dismissWithClickedButtonIndex(0, true);
  avEditProfileName_.reset();
}

void PrefViewController::showProfileNameAlert() {
  releaseProfileNameAlert();
  const std::string name = PrefManager::getProfileName();
  // The current name is both the alert's message and the field's starting text;
  // clickedButtonAtIndex treats index 1, after cancel, as confirm.
  auto alert = std::make_shared<platform::AlertView>(
      platform::localized("pref_change_name"), name, std::weak_ptr<platform::AlertViewDelegate>(self()),
      platform::localized("btn_cancel"), std::vector<std::string>{platform::localized("btn_confirm")});
  alert->setAlertViewStyle(platform::AlertViewStyle::PlainTextInput);
  auto field = alert->textFieldAtIndex(0);
  field->setText(name);
  field->setReturnKeyType(platform::ReturnKeyType::Done);
  // Making this screen the field's delegate brings the length limit and Return handling into play.
  field->setDelegate(std::weak_ptr<platform::TextFieldDelegate>(self()));
  avEditProfileName_ = alert;
  alert->show();
}

void PrefViewController::changeProfileName(const std::string& name) {
  PrefManager::setProfileName(name);
  // The device record at the key server carries the name; peers, nearby
  // ones too, are shown the name it holds.
  ClientVersionChecker::sharedInstance()->run();
}

bool PrefViewController::shouldChangeCharactersInRange(platform::TextField& field, platform::TextRange,
                                                       const std::string& replacement) {
  // A deletion is always taken, so that a name that came from elsewhere
  // longer than the limit can still be shortened.
  if (replacement.empty()) return true;
  // Lengths are in UTF-16 units and the limit is strict: with 10 units present, a 2-unit insert is
  // taken only if 12 is below kProfileNameLimit.
  return platform::utf16Length(field.text()) + platform::utf16Length(replacement) < kProfileNameLimit;
}

bool PrefViewController::textFieldShouldReturn(platform::TextField& field) {
  // An empty field on Return saves nothing, and this code leaves the alert open.
  if (field.text().empty()) return true;
  changeProfileName(field.text());
  tableView()->reloadData();
  // This path saves the name without the status event the confirm button records.
  if (avEditProfileName_) avEditProfileName_->dismissWithClickedButtonIndex(0, true);
  return true;
}

void PrefViewController::clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) {
  // Alerts other than the tracked profile-name alert are ignored.
  if (&alert != avEditProfileName_.get()) return;
  if (buttonIndex == 1) {
    const auto field = alert.textFieldAtIndex(0);
    // Confirming an empty field keeps the old name.
    if (field && !field->text().empty()) {
      changeProfileName(field->text());
      StatusEvent::sharedInstance().onClick(static_cast<std::int32_t>(StatusEventClickCode::ChangedProfile));
    }
  }
  // The table reloads whichever button closed the alert, so the profile row shows the stored name.
  tableView()->reloadData();
}

}  // namespace fv
