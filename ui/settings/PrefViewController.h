#pragma once
// PrefViewController is the main settings table, presented over a main
// screen in a navigation controller of its own: the profile name (changed
// in an alert), how keys are made and how long they and parked files last,
// whether received media go to the album, whether this device can be found
// nearby, and the version and free storage. The sub-screens it pushes read
// and write the same preferences; the table is read again at every
// appearance, so their changes show on return.
//
// A hidden sequence of taps on the two information rows (version, then
// storage, then version again, each a fixed number of times) opens the
// advanced screen. A tap anywhere in the other sections starts the
// sequence over; a phase tapped past its count cannot complete until then.
//
// Easy to get wrong: the delegate (the presenter) is held weakly and hears
// prefViewControllerOnDone only from this screen's Done; the sub-screens'
// Done closes the stack without it. Main thread only; make it with
// create().

#include <memory>
#include <string>

#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/TextField.h"
#include "ui/frame/FVUIViewController.h"
#include "ui/frame/MenuDelegates.h"

namespace platform {
class Switch;
}  // namespace platform

namespace fv {

struct LaterScreens;

class PrefViewController : public FVUIModalPrefViewController,
                           public platform::TextFieldDelegate,
                           public platform::AlertViewDelegate {
 public:
  static constexpr const char* kCellIdentifier = "Cell";

  // The sections of the table, in order.
  static constexpr int kSectionProfile = 0;
  static constexpr int kSectionSend = 1;
  static constexpr int kSectionReceive = 2;
  static constexpr int kSectionInfo = 3;
  // Rows of the send section.
  static constexpr int kRowSecureKey = 0;
  static constexpr int kRowTimeout = 1;
  static constexpr int kRowStorageTime = 2;
  static constexpr int kRowAddDevice = 3;
  // Rows of the receive section.
  static constexpr int kRowSaveToAlbum = 0;
  static constexpr int kRowDiscoverable = 1;
  // Rows of the information section.
  static constexpr int kRowVersion = 0;
  static constexpr int kRowStorage = 1;
  // This device's key fingerprint, for another person to compare with what
  // their device shows when this one's key changed.
  static constexpr int kRowFingerprint = 2;

  // The hidden sequence: taps on the version row, then on the storage
  // row, then on the version row again.
  static constexpr int kClickFirstTarget = 7;
  static constexpr int kClickSecondTarget = 3;
  static constexpr int kClickThirdTarget = 2;

  // A profile name is kept below this many UTF-16 units.
  static constexpr std::size_t kProfileNameLimit = 21;

  // initWithDelegate: the counters at zero.
  static std::shared_ptr<PrefViewController> create(std::weak_ptr<PrefViewControllerDelegate> delegate);

  explicit PrefViewController(std::weak_ptr<PrefViewControllerDelegate> delegate = {});
  ~PrefViewController() override;

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void doDone();

  // --- The table.
  int numberOfSectionsInTableView(platform::TableView&) override { return 4; }
  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 const platform::IndexPath& path) override;
  void didSelectRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) override;

  // --- The switches' actions.
  void onChangedSecureKey();
  void onChangedSaveToAlbum();
  void onChangedDiscoverable();
  void onChangedAddDeviceAutomatically(platform::Switch& control);

  // --- The profile-name alert.
  void showProfileNameAlert();
  bool shouldChangeCharactersInRange(platform::TextField& field, platform::TextRange range,
                                     const std::string& replacement) override;
  bool textFieldShouldReturn(platform::TextField& field) override;
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;

  const std::shared_ptr<platform::AlertView>& avEditProfileName() const { return avEditProfileName_; }
  std::shared_ptr<platform::TableView> mainTableView() { return tableView(); }
  int clickFirst() const { return clickFirst_; }
  int clickSecond() const { return clickSecond_; }
  int clickThird() const { return clickThird_; }

 private:
  std::shared_ptr<PrefViewController> self();
  void reloadRow(int section, int row);
  // Pushes a sub-screen on the settings' own navigation stack.
  void push(std::shared_ptr<platform::ViewController> screen);
  void resetClicks();
  // Counts a tap on an information row; true when the sequence is complete.
  bool countInfoTap(int row);
  void releaseProfileNameAlert();
  // Stores a new profile name and tells the key server, so that peers see
  // it now rather than after the next launch.
  void changeProfileName(const std::string& name);

  std::weak_ptr<PrefViewControllerDelegate> delegate_;
  int clickFirst_ = 0;
  int clickSecond_ = 0;
  int clickThird_ = 0;
  std::shared_ptr<platform::AlertView> avEditProfileName_;
};

// Installs the settings where the screen bases find them (LaterScreens
// preferences): made for the screen that opens them, which is their
// delegate.
void installPrefScreens(LaterScreens& later);

}  // namespace fv
