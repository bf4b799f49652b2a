#pragma once
// TAGAdsClickReferrerListener hears the data layer's updates for the URL by
// which the application was opened, pushed as {"ltk.url": url} (the key
// spelled with the dot) or {"ltk": {"url": url}}, and remembers the
// "referrer" query parameter of that URL with TAGClickReferrerUtil. Any
// other update, a URL that is not text or does not parse, and a URL without
// a referrer are ignored. It keeps no state; changed() runs on the pushing
// thread.

#include "tagmanager/datalayer/TAGDataLayer.h"

namespace fv {

class TAGAdsClickReferrerListener final : public TAGDataLayerListener {
 public:
  void changed(const platform::Dictionary& update) override;
};

}  // namespace fv
