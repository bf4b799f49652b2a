#pragma once
// "_ua": a container's analytics tag, turned into hits of the analytics
// library. With "analytics_pass_through" true it sends the tag's field map
// ("analytics_fields") as one hit; otherwise, with "track_transaction" true,
// it reads an e-commerce transaction and its products from the data layer
// and sends one transaction hit and one item hit per product; otherwise it
// warns "Ignoring unknown tag.". Both switches must be Boolean values: the
// text "true" counts as false.
//
// Each firing opens the tracker "__LTK_DEFAULT_TRACKER__" and removes it
// afterwards, whatever happened, so that no firing sees fields an earlier
// one left. A transaction is all or nothing: a product without "name" or
// malformed "transactionProducts" sends no hit at all. When the analytics
// library makes no tracker, the firing logs an error and sends nothing.
//
// Threads: any evaluating thread; the hits go to the analytics thread. The
// analytics logger this tag installs (forwarding to the tag manager's log)
// is made once per tag object. Exceptions other than the library's
// "IllegalArgumentException" pass on to the caller.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/core/Mutex.h"
#include "platform/core/Value.h"
#include "tagmanager/tags/TAGTrackingTag.h"

namespace fv {

class LMALogger;
class LMATracker;
class TAGDataLayer;

class TAGUniversalAnalytics final : public TAGTrackingTag {
 public:
  static constexpr std::string_view functionId() { return "_ua"; }
  static constexpr std::string_view passThroughKey() { return "analytics_pass_through"; }
  static constexpr std::string_view trackTransactionKey() { return "track_transaction"; }
  static constexpr std::string_view analyticsFieldsKey() { return "analytics_fields"; }
  static constexpr std::string_view accountKey() { return "account"; }
  static constexpr std::string_view transactionMapKey() { return "transaction_datalayer_map"; }
  static constexpr std::string_view transactionItemMapKey() { return "transaction_item_datalayer_map"; }
  static constexpr std::string_view trackerName() { return "__LTK_DEFAULT_TRACKER__"; }

  explicit TAGUniversalAnalytics(std::shared_ptr<TAGDataLayer> dataLayer);

  void evaluateTrackingTag(const Parameters& parameters) override;

  // True only for a parameter that is a Boolean value holding true.
  static bool checkBooleanPropertyForTag(const Parameters& parameters, std::string_view key);
  // The data layer's value under the dotted key as text; nothing when the
  // data layer has none (or the null Value).
  std::optional<std::string> dataLayerString(std::string_view key) const;
  // The data layer's "transactionProducts": nothing when absent, else a
  // list of maps. Raises "IllegalArgumentException" for anything else.
  std::optional<platform::Array> transactionsItems() const;
  // Sets `field` only when there is a value.
  static void addParam(std::string_view field, const std::optional<platform::Value>& value,
                       platform::Dictionary& params);
  // One transaction hit, then one item hit per product, or nothing. Every
  // field goes out as text: product numbers are written as their text.
  void sendTransaction(const Parameters& parameters, LMATracker& tracker);
  // A map value as text keys to text values, pairs taken by index; nothing
  // for any other value.
  static std::optional<platform::Dictionary> valueToStringMap(const std::shared_ptr<TAGPValue>& value);
  // The fields of a map value ({} otherwise), without "&aip" when it turns
  // anonymisation off ("", "0" or "false" in any case).
  platform::Dictionary gaFieldsWithAnalyticsFields(const std::shared_ptr<TAGPValue>& value) const;
  // The tracker "__LTK_DEFAULT_TRACKER__"; null when the library makes none.
  std::shared_ptr<LMATracker> openTracker();
  void closeTracker(const LMATracker& tracker);
  // Installs this tag's forwarding logger in the analytics library, once.
  void setLoggerIfNecessary();
  // The tag's data-layer-key-to-field maps, else the defaults.
  platform::Dictionary transactionFieldsForTag(const Parameters& parameters) const;
  platform::Dictionary transactionItemFieldsForTag(const Parameters& parameters) const;

  // Any thread.
  std::shared_ptr<LMALogger> logger() const EXCLUDES(mutex_);
  std::shared_ptr<TAGDataLayer> dataLayer() const EXCLUDES(mutex_);
  void setDataLayer(std::shared_ptr<TAGDataLayer> dataLayer) EXCLUDES(mutex_);
  const std::set<std::string, std::less<>>& turnOffAnonymizeIpValues() const { return turnOffAnonymizeIpValues_; }
  // Built once, shared by every tag.
  static const platform::Dictionary& defaultTransactionMap();
  static const platform::Dictionary& defaultItemMap();

 private:
  const std::set<std::string, std::less<>> turnOffAnonymizeIpValues_;

  mutable platform::Mutex mutex_;
  std::shared_ptr<TAGDataLayer> dataLayer_ GUARDED_BY(mutex_);
  std::shared_ptr<LMALogger> logger_ GUARDED_BY(mutex_);
};

}  // namespace fv
