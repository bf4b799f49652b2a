#pragma once
// SendTo is the screen on which a send to devices runs: it hands the chosen
// content to the session, shows the key the key server returned with its
// countdown, lists the devices the key can be pushed to, offers to park the
// content on the server instead, and moves on to the progress screen once
// a receiver has taken the file list.
//
// Easy to get wrong: countdown ticks and expiry come from the timer's
// thread, possibly after the screen left or from an earlier countdown; they
// are moved to the main loop holding the screen weakly and only the
// running countdown counts. The push-key confirmation keeps the device it
// names, because detection refreshes the list under it. A session that
// ends well after the receiver took the list is not an error here.
//
// Main thread only (apart from the timer's messages); make it with
// std::make_shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/library/CContactPerson.h"
#include "platform/core/Url.h"
#include "platform/ui/tables/IndexPath.h"
#include "platform/ui/tables/TableView.h"
#include "transfer/base/RequestFailure.h"
#include "transfer/base/Timmer.h"
#include "transfer/nearby/DetectDevice.h"
#include "transfer/nearby/DetectPeerDeviceInfo.h"
#include "ui/frame/BaseController.h"
#include "transfer/content/AnyFileInfo.h"
#include "ui/friends/SendKeyViewController.h"
#include "ui/send/STPreUploadeToServer.h"

namespace platform {
class Button;
class Image;
}  // namespace platform

namespace fv {

class PIKAsset;
class STKeyCell;

class SendTo : public BaseController,
               public platform::TableViewDataSource,
               public platform::TableViewDelegate,
               public DetectDeviceDelegate,
               public TimmerDelegate,
               public STPreUploadeToServerDelegate,
               public SendKeyViewControllerDelegate {
 public:
  static constexpr int kSectionKey = 0;
  static constexpr int kSectionDevices = 1;
  static constexpr int kSectionFiles = 2;
  static constexpr int VIEW_COUNT_UNIT_4FILES = 10;
  static constexpr int kAlertStopTag = 0;
  static constexpr platform::Duration kProgressDelay{0.5};
  static constexpr platform::Duration kSelectorDelay{0.5};

  SendTo();
  ~SendTo() override;

  // Installs the send screen, and the progress screen that follows it,
  // into the places that wait for them.
  static void install();

  // --- Content, added before the screen is shown.
  void addSelectedImages(const std::vector<std::shared_ptr<PIKAsset>>& images);
  void addSelectedContacts(const std::vector<platform::Person>& people);
  void addSelectedAnyFiles(const std::vector<AnyFileInfo>& files);
  void addReceivedContent(const platform::Url& url);

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  bool isEnableReceiveContent() const override { return false; }

  // --- The session.
  void TransferManagerOnNotify(TaskState state, DetailedState detailedState, const platform::Value& object) override;
  void TransferManagerReadyForUpload() override;
  void TransferManagerReadyForFiles() override;
  void TransferManagerUpdatedTypedKey() override;

  // --- Devices.
  void runDetectDevice();
  void cancelDetectDevice();
  void DetectDeviceDelegateOnGenerateDeviceList() override;
  void sendKeyViewControllerOnClose() override;

  // --- The countdown (any thread).
  void TimmerTictoc() override;
  void TimmerOnExpired() override;
  void exitByTimeOut();

  // --- Buttons and alerts.
  void onPressedCancel();
  void onPressedSend();
  void STPreUploadeToServerOnNotify(bool upload) override;
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;
  bool alertViewShouldEnableFirstOtherButton(platform::AlertView& alert) override;
  void dismissAlertDialog(platform::AlertView& alert);
  void showConfirmAlertDlg(const platform::IndexPath& path);
  void showAlertNoPermission();

  // Reloads one row, or the whole table without one, on the main thread.
  void drawReloadMainTableView(const std::optional<platform::IndexPath>& path);

  // --- Ways out, each with its main-thread and delayed companions.
  void showTransferProgress();
  void showTransferProgressOnMainThread();
  void showTransferProgressOnMainThread(platform::Duration delay);
  void showUploadToServerProgress();
  void showUploadToServerProgressOnMainThread();
  void showUploadToServerProgressOnMainThread(platform::Duration delay);
  void showUploadFileSelector();
  void showUploadFileSelectorOnMainThread();
  void showUploadFileSelectorOnMainThread(platform::Duration delay);

  // --- The table.
  int numberOfSectionsInTableView(platform::TableView&) override { return 3; }
  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  std::optional<platform::IndexPath> willSelectRowAtIndexPath(platform::TableView&,
                                                              const platform::IndexPath&) override;
  void didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;

  // --- State.
  const std::vector<std::shared_ptr<PIKAsset>>& selectedImages() const { return selectedImages_; }
  const std::vector<CContactPerson>& selectedContacts() const { return selectedContacts_; }
  const std::vector<AnyFileInfo>& selectedAnyFiles() const { return selectedAnyFiles_; }
  const std::vector<platform::Url>& receivedContents() const { return receivedContents_; }
  int viewCount4Files() const { return viewCount4Files_; }
  const std::shared_ptr<DetectDevice>& detectDevice() const { return detectDevice_; }
  const std::shared_ptr<Timmer>& timmer() const { return timmer_; }
  const std::shared_ptr<STKeyCell>& keyCell() const { return keyCell_; }
  const std::shared_ptr<platform::TableView>& mainTableView() const { return mainTableView_; }
  const std::shared_ptr<platform::Button>& btnCancel() const { return btnCancel_; }
  const std::shared_ptr<platform::Button>& btnSend() const { return btnSend_; }
  const std::shared_ptr<platform::AlertView>& alertConfirmDlg() const { return alertConfirmDlg_; }
  // The question for an invitation, while it is open.
  const std::shared_ptr<platform::AlertView>& alertInvitation() const { return alertInvitation_; }
  const std::shared_ptr<STPreUploadeToServer>& preUploadeToServer() const { return preUploadeToServer_; }
  // The device the open push-key confirmation names.
  const std::optional<DetectPeerDeviceInfo>& confirmDevice() const { return confirmDevice_; }

  // What a device row shows: title, subtitle and icon name.
  struct DeviceRow {
    std::string title;
    std::optional<std::string> subtitle;
    std::string icon;
  };
  static DeviceRow deviceRow(const DetectPeerDeviceInfo& device);
  // The device as the push-key confirmation names it.
  static std::string deviceLabel(const DetectPeerDeviceInfo& device);

 protected:
  void viewDidLoadBarbuttonItemLeft() override;

 private:
  std::shared_ptr<SendTo> selfAsSendTo();
  void drawReloadMainTableViewThread(const std::optional<platform::IndexPath>& path);
  // What every way out does first.
  void leave();
  void showTimeoutAlert();
  int fileCount() const;
  std::uint64_t filesSize() const;
  bool hasKey() const;
  std::vector<DetectPeerDeviceInfo> devices() const;
  void dismissConfirmAlert();
  // A server kept to invited devices refused the send: asks for the
  // invitation (`why`: none was given, or the one given does not work).
  void askForInvitation(InvitationRefusal why);
  // Keeps `code` with the server in use and sends the same content again.
  void sendAgainWithInvitation(const std::string& code);

  std::vector<std::shared_ptr<PIKAsset>> selectedImages_;
  std::vector<CContactPerson> selectedContacts_;
  std::vector<AnyFileInfo> selectedAnyFiles_;
  std::vector<platform::Url> receivedContents_;
  // What went to the session, kept for a send made again (the received
  // contents are handed over once, above).
  std::vector<platform::Url> sentContents_;
  std::shared_ptr<DetectDevice> detectDevice_;
  int viewCount4Files_ = VIEW_COUNT_UNIT_4FILES;
  std::shared_ptr<Timmer> timmer_;
  std::shared_ptr<STPreUploadeToServer> preUploadeToServer_;
  std::shared_ptr<STKeyCell> keyCell_;
  std::shared_ptr<platform::ViewController> sendKeyViewController_;
  std::shared_ptr<platform::AlertView> alertConfirmDlg_;
  std::optional<DetectPeerDeviceInfo> confirmDevice_;
  std::shared_ptr<platform::AlertView> alertStop_;
  std::shared_ptr<platform::AlertView> alertInvitation_;
  // Set once the receiver took the file list: the session's end is no
  // longer an error for this screen.
  bool fileListTaken_ = false;
  bool left_ = false;

  std::shared_ptr<platform::TableView> mainTableView_;
  std::shared_ptr<platform::Button> btnCancel_;
  std::shared_ptr<platform::Button> btnSend_;
};

}  // namespace fv
