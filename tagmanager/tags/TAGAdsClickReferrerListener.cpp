/*
 * Finds the opening URL in a data-layer update, first under the dotted key "ltk.url", else as
 * "url" inside an "ltk" dictionary. It parses the URL's query and hands the decoded "referrer"
 * component to TAGClickReferrerUtil.
 */
#include "tagmanager/tags/TAGAdsClickReferrerListener.h"

#include "platform/core/Url.h"
#include "tagmanager/tags/TAGClickReferrerUtil.h"

namespace fv {

void TAGAdsClickReferrerListener::changed(const platform::Dictionary& update) {
  const platform::Value* url = update.find("ltk.url");
  // The dotted key is looked up first, so when an update holds both forms the dotted one wins.
  if (!url) {
    const platform::Value* ltk = update.find("ltk");
    if (ltk && ltk->isDictionary()) url = ltk->asDictionary().find("url");
  }
  // A missing or non-text URL ends the update here without a log line.
  if (!url || !url->isString()) return;
  const auto parsed = platform::Url::parse(url->asString());
  if (!parsed || !parsed->query()) return;
  const auto components = TAGClickReferrerUtil::parseComponentsFromQueryParameters(*parsed->query());
  if (const platform::Value* referrer = components.find("referrer"))
    TAGClickReferrerUtil::addClickReferrer(referrer->asString());
}

}  // namespace fv
