#pragma once
// TAGNetworkLoadCallback carries a container through each download: a reply
// with a resource puts it in force; a reply without one keeps the resource
// in force (nothing changed on the server) unless there is none but the
// packaged default, which counts as a server error. A success stamps the
// container with the current time, saves what is in force (not while the
// container is previewed) and arms the next download in 12 hours; a failure
// arms one in 1 hour. The caller's callback hears begin, then success or
// failure, with type Network.
//
// Easy to get wrong: the fingerprint kept for the next download is the
// reply's, or the resource's version when the reply has none. The caller's
// callback and the supplementals' pushes run after the container's lock is
// released.

#include <memory>

#include "tagmanager/container/TAGContainerCallback.h"
#include "tagmanager/container/TAGRefreshReporter.h"
#include "tagmanager/container/TAGResourceLoader.h"

namespace fv {

class TAGContainer;

class TAGNetworkLoadCallback final : public TAGNetworkLoadCallbackBase {
 public:
  TAGNetworkLoadCallback(std::shared_ptr<TAGContainerCallback> callback, std::weak_ptr<TAGContainer> container)
      : reporter_(std::move(callback), std::move(container), TAGRefreshType::Network) {}

  void startLoad() override;
  // Raises what applying the resource raises (the loader reports that as a
  // failure).
  void onSuccess(std::shared_ptr<TAGPSupplementedResource> loaded) override;
  void onFailure(TAGLoadFailure failure) override;
  void close();

  static TAGRefreshFailure failureToRefreshFailure(TAGLoadFailure failure);

 private:
  TAGRefreshReporter reporter_;
};

}  // namespace fv
