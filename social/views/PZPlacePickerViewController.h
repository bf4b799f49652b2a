#pragma once
// PZPlacePickerViewController searches for places around a position,
// optionally matching a search text, and lets the person pick one; picks,
// data changes and errors go to its delegate. While the person types, at
// most one search runs every 2 s: loadData() searches at once when no
// throttle is running and otherwise only marks the text as changed for the
// next tick. A result from the response cache shows at once and a network
// search replaces it straight after. It follows the active session unless
// given one, and empties itself when its session closes.
//
// Main thread only; the throttle runs on the current run loop. Make it with
// create(), which runs initialize() once the object is owned. Easy to get
// wrong: a position that is not a finite coordinate searches nothing (it
// would reach the server as "nan,nan"); the reason goes to the
// "developer_errors" log.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/core/Error.h"
#include "platform/runtime/Subscription.h"
#include "social/requests/PZRequest.h"
#include "social/views/PZGraphObjectPagingLoader.h"
#include "social/views/PZGraphObjectTableDataSource.h"
#include "social/views/PZGraphObjectTableSelection.h"
#include "social/views/PZViewController.h"

namespace platform {
class ActivityIndicator;
class TableView;
class Timer;
}

namespace fv {

class PZCacheDescriptor;
class PZPlacePickerCacheDescriptor;
class PZPlacePickerViewController;
class PZSession;

// Every message does nothing (or shows the place) unless overridden.
class PZPlacePickerDelegate : public PZViewControllerDelegate {
 public:
  virtual void placePickerViewControllerDataDidChange(PZPlacePickerViewController&) {}
  virtual void placePickerViewControllerSelectionDidChange(PZPlacePickerViewController&) {}
  virtual bool placePickerViewControllerShouldIncludePlace(PZPlacePickerViewController&, const PZGraphObjectRef&) {
    return true;
  }
  virtual void placePickerViewControllerHandleError(PZPlacePickerViewController&, const platform::Error&) {}
};

class PZPlacePickerViewController : public PZViewController,
                                    public PZGraphObjectViewControllerDelegate,
                                    public PZGraphObjectSelectionChangedDelegate,
                                    public PZGraphObjectPagingLoaderDelegate {
 public:
  // The response cache's name for place searches.
  static constexpr const char* kCacheIdentity = "PZPlacePicker";
  // At most one search in this many seconds while the search text changes.
  static constexpr double kSearchThrottleInterval = 2.0;
  static constexpr long kDefaultRadiusInMeters = 1000;
  static constexpr long kDefaultResultsLimit = 100;

  template <class T = PZPlacePickerViewController, class... Args>
  static std::shared_ptr<T> create(Args&&... args) {
    auto picker = std::make_shared<T>(std::forward<Args>(args)...);
    picker->initialize();
    return picker;
  }
  explicit PZPlacePickerViewController(std::string nibName = {});
  ~PZPlacePickerViewController() override;
  // Builds the data source, selection and loader; create() runs it.
  void initialize();

  // --- Properties.
  const std::shared_ptr<platform::ActivityIndicator>& spinner() const { return spinner_; }
  const std::shared_ptr<platform::TableView>& tableView() const { return tableView_; }
  const std::set<std::string>& fieldsForRequest() const { return fieldsForRequest_; }
  void setFieldsForRequest(std::set<std::string> fields) { fieldsForRequest_ = std::move(fields); }
  bool itemPicturesEnabled() const { return dataSource_ && dataSource_->itemPicturesEnabled(); }
  void setItemPicturesEnabled(bool on) { if (dataSource_) dataSource_->setItemPicturesEnabled(on); }
  PZLocationCoordinate locationCoordinate() const { return locationCoordinate_; }
  void setLocationCoordinate(PZLocationCoordinate coordinate) { locationCoordinate_ = coordinate; }
  long radiusInMeters() const { return radiusInMeters_; }
  void setRadiusInMeters(long radius) { radiusInMeters_ = radius; }
  long resultsLimit() const { return resultsLimit_; }
  void setResultsLimit(long limit) { resultsLimit_ = limit; }
  const std::string& searchText() const { return searchText_; }
  void setSearchText(std::string text) { searchText_ = std::move(text); }
  const std::shared_ptr<PZSession>& session() const { return session_; }
  // Observes the new session; tracking the active session is on exactly
  // when it is null.
  void setSession(std::shared_ptr<PZSession> session);
  bool trackActiveSession() const { return trackActiveSession_; }
  // The first selected place still shown; null when none.
  PZGraphObjectRef selection() const;
  const std::shared_ptr<PZGraphObjectTableDataSource>& dataSource() const { return dataSource_; }
  const std::shared_ptr<PZGraphObjectTableSelection>& selectionManager() const { return selectionManager_; }
  const std::shared_ptr<PZGraphObjectPagingLoader>& loader() const { return loader_; }
  // The throttle while it runs; null otherwise.
  const std::shared_ptr<platform::Timer>& searchTextChangedTimer() const { return searchTextChangedTimer_; }
  std::shared_ptr<PZPlacePickerDelegate> placeDelegate() const;

  // --- Operations.
  // Searches on the session (the active one while tracking), at once or at
  // the throttle's next tick.
  void loadData();
  void updateView();
  void clearSelection();
  // Takes the search of a descriptor this class made; raises
  // "com.plaza.sdk:InvalidOperationException" for any other.
  void configureUsingCachedDescriptor(const std::shared_ptr<PZCacheDescriptor>& descriptor);

  static std::shared_ptr<PZPlacePickerCacheDescriptor> cacheDescriptorWithLocationCoordinate(
      PZLocationCoordinate coordinate, long radiusInMeters, std::string searchText, long resultsLimit,
      std::optional<std::set<std::string>> fieldsForRequest);
  // The "search" request with the fields the picker shows; null when the
  // coordinate is not finite.
  static std::shared_ptr<PZRequest> requestForPlacesSearchAtCoordinate(PZLocationCoordinate coordinate,
                                                                      long radiusInMeters, long resultsLimit,
                                                                      const std::string& searchText,
                                                                      const std::set<std::string>& fields,
                                                                      PZGraphObjectTableDataSource& dataSource,
                                                                      const std::shared_ptr<PZSession>& session);

  // --- PZViewController.
  void viewDidLoad() override;
  void logAppEvents(bool cancelled) override;

  // --- The table's parts' delegates.
  std::string titleOfItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& item) override;
  std::optional<std::string> subtitleOfItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& item) override;
  std::optional<std::string> pictureUrlOfItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& item) override;
  bool filterIncludesItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& item) override;
  void graphObjectTableSelectionDidChange(PZGraphObjectTableSelection&) override;
  void pagingLoaderWillLoadURL(PZGraphObjectPagingLoader&, const std::string& url) override;
  void pagingLoaderDidLoadData(PZGraphObjectPagingLoader&, const platform::Value& page) override;
  void pagingLoaderDidFinishLoading(PZGraphObjectPagingLoader&) override;
  void pagingLoaderHandleError(PZGraphObjectPagingLoader&, const platform::Error& error) override;
  void pagingLoaderWasCancelled(PZGraphObjectPagingLoader&) override;

 private:
  enum class RoundTrip { SkipIfCached, Always };
  void loadDataPostThrottle(RoundTrip roundTrip);
  void searchTextChangedTimerFired();
  void clearData();
  std::uint64_t perfTag() const { return reinterpret_cast<std::uintptr_t>(this); }

  std::shared_ptr<platform::ActivityIndicator> spinner_;
  std::shared_ptr<platform::TableView> tableView_;
  std::set<std::string> fieldsForRequest_;
  PZLocationCoordinate locationCoordinate_;
  long radiusInMeters_ = kDefaultRadiusInMeters;
  long resultsLimit_ = kDefaultResultsLimit;
  std::string searchText_;
  std::shared_ptr<PZSession> session_;
  platform::Subscription sessionState_;
  std::shared_ptr<PZGraphObjectTableDataSource> dataSource_;
  std::shared_ptr<PZGraphObjectTableSelection> selectionManager_;
  std::shared_ptr<PZGraphObjectPagingLoader> loader_;
  std::shared_ptr<platform::Timer> searchTextChangedTimer_;
  bool trackActiveSession_ = true;
  bool hasSearchTextChangedSinceLastQuery_ = false;
};

}  // namespace fv
