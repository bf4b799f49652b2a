/*
 * Runs a place search behind a picker table and routes its results to a PZPlacePickerDelegate.
 * loadData() chooses the session and throttles searches with a repeating run-loop timer.
 * loadDataPostThrottle() builds the request and hands it to the paging loader, which fills the
 * data source and reports back through the pagingLoader callbacks. The data source asks this class
 * for each row's title, subtitle, picture and inclusion, and the selection manager reports picks;
 * both go on to the delegate when one is set. initialize() must run first, because most members
 * dereference the data source, selection and loader it builds.
 */
#include "social/views/PZPlacePickerViewController.h"

#include <cmath>
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/device/Locale.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/View.h"
#include "social/base/PZError.h"
#include "social/base/PZLogger.h"
#include "social/base/PZUtility.h"
#include "social/appevents/PZAppEvents.h"
#include "social/graph/PZGraphObject.h"
#include "social/session/PZSession.h"
#include "social/views/PZImages.h"
#include "social/views/PZPickerParts.h"
#include "social/views/PZPlacePickerCacheDescriptor.h"

namespace fv {

namespace {

// The log behaviour that holds the time from viewDidLoad to the first loaded page. Entries are
// keyed by perfTag(), so each picker instance is timed separately.
constexpr const char* kPlacePickerPerfBehavior = "perf_characteristics";
// The reason text of the exception configureUsingCachedDescriptor raises for a descriptor of any
// other class.
constexpr const char* kPlacePickerWrongDescriptorReason =
    "PZPlacePickerViewController: An attempt was made to configure an instance with a cache descriptor object that "
    "was not created by the PZPlacePickerViewController class";

// NaN and both infinities fail. requestForPlacesSearchAtCoordinate uses this test to refuse to
// build a request at all.
bool isFiniteCoordinate(PZLocationCoordinate coordinate) {
  return std::isfinite(coordinate.latitude) && std::isfinite(coordinate.longitude);
}

// The check-ins as the current locale writes a count; only a number counts
// (a reply may carry text, null or an object in its place).
std::optional<std::string> wereHereText(const platform::Value& count) {
  std::optional<long long> number;
  if (count.isInt()) {
    number = count.asInt();
  } else if (count.isDouble() && std::isfinite(count.asDouble()) && std::fabs(count.asDouble()) < 9e18) {
    number = static_cast<long long>(count.asDouble());
  }
  // With no number the count part is left out, so the subtitle keeps only the category.
  if (!number) return std::nullopt;
  // Grouping follows the current locale, so 1234 becomes "1,234" in English and "1.234" in German.
  // The localized format then takes it as its %@ argument.
  return platform::format(PZUtility::localizedStringForKey("PZPPVC:NumWereHere", "%@ were here"),
                          platform::formatGroupedInteger(*number));
}

}  // namespace

// Members are built in initialize(), not here, because that step needs shared_from_this(), which
// is not usable inside a constructor.
PZPlacePickerViewController::PZPlacePickerViewController(std::string nibName)
    : PZViewController(std::move(nibName)) {}

// Cancels any load and clears the delegates that the loader and data source hold, so neither calls
// back into a dying object. The throttle is invalidated so its callback stops firing.
PZPlacePickerViewController::~PZPlacePickerViewController() {
  if (searchTextChangedTimer_) searchTextChangedTimer_->invalidate();
  if (loader_) {
    loader_->cancel();
    loader_->setDelegate({});
  }
  if (dataSource_) dataSource_->setControllerDelegate({});
}

void PZPlacePickerViewController::initialize() {
  // shared_from_this() fails unless a shared_ptr already owns the object, which is why create()
  // calls this only after make_shared.
  auto self = std::static_pointer_cast<PZPlacePickerViewController>(shared_from_this());
  dataSource_ = std::make_shared<PZGraphObjectTableDataSource>();
  dataSource_->setDefaultPicture(PZPlacePickerViewGenericPlacePNG::image());
  dataSource_->setControllerDelegate(std::static_pointer_cast<PZGraphObjectViewControllerDelegate>(self));
  dataSource_->setItemSubtitleEnabled(true);

  // The selection is built over the data source, so that must exist first. With multiple selection
  // off, a new pick replaces the previous one.
  selectionManager_ = PZGraphObjectTableSelection::create(dataSource_);
  selectionManager_->setDelegate(std::static_pointer_cast<PZGraphObjectSelectionChangedDelegate>(self));
  selectionManager_->setAllowsMultipleSelection(false);

  // The loader writes its pages into the same data source the table shows.
  loader_ = PZGraphObjectPagingLoader::create(dataSource_, PZGraphObjectPagingMode::AsNeeded);
  loader_->setDelegate(std::static_pointer_cast<PZGraphObjectPagingLoaderDelegate>(self));

  // Sets again the defaults the member initialisers already gave: 1000 m and 100 results.
  resultsLimit_ = kDefaultResultsLimit;
  radiusInMeters_ = kDefaultRadiusInMeters;
  // Must follow the data source's creation, because this setter does nothing while dataSource_ is
  // null.
  setItemPicturesEnabled(true);
  trackActiveSession_ = true;
  // With no delegate, placeDelegate() returns null and every delegate hook is skipped.
  setDelegate({});
}

std::shared_ptr<PZPlacePickerDelegate> PZPlacePickerViewController::placeDelegate() const {
  // Null when no delegate is set or the delegate is not a PZPlacePickerDelegate; callers then
  // include every place and report nothing.
  return std::dynamic_pointer_cast<PZPlacePickerDelegate>(delegate());
}

void PZPlacePickerViewController::viewDidLoad() {
  PZViewController::viewDidLoad();
  // Starts the timing that pagingLoaderDidLoadData closes with its "first render" entry.
  PZLogger::registerCurrentTime(kPlacePickerPerfBehavior, perfTag());
  // Creates the table and spinner. Until this runs, tableView_ and spinner_ are null, which is why
  // other methods check them before use.
  addPickerTableAndSpinner(*canvasView(), tableView_, spinner_);
  tableView_->setDelegate(selectionManager_);
  dataSource_->bindTableView(*tableView_);
  loader_->setTableView(tableView_);
}

void PZPlacePickerViewController::setSession(std::shared_ptr<PZSession> session) {
  // Setting the same session again keeps the subscription and the tracking flag as they are.
  if (session == session_) return;
  // Drops the old subscription first, so a later close of the previous session no longer empties
  // this picker.
  sessionState_ = platform::Subscription();
  session_ = std::move(session);
  std::weak_ptr<PZPlacePickerViewController> weakSelf = std::static_pointer_cast<PZPlacePickerViewController>(shared_from_this());
  // The callback holds only a weak pointer, so the subscription never keeps the picker alive. A
  // close empties the rows, the selection and the loader.
  sessionState_ = onPickerSessionClosed(session_, [weakSelf] {
    if (auto self = weakSelf.lock()) self->clearData();
  });
  if (loader_) loader_->setSession(session_);
  // An explicit session turns tracking off, and setting null turns it on again.
  trackActiveSession_ = session_ == nullptr;
}

void PZPlacePickerViewController::clearData() {
  dataSource_->clearGraphObjects();
  selectionManager_->clearSelectionInTableView(tableView_.get());
  if (tableView_) tableView_->reloadData();
  loader_->reset();
}

void PZPlacePickerViewController::loadData() {
  // While tracking, a change of the active session is taken up here. activeSessionIfOpen() may
  // give null, and loadDataPostThrottle then sends nothing.
  if (!session_ || (trackActiveSession_ && session_ != PZSession::activeSessionIfOpen())) {
    setSession(PZSession::activeSessionIfOpen());
    // setSession turns tracking off whenever the active session it was given is not null, so it is
    // turned back on here.
    trackActiveSession_ = true;
  }
  // A running throttle means a search ran within the current interval. This only marks the text as
  // changed, so that the next tick searches with the latest text.
  if (searchTextChangedTimer_) {
    hasSearchTextChangedSinceLastQuery_ = true;
    return;
  }
  std::weak_ptr<PZPlacePickerViewController> weakSelf =
      std::static_pointer_cast<PZPlacePickerViewController>(shared_from_this());
  // Repeats every 2 s until a tick finds no change. For example, calls at 0, 0.5 and 1.0 s search
  // at 0 s with the first text, then at the 2 s tick with the last.
  searchTextChangedTimer_ =
      platform::RunLoop::current()->scheduleRepeating(platform::Duration(kSearchThrottleInterval), [weakSelf] {
        if (auto self = weakSelf.lock()) self->searchTextChangedTimerFired();
      });
  // This first search may be answered from the cache; pagingLoaderDidFinishLoading then issues the
  // network search.
  loadDataPostThrottle(RoundTrip::SkipIfCached);
}

void PZPlacePickerViewController::searchTextChangedTimerFired() {
  // The text changed during the last interval: search now and keep the timer running for another
  // tick.
  if (hasSearchTextChangedSinceLastQuery_) {
    loadDataPostThrottle(RoundTrip::SkipIfCached);
    return;
  }
  // No change, so the timer is stopped and cleared, and the next loadData() searches at once
  // again.
  if (searchTextChangedTimer_) searchTextChangedTimer_->invalidate();
  searchTextChangedTimer_.reset();
}

void PZPlacePickerViewController::loadDataPostThrottle(RoundTrip roundTrip) {
  // Without a session nothing is sent, and the changed flag stays set for a later call.
  if (!session_) return;
  hasSearchTextChangedSinceLastQuery_ = false;
  auto request = requestForPlacesSearchAtCoordinate(locationCoordinate_, radiusInMeters_, resultsLimit_, searchText_,
                                                    fieldsForRequest_, *dataSource_, session_);
  if (!request) {
    // Sent as it stands the position would read "nan,nan"; the search it
    // would start can find nothing meaningful.
    if (spinner_) spinner_->stopAnimating();
    PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorDeveloperErrors,
                                       "PZPlacePickerViewController: no search for the position %lf,%lf, which is not "
                                       "a finite coordinate",
                                       locationCoordinate_.latitude, locationCoordinate_.longitude);
    return;
  }
  // The flag is true only for SkipIfCached, which lets a response cached under kCacheIdentity
  // stand in for the round trip. Always goes to the network.
  loader_->startLoadingWithRequest(request, std::string(kCacheIdentity), roundTrip == RoundTrip::SkipIfCached);
}

std::shared_ptr<PZRequest> PZPlacePickerViewController::requestForPlacesSearchAtCoordinate(
    PZLocationCoordinate coordinate, long radiusInMeters, long resultsLimit, const std::string& searchText,
    const std::set<std::string>& fields, PZGraphObjectTableDataSource& dataSource,
    const std::shared_ptr<PZSession>& session) {
  if (!isFiniteCoordinate(coordinate)) return nullptr;
  auto request = PZRequest::requestForPlacesSearch(coordinate, radiusInMeters, resultsLimit, searchText);
  request->setSession(session);
  // On a retina display a 100x100 picture is requested; otherwise the plain picture field is used.
  const char* picture = PZUtility::isRetinaDisplay() ? "picture.width(100).height(100)" : "picture";
  // The data source merges the caller's extra fields with the fields the rows need, so a caller
  // cannot drop those.
  request->parameters().set("fields", dataSource.fieldsForRequestIncluding(
                                          fields, {"id", "name", "location", "category", picture, "were_here_count"}));
  return request;
}

void PZPlacePickerViewController::updateView() {
  dataSource_->update();
  if (tableView_) tableView_->reloadData();
}

PZGraphObjectRef PZPlacePickerViewController::selection() const {
  // The selection may still hold places that are no longer shown, for example after filtering or a
  // new search. Only a place that still has an index path is returned.
  for (const auto& place : selectionManager_->selection()) {
    if (dataSource_->indexPathForItem(place)) return place;
  }
  return nullptr;
}

void PZPlacePickerViewController::clearSelection() {
  selectionManager_->clearSelectionInTableView(tableView_.get());
}

void PZPlacePickerViewController::configureUsingCachedDescriptor(
    const std::shared_ptr<PZCacheDescriptor>& descriptor) {
  auto places = std::dynamic_pointer_cast<PZPlacePickerCacheDescriptor>(descriptor);
  // Any other descriptor class raises before anything is changed.
  if (!places) throw platform::Exception(kPZInvalidOperationException, kPlacePickerWrongDescriptorReason);
  // Copies only the search settings; no search starts until loadData().
  setLocationCoordinate(places->locationCoordinate());
  setRadiusInMeters(places->radiusInMeters());
  setResultsLimit(places->resultsLimit());
  setSearchText(places->searchText());
  setFieldsForRequest(places->fieldsForRequest());
}

std::shared_ptr<PZPlacePickerCacheDescriptor> PZPlacePickerViewController::cacheDescriptorWithLocationCoordinate(
    PZLocationCoordinate coordinate, long radiusInMeters, std::string searchText, long resultsLimit,
    std::optional<std::set<std::string>> fieldsForRequest) {
  return PZPlacePickerCacheDescriptor::create(coordinate, radiusInMeters, std::move(searchText), resultsLimit,
                                              std::move(fieldsForRequest));
}

void PZPlacePickerViewController::logAppEvents(bool cancelled) {
  // num_places_picked is 0 or 1 because selection is single. The outcome comes only from the
  // cancelled flag.
  PZAppEvents::logImplicitEvent(
      "pz_place_picker_usage", std::nullopt,
      platform::Dictionary{{"pz_dialog_outcome", cancelled ? "Cancelled" : "Completed"},
                           {"num_places_picked", static_cast<std::int64_t>(selection() ? 1 : 0)}},
      session_);
}

// --- Rows.

std::string PZPlacePickerViewController::titleOfItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& place) {
  // A missing or non-string name gives an empty title.
  const platform::Value name = place->objectForKey("name");
  return name.isString() ? name.asString().str() : std::string();
}

std::optional<std::string> PZPlacePickerViewController::subtitleOfItem(PZGraphObjectTableDataSource&,
                                                                       const PZGraphObjectRef& place) {
  std::vector<std::string> parts;
  const platform::Value category = place->objectForKey("category");
  // An empty category is skipped, and words are capitalised, so "coffee shop" becomes "Coffee
  // Shop".
  if (category.isString() && !category.asString().empty()) parts.push_back(platform::capitalizedWords(category.asString()));
  if (auto count = wereHereText(place->objectForKey("were_here_count"))) parts.push_back(*count);
  // The parts are joined with a bullet. With no parts the result is an empty string, not nullopt.
  return platform::join(parts, " \u2022 ");
}

std::optional<std::string> PZPlacePickerViewController::pictureUrlOfItem(PZGraphObjectTableDataSource&,
                                                                         const PZGraphObjectRef& place) {
  return pickerPictureUrl(place);
}

bool PZPlacePickerViewController::filterIncludesItem(PZGraphObjectTableDataSource&, const PZGraphObjectRef& place) {
  auto d = placeDelegate();
  // With no delegate every place is included.
  return !d || d->placePickerViewControllerShouldIncludePlace(*this, place);
}

void PZPlacePickerViewController::graphObjectTableSelectionDidChange(PZGraphObjectTableSelection&) {
  if (auto d = placeDelegate()) d->placePickerViewControllerSelectionDidChange(*this);
}

// --- Loading.

void PZPlacePickerViewController::pagingLoaderWillLoadURL(PZGraphObjectPagingLoader&, const std::string&) {
  // A further page shows its own row; the spinner is for the first.
  if (!spinner_ || !tableView_ || tableView_->numberOfSections() > 0) return;
  // Centres the spinner over the table, which is still empty, before starting it.
  PZUtility::centerView(*spinner_, *tableView_);
  spinner_->startAnimating();
}

void PZPlacePickerViewController::pagingLoaderDidLoadData(PZGraphObjectPagingLoader&, const platform::Value&) {
  // Each page stops the spinner. The perf entry is single-shot, so only the first page records it.
  if (spinner_) spinner_->stopAnimating();
  PZLogger::singleShotLogEntryTimestamp(kPlacePickerPerfBehavior, perfTag(), "Places Picker: first render ");
  if (auto d = placeDelegate()) d->placePickerViewControllerDataDidChange(*this);
}

void PZPlacePickerViewController::pagingLoaderDidFinishLoading(PZGraphObjectPagingLoader& loader) {
  if (spinner_) spinner_->stopAnimating();
  // The delegate hears of a change both per page and at the end of loading.
  if (auto d = placeDelegate()) d->placePickerViewControllerDataDidChange(*this);
  // The cached places show now; the network's replace them at once.
  if (loader.isResultFromCache()) loadDataPostThrottle(RoundTrip::Always);
}

void PZPlacePickerViewController::pagingLoaderHandleError(PZGraphObjectPagingLoader&, const platform::Error& error) {
  if (auto d = placeDelegate()) d->placePickerViewControllerHandleError(*this, error);
}

void PZPlacePickerViewController::pagingLoaderWasCancelled(PZGraphObjectPagingLoader&) {
  // A cancelled load only stops the spinner; the delegate is not told.
  if (spinner_) spinner_->stopAnimating();
}

}  // namespace fv
