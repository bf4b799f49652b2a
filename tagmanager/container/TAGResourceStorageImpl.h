#pragma once
// TAGResourceStorageImpl stores one container's resource. The disk cache is
// the file "resource_" + id in Library/Application Support/Lumo/TagManager
// of the current sandbox, holding one TAGPResourceWithMetadata in wire form;
// every load reads it afresh.
//
// Easy to get wrong: the id names files, so an id that is no plain file name
// (empty, ".", "..", holding "/" or NUL) is refused by every operation.
// Saves of one file run one at a time and replace the file atomically; a
// save that starts after a newer save of the same file has finished leaves
// the newer resource in place, so the file always ends with the resource
// asked for last. Made with create(), since background work keeps the
// storage alive until it reports.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/Mutex.h"
#include "tagmanager/container/TAGResourceStorage.h"
#include "tagmanager/container/TAGTypeOrFailure.h"

namespace fv {

class TAGResourceStorageImpl final : public TAGResourceStorage,
                                     public std::enable_shared_from_this<TAGResourceStorageImpl> {
 public:
  // Largest cache or bundle container file that is read.
  static constexpr std::size_t kMaxResourceFileBytes = 16u << 20;

  static std::shared_ptr<TAGResourceStorageImpl> create(std::string containerId);
  TAGResourceStorageImpl(const TAGResourceStorageImpl&) = delete;
  TAGResourceStorageImpl& operator=(const TAGResourceStorageImpl&) = delete;

  const std::string& containerId() const { return containerId_; }

  void loadResourceFromDiskInBackground() override;
  // Any thread; startLoad, then the outcome (never raises).
  TAGTypeOrFailure<TAGPResourceWithMetadata> loadResourceFromDisk();

  void saveResourceToDiskInBackground(std::shared_ptr<TAGPResourceWithMetadata> resource) override;
  // `resultBlock`, when given, hears on the main queue whether the file
  // holds this resource (or one asked for later).
  void saveResourceToDiskInBackground(std::shared_ptr<TAGPResourceWithMetadata> resource,
                                      std::function<void(bool)> resultBlock);
  // Any thread; whether the resource was written.
  bool saveResourceToDisk(const std::shared_ptr<TAGPResourceWithMetadata>& resource);
  void removeResourceFromDiskInBackground() override;

  std::shared_ptr<TAGPResource> loadResourceFromContainerFile(const std::string& name) override;
  std::shared_ptr<TAGExpandedResource> loadExpandedResourceFromJsonFile(const std::string& name) override;
  std::shared_ptr<TAGExpandedResource> loadExpandedResourceFromPlistFile(const std::string& name) override;

  std::shared_ptr<TAGDiskLoadCallbackBase> loadCallback() const override EXCLUDES(mutex_);
  void setLoadCallback(std::shared_ptr<TAGDiskLoadCallbackBase> callback) override EXCLUDES(mutex_);

  // The cache directory, created when missing; raises platform::Exception
  // "UnableToCreateDataDirectory" when it cannot be.
  static std::string dataPath();
  // The cache file of this container; raises as dataPath() does.
  std::string resourceFilename() const;

 private:
  explicit TAGResourceStorageImpl(std::string containerId) : containerId_(std::move(containerId)) {}
  bool saveResourceToDisk(const std::shared_ptr<TAGPResourceWithMetadata>& resource, std::uint64_t ticket);
  bool removeResourceFromDisk(std::uint64_t ticket);

  const std::string containerId_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<TAGDiskLoadCallbackBase> loadCallback_ GUARDED_BY(mutex_);
};

}  // namespace fv
