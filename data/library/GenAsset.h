#pragma once
// GenAsset looks a photo-library item up by its "assets-library://" URL text
// for a screen that wants to send it (the received box sends album items
// with it).
//
// Threads: the lookup walks the library's folders, so it runs on a
// background queue; the answer comes on the main thread, as the phone's
// library delivers its answers. No URL is answered at once, on the calling
// thread. The delegate is held weakly until the answer and told nothing
// when it has gone.

#include <memory>
#include <optional>

#include "platform/core/OptionalText.h"
#include "platform/media/PhotoLibrary.h"

namespace fv {

class GenAssetDelegate {
 public:
  virtual ~GenAssetDelegate() = default;
  // The item, or none when there is no URL, no such item or the lookup
  // failed.
  virtual void genAssetOnGetAsset(const std::optional<platform::Asset>& asset) = 0;
};

class GenAsset {
 public:
  GenAsset() = delete;

  // Looks the item up in a new library object of the current sandbox.
  static void getAssetByPath(const platform::OptionalText& assetUrl, std::weak_ptr<GenAssetDelegate> delegate);
};

}  // namespace fv
