#pragma once
// TAGResourceStorage keeps one container's resource: the default container
// shipped in the application bundle (protocol-buffer, JSON or property-list
// form), and the last downloaded resource in a disk-cache file of the
// Library directory, written and read in the background.
//
// Easy to get wrong: a disk load reports to the load callback as it stands
// when the result arrives, on the main queue; startLoad comes earlier, on a
// background queue.

#include <functional>
#include <memory>
#include <string>

#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/container/TAGLoadCallback.h"
#include "tagmanager/resource/TAGExpandedResource.h"

namespace fv {

using TAGDiskLoadCallbackBase = TAGLoadCallback<TAGPResourceWithMetadata>;

class TAGResourceStorage {
 public:
  virtual ~TAGResourceStorage() = default;

  // Reads the saved resource on a background queue; the load callback hears
  // startLoad there and exactly one outcome on the main queue.
  virtual void loadResourceFromDiskInBackground() = 0;
  // Replaces the saved resource in the background.
  virtual void saveResourceToDiskInBackground(std::shared_ptr<TAGPResourceWithMetadata> resource) = 0;
  // Deletes the saved resource in the background, unless a save asked for
  // later has already replaced it.
  virtual void removeResourceFromDiskInBackground() = 0;
  // The bundle's default container; null when it is missing or unusable.
  // The caller's thread.
  virtual std::shared_ptr<TAGPResource> loadResourceFromContainerFile(const std::string& name) = 0;
  virtual std::shared_ptr<TAGExpandedResource> loadExpandedResourceFromJsonFile(const std::string& name) = 0;
  virtual std::shared_ptr<TAGExpandedResource> loadExpandedResourceFromPlistFile(const std::string& name) = 0;

  virtual std::shared_ptr<TAGDiskLoadCallbackBase> loadCallback() const = 0;
  virtual void setLoadCallback(std::shared_ptr<TAGDiskLoadCallbackBase> callback) = 0;
};

}  // namespace fv
