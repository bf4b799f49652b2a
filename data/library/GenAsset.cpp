/*
 * Resolves a photo-library URL to an item on a background queue and reports it on the main queue.
 * With no URL, the delegate hears none at once on the calling thread, and a delegate gone by
 * answer time is skipped.
 */
#include "data/library/GenAsset.h"

#include "platform/runtime/Dispatch.h"

namespace fv {

using platform::DispatchQueue;

void GenAsset::getAssetByPath(const platform::OptionalText& assetUrl, std::weak_ptr<GenAssetDelegate> delegate) {
  if (!assetUrl) {
    if (auto d = delegate.lock()) d->genAssetOnGetAsset(std::nullopt);
    return;
  }
  DispatchQueue::global(platform::Priority::Background)
      ->async([library = platform::PhotoLibrary(), url = *assetUrl, delegate = std::move(delegate)]() mutable {
        std::optional<platform::Asset> asset = platform::valueOrNone(library.assetForUrl(url));
        DispatchQueue::main()->async([asset = std::move(asset), delegate = std::move(delegate)] {
          if (auto d = delegate.lock()) d->genAssetOnGetAsset(asset);
        });
      });
}

}  // namespace fv
