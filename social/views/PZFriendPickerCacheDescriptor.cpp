/*
 * Prefetches a user's friend list into the response cache under the picker's cache identity, so a
 * picker configured from this descriptor can open from the cache. prefetchAndCacheForSession
 * builds the same request the picker builds and hands it to a viewless paging loader, which
 * fetches every page. The descriptor holds a strong reference to itself from the start of a fetch
 * until the loader reports finished or cancelled, so a caller may drop it at once.
 */
#include "social/views/PZFriendPickerCacheDescriptor.h"

#include "social/requests/PZRequest.h"
#include "social/session/PZSession.h"
#include "social/views/PZFriendPickerViewController.h"
#include "social/views/PZGraphObjectTableDataSource.h"

namespace fv {

std::shared_ptr<PZFriendPickerCacheDescriptor> PZFriendPickerCacheDescriptor::create(
    std::optional<std::string> userID, std::optional<std::set<std::string>> fieldsForRequest) {
  return std::make_shared<PZFriendPickerCacheDescriptor>(ConstructionKey{}, std::move(userID),
                                                         std::move(fieldsForRequest));
}

PZFriendPickerCacheDescriptor::PZFriendPickerCacheDescriptor(ConstructionKey, std::optional<std::string> userID,
                                                             std::optional<std::set<std::string>> fieldsForRequest)
    : fieldsForRequest_(fieldsForRequest.value_or(std::set<std::string>{})), userID_(std::move(userID)) {}

PZFriendPickerCacheDescriptor::~PZFriendPickerCacheDescriptor() {
  // Detaching the delegate stops a loader that outlives the descriptor from calling back into it.
  if (loader_) loader_->setDelegate({});
}

void PZFriendPickerCacheDescriptor::prefetchAndCacheForSession(const std::shared_ptr<PZSession>& session) {
  if (!session) return;
  auto dataSource = std::make_shared<PZGraphObjectTableDataSource>();
  dataSource->setGroupByField("name");
  // A request built by the picker's own static builder, with its cache identity, leaves entries
  // the picker later finds.
  auto request = PZFriendPickerViewController::requestWithUserID(userID_.value_or("me"), fieldsForRequest_,
                                                                 *dataSource, session);
  // An id that cannot be one path segment returns here, before any self-reference is taken, so
  // nothing is kept alive.
  if (!request) return;  // no user to fetch for
  if (usePageLimitOfOne_) request->parameters().set("limit", "1");

  // A second prefetch replaces the loader; the old one is detached first so its late callbacks
  // cannot end the new fetch.
  if (loader_) loader_->setDelegate({});
  loader_ = PZGraphObjectPagingLoader::create(dataSource, PZGraphObjectPagingMode::ImmediateViewless);
  loader_->setSession(session);
  loader_->setDelegate(weak_from_this());
  // Taken before loading starts, so a fetch that ends at once still finds a reference to release.
  keepAlive_ = shared_from_this();
  loader_->startLoadingWithRequest(request, PZFriendPickerViewController::kCacheIdentity, false);
}

void PZFriendPickerCacheDescriptor::fetchEnded() {
  // Moving the reference into a local means the descriptor can be destroyed only after this method
  // returns, never while it is still running.
  auto self = std::move(keepAlive_);  // let go once this returns
  if (loader_) loader_->setDelegate({});
  loader_.reset();
}

void PZFriendPickerCacheDescriptor::pagingLoaderDidFinishLoading(PZGraphObjectPagingLoader&) {
  hasCompletedFetch_ = true;
  fetchEnded();
}

void PZFriendPickerCacheDescriptor::pagingLoaderWasCancelled(PZGraphObjectPagingLoader&) { fetchEnded(); }

}  // namespace fv
