#pragma once
// "_img": a pixel hit, a GET of the URL the container names ("url"), with
// query pairs made from the maps of "additional_params" and sent through
// the hit sender (the pixel-hit dispatcher unless replaced). A hit that
// carries an "unrepeatable" id goes out at most once per installation: the
// ids sent are kept in memory and in the property list
// "ltk_img_unrepeatable", and an id found in either sends nothing.
//
// Malformed "additional_params" (not a list, or an element that is not a
// map) cancels the whole hit with a warning: no partial hit goes out and the
// id stays free, so that a corrected container may still send it.
//
// Easy to get wrong: firings may overlap on several threads. The id is
// claimed under the cache lock when it is checked, so that of two firings of
// one id only the first sends; the claim becomes a record once the hit was
// handed over, or is released when the firing is cancelled. The whole
// cache is written as a snapshot taken under that lock, so the file ends
// with the newest list.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "tagmanager/tags/TAGTrackingTag.h"

namespace fv {

class TAGArbitraryPixel final : public TAGTrackingTag {
 public:
  // Takes one finished hit URL. Called on the evaluating thread.
  using HitSender = std::function<void(std::string url)>;

  static constexpr std::string_view functionId() { return "_img"; }
  static constexpr std::string_view urlKey() { return "url"; }
  static constexpr std::string_view unrepeatableKey() { return "unrepeatable"; }
  static constexpr std::string_view additionalParametersKey() { return "additional_params"; }
  static constexpr std::string_view unrepeatablePropertyListName() { return "ltk_img_unrepeatable"; }

  TAGArbitraryPixel() : TAGTrackingTag(functionId()) {}

  void evaluateTrackingTag(const Parameters& parameters) override;

  // One "key=value" pair per entry, in the map's order, both sides turned
  // into text and URL-escaped.
  static void addDictionary(const platform::Dictionary& map, std::vector<std::string>& pairs);
  // The pairs joined with "&".
  static std::string getQueryParametersStringFromArray(const std::vector<std::string>& pairs);

  // The process's hit sender: TAGDispatcher::instance()'s sendHitToUrl
  // unless replaced. Any thread.
  static HitSender getHitSender();
  // Replaces it (an empty function restores the dispatcher) and answers the
  // one it replaced. For tests and fuzzing, which record hits instead.
  static HitSender setHitSender(HitSender sender);

  // --- The unrepeatable ids. Any thread; each call holds the cache lock.

  // Whether the id was sent: in memory, or in the stored list (then also
  // remembered in memory).
  static bool idProcessed(std::string_view id);
  // Records the id as sent, in memory and (in the background) in the file.
  static void cacheUnrepeatableId(std::string_view id);
  static bool idInPlist(std::string_view id);
  static bool idInCache(std::string_view id);
  // Forgets the ids in memory (and the claims of firings under way); the
  // file keeps them. A test's fresh process.
  static void clearCache();

 private:
  // Whether the firing may send the id: it is neither recorded, stored nor
  // claimed by another firing. On yes the id is claimed.
  static bool claimUnrepeatableId(const std::string& id);
  static void releaseUnrepeatableId(const std::string& id);
};

}  // namespace fv
