/*
 * Shows the friends of a user in a sectioned, sorted table and reports picks, data changes and
 * errors to a PZFriendPickerDelegate. initialize wires a data source, a selection manager and a
 * paging loader, each with the picker as delegate; viewDidLoad binds them to the table and
 * spinner. loadData chooses a session, builds a "<user>/friends" request and starts the loader,
 * allowing a cached answer. A cached answer schedules a network reload after
 * kCachedListRefreshDelay. A session subscription clears list, selection and loader when the
 * session closes.
 */
#include "social/views/PZFriendPickerViewController.h"

#include <algorithm>

#include "platform/core/Format.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/View.h"
#include "social/base/PZError.h"
#include "social/base/PZLogger.h"
#include "social/base/PZUtility.h"
#include "social/appevents/PZAppEvents.h"
#include "social/graph/PZGraphObject.h"
#include "social/requests/PZErrorUtility.h"
#include "social/requests/PZRequest.h"
#include "social/session/PZSession.h"
#include "social/views/PZFriendPickerCacheDescriptor.h"
#include "social/views/PZGraphObjectTableCell.h"
#include "social/views/PZImages.h"
#include "social/views/PZPickerParts.h"

namespace fv {

namespace {

// Logging behavior under which viewDidLoad registers a start time and the first loaded page logs
// its timestamp, keyed by perfTag.
constexpr const char* kFriendPickerPerfBehavior = "perf_characteristics";
// The exact text thrown by configureUsingCachedDescriptor; the test compares it character for
// character.
constexpr const char* kFriendPickerWrongDescriptorReason =
    "PZFriendPickerViewController: An attempt was made to configure an instance with a cache descriptor object that "
    "was not created by the PZFriendPickerViewController class";

// A null user, a missing or non-string value, and an empty string all give nullopt, so callers
// treat them alike.
std::optional<std::string> friendNameField(const PZGraphObjectRef& user, const char* field) {
  const platform::Value value = user ? user->objectForKey(field) : platform::Value();
  if (!value.isString() || value.asString().empty()) return std::nullopt;
  return value.asString();
}

// The first name, and the middle name after one space when there is one.
std::optional<std::string> firstAndMiddleName(const PZGraphObjectRef& user) {
  auto first = friendNameField(user, "first_name");
  auto middle = friendNameField(user, "middle_name");
  // For first "Bob" and middle "Ray" this gives "Bob Ray"; without a first name the middle name is
  // dropped too.
  if (first && middle) return platform::format("%@ %@", *first, *middle);
  return first;
}

}  // namespace

PZFriendPickerViewController::PZFriendPickerViewController(std::string nibName)
    : PZViewController(std::move(nibName)) {}

PZFriendPickerViewController::~PZFriendPickerViewController() {
  // Cancelling and detaching keep a load still in flight from calling back into a destroyed
  // picker.
  if (loader_) {
    loader_->cancel();
    loader_->setDelegate({});
  }
  if (dataSource_) dataSource_->setControllerDelegate({});
}

void PZFriendPickerViewController::initialize() {
  // shared_from_this needs the object already owned by a shared_ptr, so this must run after
  // construction, as create() does.
  auto self = std::static_pointer_cast<PZFriendPickerViewController>(shared_from_this());
  // The data source comes first because the selection manager and the loader are both built on it.
  dataSource_ = std::make_shared<PZGraphObjectTableDataSource>();
  dataSource_->setDefaultPicture(PZFriendPickerViewDefaultPNG::image());
  dataSource_->setControllerDelegate(std::static_pointer_cast<PZGraphObjectViewControllerDelegate>(self));
  dataSource_->setItemTitleSuffixEnabled(true);

  selectionManager_ = PZGraphObjectTableSelection::create(dataSource_);
  selectionManager_->setDelegate(std::static_pointer_cast<PZGraphObjectSelectionChangedDelegate>(self));

  loader_ = PZGraphObjectPagingLoader::create(dataSource_, PZGraphObjectPagingMode::Immediate);
  loader_->setDelegate(std::static_pointer_cast<PZGraphObjectPagingLoaderDelegate>(self));

  // Called once the selection manager exists, so the setting reaches it as well as the field.
  setAllowsMultipleSelection(true);
  setItemPicturesEnabled(true);
  userID_ = "me";
  sortOrdering_ = PZFriendSortOrdering::ByFirstName;
  displayOrdering_ = PZFriendDisplayOrdering::FirstNameFirst;
  trackActiveSession_ = true;
  // The delegate is left empty; callers set it afterwards, as the test fixture does.
  setDelegate({});
}

std::shared_ptr<PZFriendPickerDelegate> PZFriendPickerViewController::friendDelegate() const {
  // Null when no delegate is set or it is not a PZFriendPickerDelegate; every callback below then
  // does nothing.
  return std::dynamic_pointer_cast<PZFriendPickerDelegate>(delegate());
}

void PZFriendPickerViewController::setAllowsMultipleSelection(bool allows) {
  allowsMultipleSelection_ = allows;
  if (selectionManager_) selectionManager_->setAllowsMultipleSelection(allows);
}

void PZFriendPickerViewController::viewDidLoad() {
  PZViewController::viewDidLoad();
  PZLogger::registerCurrentTime(kFriendPickerPerfBehavior, perfTag());
  // Fills tableView_ and spinner_; until this runs both are null, which later methods check for.
  addPickerTableAndSpinner(*canvasView(), tableView_, spinner_);
  // Reapplies the stored flag, which may have been set before the view existed.
  selectionManager_->setAllowsMultipleSelection(allowsMultipleSelection_);
  tableView_->setDelegate(selectionManager_);
  dataSource_->bindTableView(*tableView_);
  loader_->setTableView(tableView_);
}

void PZFriendPickerViewController::setSession(std::shared_ptr<PZSession> session) {
  // Returning for the same session keeps its existing close subscription.
  if (session == session_) return;
  // The old subscription is dropped before the swap, so closing the previous session no longer
  // clears this picker.
  sessionState_ = platform::Subscription();
  session_ = std::move(session);
  std::weak_ptr<PZFriendPickerViewController> weakSelf = std::static_pointer_cast<PZFriendPickerViewController>(shared_from_this());
  // A weak reference keeps the subscription from holding the picker alive.
  sessionState_ = onPickerSessionClosed(session_, [weakSelf] {
    if (auto self = weakSelf.lock()) self->clearData();
  });
  if (loader_) loader_->setSession(session_);
  // Tracking turns on exactly when the session is null, so a session given by the caller stops the
  // picker following the active one.
  trackActiveSession_ = session_ == nullptr;
}

void PZFriendPickerViewController::clearData() {
  dataSource_->clearGraphObjects();
  // The table pointer may be null when the view was never loaded.
  selectionManager_->clearSelectionInTableView(tableView_.get());
  if (tableView_) tableView_->reloadData();
  // Resetting the loader after clearing drops any paging state tied to the old list.
  loader_->reset();
}

void PZFriendPickerViewController::loadData() {
  // With no session, or when tracking and the active session has changed, the active open session
  // is adopted.
  if (!session_ || (trackActiveSession_ && session_ != PZSession::activeSessionIfOpen())) {
    setSession(PZSession::activeSessionIfOpen());
    // setSession just turned tracking off for a non-null session; this restores it, since the
    // session came from the active one.
    trackActiveSession_ = true;
  }
  loadDataSkippingRoundTripIfCached(true);
}

void PZFriendPickerViewController::loadDataSkippingRoundTripIfCached(bool skip) {
  // Without a session nothing loads and no error is reported.
  if (!session_) return;
  auto request = requestForLoadData();
  if (!request) {
    // Only a user id that cannot be one path segment gets here, such as "", "." or ".."; a missing
    // id means "me" and never fails.
    reportError(platform::Error(
        kPZErrorDomain, kPZFriendPickerInvalidUserIDCode,
        {{platform::kLocalizedDescriptionKey, platform::format("No user can be named \"%@\"", userID_.value_or(""))}}));
    return;
  }
  // skip=true lets the loader answer from the cache without a network round trip.
  loader_->startLoadingWithRequest(request, std::string(kCacheIdentity), skip);
}

std::shared_ptr<PZRequest> PZFriendPickerViewController::requestForLoadData() {
  const bool byLast = sortOrdering_ == PZFriendSortOrdering::ByLastName;
  // Sorting uses the chosen name first and the other two as tie-breaks, so ByLastName orders by
  // last, then first, then middle name.
  dataSource_->setSortingByFields(byLast ? std::vector<std::string>{"last_name", "first_name", "middle_name"}
                                         : std::vector<std::string>{"first_name", "middle_name", "last_name"},
                                  true);
  // Sections follow the same name that leads the sort.
  dataSource_->setGroupByField(byLast ? "last_name" : "first_name");
  dataSource_->setUseCollation(true);
  // A missing user id falls back to "me".
  return requestWithUserID(userID_.value_or("me"), fieldsForRequest_, *dataSource_, session_);
}

std::shared_ptr<PZRequest> PZFriendPickerViewController::requestWithUserID(const std::optional<std::string>& userID,
                                                                         const std::set<std::string>& fields,
                                                                         PZGraphObjectTableDataSource& dataSource,
                                                                         const std::shared_ptr<PZSession>& session) {
  // The id is one segment: "x/../me/feed" or "a?b" must not reach another path.
  const auto segment = PZRequest::graphPathSegment(userID.value_or("me"));
  // Null tells both callers that no request exists: the picker reports an error, the descriptor
  // fetches nothing.
  if (!segment) return nullptr;
  auto request = PZRequest::requestForGraphPath(platform::format("%@/friends", *segment));
  request->setSession(session);
  // On a retina display the picture is asked for at 100×100.
  const char* picture = PZUtility::isRetinaDisplay() ? "picture.width(100).height(100)" : "picture";
  request->parameters().set(
      "fields", dataSource.fieldsForRequestIncluding(fields, {"id", "name", "first_name", "middle_name", "last_name",
                                                              picture}));
  return request;
}

void PZFriendPickerViewController::updateView() {
  // Updating the data source re-runs the delegate's filter, so friends it now hides drop out of
  // the rows and of selection().
  dataSource_->update();
  if (tableView_) tableView_->reloadData();
}

std::vector<PZGraphObjectRef> PZFriendPickerViewController::selection() const {
  std::vector<PZGraphObjectRef> shown;
  for (const auto& user : selectionManager_->selection()) {
    // Picks with no index path, such as friends hidden by the filter or cleared from the list, are
    // left out; the rest keep the manager's order.
    if (dataSource_->indexPathForItem(user)) shown.push_back(user);
  }
  return shown;
}

void PZFriendPickerViewController::setSelection(const std::vector<PZGraphObjectRef>& users) {
  // The table may be null before the view loads.
  selectionManager_->selectItems(users, tableView_.get());
}

void PZFriendPickerViewController::clearSelection() {
  selectionManager_->clearSelectionInTableView(tableView_.get());
}

void PZFriendPickerViewController::configureUsingCachedDescriptor(
    const std::shared_ptr<PZCacheDescriptor>& descriptor) {
  auto friends = std::dynamic_pointer_cast<PZFriendPickerCacheDescriptor>(descriptor);
  // Any descriptor that is not a PZFriendPickerCacheDescriptor, null included, throws.
  if (!friends) throw platform::Exception(kPZInvalidOperationException, kFriendPickerWrongDescriptorReason);
  // A missing user id is copied as missing and loads as "me".
  setUserID(friends->userID());
  setFieldsForRequest(friends->fieldsForRequest());
}

std::shared_ptr<PZFriendPickerCacheDescriptor> PZFriendPickerViewController::cacheDescriptor() {
  // Default arguments: no user id, so "me", and no extra fields.
  return PZFriendPickerCacheDescriptor::create();
}

std::shared_ptr<PZFriendPickerCacheDescriptor> PZFriendPickerViewController::cacheDescriptorWithUserID(
    std::optional<std::string> userID, std::optional<std::set<std::string>> fieldsForRequest) {
  return PZFriendPickerCacheDescriptor::create(std::move(userID), std::move(fieldsForRequest));
}

void PZFriendPickerViewController::logAppEvents(bool cancelled) {
  PZAppEvents::logImplicitEvent(
      "pz_friend_picker_usage", std::nullopt,
      platform::Dictionary{{"pz_dialog_outcome", cancelled ? "Cancelled" : "Completed"},
                           {"num_friends_picked", static_cast<std::int64_t>(selection().size())}},
      session_);
}

// --- Rows.

std::string PZFriendPickerViewController::titleOfItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& user) {
  // For Bob Ray Lee, FirstNameFirst gives title "Bob Ray" and suffix "Lee"; LastNameFirst gives
  // "Lee" and "Bob Ray".
  const auto title = displayOrdering_ == PZFriendDisplayOrdering::FirstNameFirst ? firstAndMiddleName(user)
                                                                                  : friendNameField(user, "last_name");
  // A friend with no usable name gets an empty title.
  return title.value_or("");
}

std::optional<std::string> PZFriendPickerViewController::titleSuffixOfItem(PZGraphObjectTableDataSource&,
                                                                           const PZGraphObjectRef& user) {
  return displayOrdering_ == PZFriendDisplayOrdering::FirstNameFirst ? friendNameField(user, "last_name")
                                                                     : firstAndMiddleName(user);
}

std::optional<std::string> PZFriendPickerViewController::pictureUrlOfItem(PZGraphObjectTableDataSource&,
                                                                          const PZGraphObjectRef& user) {
  return pickerPictureUrl(user);
}

bool PZFriendPickerViewController::filterIncludesItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& user) {
  auto d = friendDelegate();
  // With no friend delegate every friend is included.
  return !d || d->friendPickerViewControllerShouldIncludeUser(*this, user);
}

void PZFriendPickerViewController::customizeTableCell(PZGraphObjectTableDataSource&, PZGraphObjectTableCell& cell) {
  // The part the list is sorted by is bold.
  const bool sameOrder = static_cast<int>(sortOrdering_) == static_cast<int>(displayOrdering_);
  cell.setBoldTitle(sameOrder);
  cell.setBoldTitleSuffix(!sameOrder);
}

void PZFriendPickerViewController::graphObjectTableSelectionDidChange(PZGraphObjectTableSelection&) {
  if (auto d = friendDelegate()) d->friendPickerViewControllerSelectionDidChange(*this);
}

// --- Loading.

void PZFriendPickerViewController::pagingLoaderWillLoadURL(PZGraphObjectPagingLoader&, const std::string&) {
  // Before viewDidLoad there is no spinner or table to show.
  if (!spinner_ || !tableView_) return;
  PZUtility::centerView(*spinner_, *tableView_);
  spinner_->startAnimating();
}

void PZFriendPickerViewController::pagingLoaderDidLoadData(PZGraphObjectPagingLoader&, const platform::Value&) {
  // Single-shot, so only the first page after viewDidLoad is logged.
  PZLogger::singleShotLogEntryTimestamp(kFriendPickerPerfBehavior, perfTag(), "Friend Picker: first render ");
  if (auto d = friendDelegate()) d->friendPickerViewControllerDataDidChange(*this);
}

void PZFriendPickerViewController::pagingLoaderDidFinishLoading(PZGraphObjectPagingLoader& loader) {
  if (spinner_) spinner_->stopAnimating();
  if (auto d = friendDelegate()) d->friendPickerViewControllerDataDidChange(*this);
  // Only a list served from the cache schedules a reload; the network reload that follows does
  // not, so the cycle stops there.
  if (loader.isResultFromCache()) {
    // The cached list shows now; the network's replaces it shortly.
    std::weak_ptr<PZFriendPickerViewController> weakSelf =
        std::static_pointer_cast<PZFriendPickerViewController>(shared_from_this());
    // The weak reference lets a picker destroyed within the delay skip the reload; skip=false
    // forces the network.
    platform::RunLoop::main()->schedule(platform::Duration(kCachedListRefreshDelay), [weakSelf] {
      if (auto self = weakSelf.lock()) self->loadDataSkippingRoundTripIfCached(false);
    });
  }
}

void PZFriendPickerViewController::pagingLoaderHandleError(PZGraphObjectPagingLoader&, const platform::Error& error) {
  // Load failures and invalid user ids both reach the delegate through this one path.
  reportError(error);
}

void PZFriendPickerViewController::reportError(const platform::Error& error) {
  if (auto d = friendDelegate()) d->friendPickerViewControllerHandleError(*this, error);
}

void PZFriendPickerViewController::pagingLoaderWasCancelled(PZGraphObjectPagingLoader&) {
  // A cancelled load only stops the spinner; the delegate hears nothing.
  if (spinner_) spinner_->stopAnimating();
}

}  // namespace fv
