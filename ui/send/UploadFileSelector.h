#pragma once
// UploadFileSelector is the first step of a send: four kinds of content,
// each leading to its picker. A contact chosen in the contact picker goes
// straight to the send screen half a second after the picker has closed
// (so that the closing does not race the push). The contact picker is made
// once and kept.
//
// Main thread only; make it with std::make_shared.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/handoff/PeoplePicker.h"
#include "platform/ui/tables/IndexPath.h"
#include "platform/ui/tables/TableView.h"
#include "ui/frame/BaseController.h"

namespace platform {
class Button;
class Image;
}  // namespace platform

namespace fv {

class UploadFileSelector : public BaseController,
                           public platform::TableViewDataSource,
                           public platform::TableViewDelegate,
                           public platform::PeoplePickerNavigationControllerDelegate,
                           public platform::PersonViewControllerDelegate {
 public:
  // The usage click code of a chosen contact.
  static constexpr std::int32_t kClickSelectContact = 10;
  static constexpr platform::Duration kSendPersonDelay{0.5};

  UploadFileSelector();

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void onPressedCancel();

  // --- The table
  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  void didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  // Reloads one row, or the whole table without one, on the main thread.
  void drawReloadMainTableView(const std::optional<platform::IndexPath>& path);

  // --- The pickers of the rows
  void showPhotoPickerController();
  void showVideoPickerController();
  void showPeoplePickerController();
  void showAnyFilePickerController();

  // --- The contact picker
  bool shouldContinueAfterSelectingPerson(platform::PeoplePickerNavigationController&,
                                          const platform::Person&) override;
  bool shouldContinueAfterSelectingPerson(platform::PeoplePickerNavigationController&, const platform::Person&,
                                          platform::PersonProperty, int) override;
  void peoplePickerNavigationControllerDidCancel(platform::PeoplePickerNavigationController&) override;
  // A person's card shown for this screen neither calls nor mails.
  bool shouldPerformDefaultActionForPerson(platform::PersonViewController&, const platform::Person&,
                                           platform::PersonProperty, int) override;
  void sendPerson(const platform::Person& person);

  const std::vector<std::string>& fileTypeItems() const { return mFileTypeItems_; }
  const std::shared_ptr<platform::TableView>& mainTableView() const { return mainTableView_; }
  const std::shared_ptr<platform::Button>& btnCancel() const { return btnCancel_; }
  const std::shared_ptr<platform::PeoplePickerNavigationController>& peoplePicker() const { return peoplePicker_; }

 private:
  std::shared_ptr<UploadFileSelector> selfAsSelector();
  void pushPicker(const std::shared_ptr<platform::ViewController>& picker);
  void drawReloadMainTableViewThread(const std::optional<platform::IndexPath>& path);

  std::vector<std::string> mFileTypeItems_;
  std::vector<std::shared_ptr<const platform::Image>> icons_;  // image, video, contact, files
  std::shared_ptr<platform::PeoplePickerNavigationController> peoplePicker_;
  std::shared_ptr<platform::TableView> mainTableView_;
  std::shared_ptr<platform::Button> btnCancel_;
};

}  // namespace fv
