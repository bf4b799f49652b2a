#pragma once
// PZFriendPickerViewController lists the friends of a user (the signed-in
// user, "me", unless told otherwise) with their pictures, in sections by
// first or last name, and lets the person pick one or several; picks, data
// changes and errors go to its delegate. It loads from the response cache
// first and, when the list came from there, asks the network again 2 s
// later so that the cached list shows at once and the fresh one replaces it.
// It follows the active session unless given one, and empties itself when
// its session closes.
//
// Main thread only. Make it with create() (or create<YourSubclass>()), which
// runs initialize() once the object is owned: the parts it builds hold the
// picker as their delegate. Easy to get wrong: a user id is one path
// segment of the request (escaped); "", "." and ".." load nothing and are
// reported as an error.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Error.h"
#include "platform/runtime/Subscription.h"
#include "social/views/PZGraphObjectPagingLoader.h"
#include "social/views/PZGraphObjectTableDataSource.h"
#include "social/views/PZGraphObjectTableSelection.h"
#include "social/views/PZViewController.h"

namespace platform {
class ActivityIndicator;
class TableView;
}

namespace fv {

class PZCacheDescriptor;
class PZFriendPickerCacheDescriptor;
class PZFriendPickerViewController;
class PZRequest;
class PZSession;

// The graph API's code (domain "com.plaza.sdk") for an invalid parameter:
// what a user id that cannot name a user is reported with.
inline constexpr long kPZFriendPickerInvalidUserIDCode = 100;

// Every message does nothing (or shows the user) unless overridden.
class PZFriendPickerDelegate : public PZViewControllerDelegate {
 public:
  virtual void friendPickerViewControllerDataDidChange(PZFriendPickerViewController&) {}
  virtual void friendPickerViewControllerSelectionDidChange(PZFriendPickerViewController&) {}
  virtual bool friendPickerViewControllerShouldIncludeUser(PZFriendPickerViewController&, const PZGraphObjectRef&) {
    return true;
  }
  virtual void friendPickerViewControllerHandleError(PZFriendPickerViewController&, const platform::Error&) {}
};

// How the list is sorted and shown: by first name (0) or last name (1).
enum class PZFriendSortOrdering : int { ByFirstName = 0, ByLastName = 1 };
enum class PZFriendDisplayOrdering : int { FirstNameFirst = 0, LastNameFirst = 1 };

class PZFriendPickerViewController : public PZViewController,
                                     public PZGraphObjectViewControllerDelegate,
                                     public PZGraphObjectSelectionChangedDelegate,
                                     public PZGraphObjectPagingLoaderDelegate {
 public:
  // The response cache's name for friend lists.
  static constexpr const char* kCacheIdentity = "PZFriendPicker";
  // How long after a list from the cache the network is asked.
  static constexpr double kCachedListRefreshDelay = 2.0;

  template <class T = PZFriendPickerViewController, class... Args>
  static std::shared_ptr<T> create(Args&&... args) {
    auto picker = std::make_shared<T>(std::forward<Args>(args)...);
    picker->initialize();
    return picker;
  }
  explicit PZFriendPickerViewController(std::string nibName = {});
  ~PZFriendPickerViewController() override;
  // Builds the data source, selection and loader; create() runs it.
  void initialize();

  // --- Properties.
  const std::shared_ptr<platform::ActivityIndicator>& spinner() const { return spinner_; }
  const std::shared_ptr<platform::TableView>& tableView() const { return tableView_; }
  bool allowsMultipleSelection() const { return allowsMultipleSelection_; }
  void setAllowsMultipleSelection(bool allows);
  bool itemPicturesEnabled() const { return dataSource_ && dataSource_->itemPicturesEnabled(); }
  void setItemPicturesEnabled(bool on) { if (dataSource_) dataSource_->setItemPicturesEnabled(on); }
  const std::set<std::string>& fieldsForRequest() const { return fieldsForRequest_; }
  void setFieldsForRequest(std::set<std::string> fields) { fieldsForRequest_ = std::move(fields); }
  const std::shared_ptr<PZSession>& session() const { return session_; }
  // Observes the new session; tracking the active session is on exactly
  // when it is null.
  void setSession(std::shared_ptr<PZSession> session);
  const std::optional<std::string>& userID() const { return userID_; }
  void setUserID(std::optional<std::string> userID) { userID_ = std::move(userID); }
  PZFriendSortOrdering sortOrdering() const { return sortOrdering_; }
  void setSortOrdering(PZFriendSortOrdering ordering) { sortOrdering_ = ordering; }
  PZFriendDisplayOrdering displayOrdering() const { return displayOrdering_; }
  void setDisplayOrdering(PZFriendDisplayOrdering ordering) { displayOrdering_ = ordering; }
  bool trackActiveSession() const { return trackActiveSession_; }
  const std::shared_ptr<PZGraphObjectTableDataSource>& dataSource() const { return dataSource_; }
  const std::shared_ptr<PZGraphObjectTableSelection>& selectionManager() const { return selectionManager_; }
  const std::shared_ptr<PZGraphObjectPagingLoader>& loader() const { return loader_; }
  std::shared_ptr<PZFriendPickerDelegate> friendDelegate() const;

  // --- Operations.
  // Loads the list on the session (the active one while tracking), from
  // the cache when it holds it.
  void loadData();
  void updateView();
  void clearSelection();
  // The selected friends still shown, in the order picked.
  std::vector<PZGraphObjectRef> selection() const;
  // Adds these friends to the selection.
  void setSelection(const std::vector<PZGraphObjectRef>& users);
  // Takes the user id and fields of a descriptor this class made; raises
  // "com.plaza.sdk:InvalidOperationException" for any other.
  void configureUsingCachedDescriptor(const std::shared_ptr<PZCacheDescriptor>& descriptor);

  static std::shared_ptr<PZFriendPickerCacheDescriptor> cacheDescriptor();
  static std::shared_ptr<PZFriendPickerCacheDescriptor> cacheDescriptorWithUserID(
      std::optional<std::string> userID, std::optional<std::set<std::string>> fieldsForRequest);
  // "<user>/friends" with the fields the picker shows; null when the user id
  // cannot be one path segment.
  static std::shared_ptr<PZRequest> requestWithUserID(const std::optional<std::string>& userID,
                                                      const std::set<std::string>& fields,
                                                      PZGraphObjectTableDataSource& dataSource,
                                                      const std::shared_ptr<PZSession>& session);

  // --- PZViewController.
  void viewDidLoad() override;
  void logAppEvents(bool cancelled) override;

  // --- The table's parts' delegates.
  std::string titleOfItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& item) override;
  std::optional<std::string> titleSuffixOfItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& item) override;
  std::optional<std::string> pictureUrlOfItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& item) override;
  bool filterIncludesItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& item) override;
  void customizeTableCell(PZGraphObjectTableDataSource&, PZGraphObjectTableCell& cell) override;
  void graphObjectTableSelectionDidChange(PZGraphObjectTableSelection&) override;
  void pagingLoaderWillLoadURL(PZGraphObjectPagingLoader&, const std::string& url) override;
  void pagingLoaderDidLoadData(PZGraphObjectPagingLoader&, const platform::Value& page) override;
  void pagingLoaderDidFinishLoading(PZGraphObjectPagingLoader&) override;
  void pagingLoaderHandleError(PZGraphObjectPagingLoader&, const platform::Error& error) override;
  void pagingLoaderWasCancelled(PZGraphObjectPagingLoader&) override;

 private:
  void loadDataSkippingRoundTripIfCached(bool skip);
  std::shared_ptr<PZRequest> requestForLoadData();
  void clearData();
  void reportError(const platform::Error& error);
  std::uint64_t perfTag() const { return reinterpret_cast<std::uintptr_t>(this); }

  std::shared_ptr<platform::ActivityIndicator> spinner_;
  std::shared_ptr<platform::TableView> tableView_;
  bool allowsMultipleSelection_ = true;
  std::set<std::string> fieldsForRequest_;
  std::shared_ptr<PZSession> session_;
  platform::Subscription sessionState_;
  std::optional<std::string> userID_ = "me";
  PZFriendSortOrdering sortOrdering_ = PZFriendSortOrdering::ByFirstName;
  PZFriendDisplayOrdering displayOrdering_ = PZFriendDisplayOrdering::FirstNameFirst;
  std::shared_ptr<PZGraphObjectTableDataSource> dataSource_;
  std::shared_ptr<PZGraphObjectTableSelection> selectionManager_;
  std::shared_ptr<PZGraphObjectPagingLoader> loader_;
  bool trackActiveSession_ = true;
};

}  // namespace fv
