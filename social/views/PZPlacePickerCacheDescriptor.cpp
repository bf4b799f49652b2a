/*
 * Prefetches the first page of a place search, under the place picker's cache identity, for a
 * given position, radius, text and limit. prefetchAndCacheForSession builds the request with the
 * picker's own helper and starts a paging loader. Through keepAlive_, the descriptor then holds
 * itself until the loader finishes, is cancelled or loads a page that names a next one. fetchEnded
 * detaches and drops the loader and lets that self-reference go.
 */
#include "social/views/PZPlacePickerCacheDescriptor.h"

#include "social/session/PZSession.h"
#include "social/views/PZGraphObjectTableDataSource.h"
#include "social/views/PZPlacePickerViewController.h"

namespace fv {

std::shared_ptr<PZPlacePickerCacheDescriptor> PZPlacePickerCacheDescriptor::create(
    PZLocationCoordinate coordinate, long radiusInMeters, std::string searchText, long resultsLimit,
    std::optional<std::set<std::string>> fieldsForRequest) {
  return std::make_shared<PZPlacePickerCacheDescriptor>(ConstructionKey{}, coordinate, radiusInMeters,
                                                        std::move(searchText), resultsLimit,
                                                        std::move(fieldsForRequest));
}

PZPlacePickerCacheDescriptor::PZPlacePickerCacheDescriptor(ConstructionKey, PZLocationCoordinate coordinate,
                                                           long radiusInMeters, std::string searchText,
                                                           long resultsLimit,
                                                           std::optional<std::set<std::string>> fieldsForRequest)
    : locationCoordinate_(coordinate),
      radiusInMeters_(radiusInMeters < 1 ? PZPlacePickerViewController::kDefaultRadiusInMeters : radiusInMeters),
      resultsLimit_(resultsLimit < 1 ? PZPlacePickerViewController::kDefaultResultsLimit : resultsLimit),
      searchText_(std::move(searchText)),
      fieldsForRequest_(fieldsForRequest.value_or(std::set<std::string>{})) {}

PZPlacePickerCacheDescriptor::~PZPlacePickerCacheDescriptor() {
  // Detaches from any loader still running, so it no longer calls back into this object.
  if (loader_) loader_->setDelegate({});
}

void PZPlacePickerCacheDescriptor::prefetchAndCacheForSession(const std::shared_ptr<PZSession>& session) {
  // With no session nothing starts, and keepAlive_ is not set.
  if (!session) return;
  auto dataSource = std::make_shared<PZGraphObjectTableDataSource>();
  auto request = PZPlacePickerViewController::requestForPlacesSearchAtCoordinate(
      locationCoordinate_, radiusInMeters_, resultsLimit_, searchText_, fieldsForRequest_, *dataSource, session);
  if (!request) return;  // no position to search around

  // A loader from an earlier prefetch is detached before being replaced, so its callbacks stop
  // reaching this object.
  if (loader_) loader_->setDelegate({});
  // Pages as needed and no table to need them: the first page only.
  loader_ = PZGraphObjectPagingLoader::create(dataSource, PZGraphObjectPagingMode::AsNeeded);
  loader_->setSession(session);
  // The loader holds this object only weakly; keepAlive_ is what keeps it alive, so the caller may
  // drop its reference after this call.
  loader_->setDelegate(weak_from_this());
  keepAlive_ = shared_from_this();
  loader_->startLoadingWithRequest(request, PZPlacePickerViewController::kCacheIdentity, false);
}

void PZPlacePickerCacheDescriptor::fetchEnded() {
  // Moved into a local, so if this was the last reference, the object is destroyed after the
  // loader is cleared and this method returns, not partway through.
  auto self = std::move(keepAlive_);  // let go once this returns
  if (loader_) loader_->setDelegate({});
  loader_.reset();
}

void PZPlacePickerCacheDescriptor::pagingLoaderDidFinishLoading(PZGraphObjectPagingLoader&) {
  // Set here only, after a finish or a first page that names a next one, never on cancel.
  hasCompletedFetch_ = true;
  fetchEnded();
}

// The first page is all a prefetch wants. When it names a next page the
// loader waits for a table to ask for it, which never comes, and would not
// report the end.
void PZPlacePickerCacheDescriptor::pagingLoaderDidLoadData(PZGraphObjectPagingLoader& loader, const platform::Value&) {
  // Finishing at the first page that names a next one ends the fetch that would otherwise wait for
  // a table.
  if (loader.nextLink()) pagingLoaderDidFinishLoading(loader);
}

// A cancelled load releases everything and leaves hasCompletedFetch_ unchanged.
void PZPlacePickerCacheDescriptor::pagingLoaderWasCancelled(PZGraphObjectPagingLoader&) { fetchEnded(); }

}  // namespace fv
