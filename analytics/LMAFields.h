#pragma once
// The field keys of an analytics hit. A hit is a dictionary from field key
// to text (numbers travel as their decimal text) or null, the marker of a
// field set to nothing. Keys that begin with "&" are the collection
// protocol's parameters and the only ones that leave the device; other keys
// ride along in the stored hit (LMARequestBuilder sends exactly the
// "&"-keys).
//
// LMAFields makes the indexed keys: custom dimensions, metrics and content
// groups. Index 0 is never asked for; the plain "&cd" is the screen name.

#include <cstddef>
#include <string>

namespace fv {

inline constexpr const char* kLMAHitType = "&t";
inline constexpr const char* kLMAProtocolVersion = "&v";
inline constexpr const char* kLMATrackingId = "&tid";
inline constexpr const char* kLMAClientId = "&cid";
inline constexpr const char* kLMALibraryVersion = "&_v";
inline constexpr const char* kLMAAnonymizeIp = "&aip";
inline constexpr const char* kLMASessionControl = "&sc";
inline constexpr const char* kLMAScreenResolution = "&sr";
inline constexpr const char* kLMALanguage = "&ul";
inline constexpr const char* kLMAScreenName = "&cd";
inline constexpr const char* kLMAAppName = "&an";
inline constexpr const char* kLMAAppVersion = "&av";
inline constexpr const char* kLMAAppId = "&aid";
inline constexpr const char* kLMAEventCategory = "&ec";
inline constexpr const char* kLMAEventAction = "&ea";
inline constexpr const char* kLMAEventLabel = "&el";
inline constexpr const char* kLMAEventValue = "&ev";
inline constexpr const char* kLMASocialNetwork = "&sn";
inline constexpr const char* kLMASocialAction = "&sa";
inline constexpr const char* kLMASocialTarget = "&st";
inline constexpr const char* kLMATimingCategory = "&utc";
inline constexpr const char* kLMATimingVar = "&utv";
inline constexpr const char* kLMATimingValue = "&utt";
inline constexpr const char* kLMATimingLabel = "&utl";
inline constexpr const char* kLMACacheBuster = "&z";
inline constexpr const char* kLMAUsage = "&_u";
inline constexpr const char* kLMATransactionId = "&ti";
inline constexpr const char* kLMATransactionAffiliation = "&ta";
inline constexpr const char* kLMATransactionRevenue = "&tr";
inline constexpr const char* kLMATransactionShipping = "&ts";
inline constexpr const char* kLMATransactionTax = "&tt";
inline constexpr const char* kLMACurrencyCode = "&cu";
inline constexpr const char* kLMAItemPrice = "&ip";
inline constexpr const char* kLMAItemQuantity = "&iq";
inline constexpr const char* kLMAItemSku = "&ic";
inline constexpr const char* kLMAItemName = "&in";
inline constexpr const char* kLMAItemCategory = "&iv";
inline constexpr const char* kLMACampaignSource = "&cs";
inline constexpr const char* kLMACampaignMedium = "&cm";
inline constexpr const char* kLMACampaignName = "&cn";
inline constexpr const char* kLMACampaignKeyword = "&ck";
inline constexpr const char* kLMACampaignContent = "&cc";
inline constexpr const char* kLMACampaignId = "&ci";
inline constexpr const char* kLMAAdClickId = "&gclid";
inline constexpr const char* kLMADisplayAdClickId = "&dclid";
inline constexpr const char* kLMAMobileAdCampaign = "&gmob_t";
inline constexpr const char* kLMAExceptionDescription = "&exd";
inline constexpr const char* kLMAExceptionFatal = "&exf";
inline constexpr const char* kLMASampleRate = "&sf";
inline constexpr const char* kLMAQueueTime = "&qt";
inline constexpr const char* kLMAHitTime = "&ht";
inline constexpr const char* kLMAUseSecure = "useSecure";

// Values of "&t".
inline constexpr const char* kLMAAppViewHit = "appview";
inline constexpr const char* kLMAEventHit = "event";
inline constexpr const char* kLMASocialHit = "social";
inline constexpr const char* kLMATransactionHit = "transaction";
inline constexpr const char* kLMAItemHit = "item";
inline constexpr const char* kLMAExceptionHit = "exception";
inline constexpr const char* kLMATimingHit = "timing";

class LMAFields {
 public:
  LMAFields() = delete;

  // "&cd<index>", "&cm<index>", "&cg<index>".
  static std::string customDimensionForIndex(std::size_t index);
  static std::string customMetricForIndex(std::size_t index);
  static std::string contentGroupForIndex(std::size_t index);
};

}  // namespace fv
