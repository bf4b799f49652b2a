#pragma once
// PZPlacePickerCacheDescriptor fetches the first page of a place search
// ahead of time into the response cache, so that a place picker configured
// with it opens from the cache. A radius below 1 m means 1000 m and a limit
// below 1 means 100, the picker's own defaults.
//
// Main thread only. Easy to get wrong: the descriptor keeps itself alive
// while it fetches, so an application may drop it at once.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "social/requests/PZRequest.h"
#include "social/views/PZCacheDescriptor.h"
#include "social/views/PZGraphObjectPagingLoader.h"

namespace fv {

class PZPlacePickerCacheDescriptor : public PZCacheDescriptor,
                                     public PZGraphObjectPagingLoaderDelegate,
                                     public std::enable_shared_from_this<PZPlacePickerCacheDescriptor> {
 public:
  // Nil fields mean none beyond the picker's own.
  static std::shared_ptr<PZPlacePickerCacheDescriptor> create(
      PZLocationCoordinate coordinate, long radiusInMeters, std::string searchText, long resultsLimit,
      std::optional<std::set<std::string>> fieldsForRequest = std::nullopt);
  struct ConstructionKey {
   private:
    friend class PZPlacePickerCacheDescriptor;
    ConstructionKey() = default;
  };
  PZPlacePickerCacheDescriptor(ConstructionKey, PZLocationCoordinate coordinate, long radiusInMeters,
                               std::string searchText, long resultsLimit,
                               std::optional<std::set<std::string>> fieldsForRequest);
  ~PZPlacePickerCacheDescriptor() override;

  PZLocationCoordinate locationCoordinate() const { return locationCoordinate_; }
  long radiusInMeters() const { return radiusInMeters_; }
  long resultsLimit() const { return resultsLimit_; }
  const std::string& searchText() const { return searchText_; }
  const std::set<std::string>& fieldsForRequest() const { return fieldsForRequest_; }
  const std::shared_ptr<PZGraphObjectPagingLoader>& loader() const { return loader_; }
  bool hasCompletedFetch() const { return hasCompletedFetch_; }

  // Fetches the first page on `session` (nothing without one).
  void prefetchAndCacheForSession(const std::shared_ptr<PZSession>& session) override;

  void pagingLoaderDidLoadData(PZGraphObjectPagingLoader&, const platform::Value& page) override;
  void pagingLoaderDidFinishLoading(PZGraphObjectPagingLoader&) override;
  void pagingLoaderWasCancelled(PZGraphObjectPagingLoader&) override;

 private:
  void fetchEnded();

  PZLocationCoordinate locationCoordinate_;
  long radiusInMeters_;
  long resultsLimit_;
  std::string searchText_;
  std::set<std::string> fieldsForRequest_;
  std::shared_ptr<PZGraphObjectPagingLoader> loader_;
  bool hasCompletedFetch_ = false;
  std::shared_ptr<PZPlacePickerCacheDescriptor> keepAlive_;  // while a fetch runs
};

}  // namespace fv
