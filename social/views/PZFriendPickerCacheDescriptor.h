#pragma once
// PZFriendPickerCacheDescriptor fetches a user's friend list ahead of time,
// every page, into the response cache, so that a friend picker configured
// with it opens from the cache. Asked for a page limit of one, it fetches one
// friend a page: enough to warm the first page of a small screen.
//
// Main thread only. Easy to get wrong: the descriptor keeps itself alive
// while it fetches, so an application may drop it at once.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "social/views/PZCacheDescriptor.h"
#include "social/views/PZGraphObjectPagingLoader.h"

namespace fv {

class PZFriendPickerCacheDescriptor : public PZCacheDescriptor,
                                      public PZGraphObjectPagingLoaderDelegate,
                                      public std::enable_shared_from_this<PZFriendPickerCacheDescriptor> {
 public:
  // A nil user id means "me"; nil fields mean none beyond the picker's own.
  static std::shared_ptr<PZFriendPickerCacheDescriptor> create(
      std::optional<std::string> userID = std::nullopt,
      std::optional<std::set<std::string>> fieldsForRequest = std::nullopt);
  struct ConstructionKey {
   private:
    friend class PZFriendPickerCacheDescriptor;
    ConstructionKey() = default;
  };
  PZFriendPickerCacheDescriptor(ConstructionKey, std::optional<std::string> userID,
                                std::optional<std::set<std::string>> fieldsForRequest);
  ~PZFriendPickerCacheDescriptor() override;

  const std::set<std::string>& fieldsForRequest() const { return fieldsForRequest_; }
  const std::optional<std::string>& userID() const { return userID_; }
  const std::shared_ptr<PZGraphObjectPagingLoader>& loader() const { return loader_; }
  bool hasCompletedFetch() const { return hasCompletedFetch_; }
  bool usePageLimitOfOne() const { return usePageLimitOfOne_; }
  void setUsePageLimitOfOne() { usePageLimitOfOne_ = true; }

  // Fetches every page on `session` (nothing without one).
  void prefetchAndCacheForSession(const std::shared_ptr<PZSession>& session) override;

  void pagingLoaderDidFinishLoading(PZGraphObjectPagingLoader&) override;
  void pagingLoaderWasCancelled(PZGraphObjectPagingLoader&) override;

 private:
  void fetchEnded();

  std::set<std::string> fieldsForRequest_;
  std::optional<std::string> userID_;
  std::shared_ptr<PZGraphObjectPagingLoader> loader_;
  bool hasCompletedFetch_ = false;
  bool usePageLimitOfOne_ = false;
  std::shared_ptr<PZFriendPickerCacheDescriptor> keepAlive_;  // while a fetch runs
};

}  // namespace fv
