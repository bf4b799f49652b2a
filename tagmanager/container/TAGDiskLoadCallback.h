#pragma once
// TAGDiskLoadCallback carries a container through the load of its saved
// copy: a copy loaded while the container still runs its packaged default
// is put in force with its saved time, and the first download is armed for
// when that copy turns 12 hours old (at once when it already has, never
// later than 12 hours); a failed load arms a download at once. The
// caller's callback hears begin, then success or failure, with type Saved.
//
// Easy to get wrong: a saved copy that cannot be expanded counts as an
// unreadable one (failure IoError, a download at once) and its file is
// removed, so the next start does not meet it again. The caller's callback
// and the supplementals' pushes run after the container's lock is released.

#include <memory>
#include <mutex>

#include "tagmanager/container/TAGContainerCallback.h"
#include "tagmanager/container/TAGRefreshReporter.h"
#include "tagmanager/container/TAGResourceStorage.h"

namespace fv {

class TAGContainer;

class TAGDiskLoadCallback final : public TAGDiskLoadCallbackBase {
 public:
  TAGDiskLoadCallback(std::shared_ptr<TAGContainerCallback> callback, std::weak_ptr<TAGContainer> container)
      : reporter_(std::move(callback), std::move(container), TAGRefreshType::Saved) {}

  void startLoad() override;
  void onSuccess(std::shared_ptr<TAGPResourceWithMetadata> loaded) override;
  void onFailure(TAGLoadFailure failure) override;
  // Forgets the caller's callback; later results are applied, not reported.
  void close();

  static TAGRefreshFailure failureToRefreshFailure(TAGLoadFailure failure);

 private:
  TAGRefreshReporter reporter_;
};

}  // namespace fv
