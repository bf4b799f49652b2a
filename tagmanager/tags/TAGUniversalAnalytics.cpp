/*
 * Sends analytics hits for a tag. Each evaluation installs a logger once, opens a tracker named by
 * trackerName(), sends either one pass-through hit or a transaction, and removes the tracker
 * again. A transaction is one hit plus one hit per product. Its fields come from the data layer,
 * renamed through a map taken from the tag's parameters or from a default map. The logger and the
 * data layer are shared state guarded by mutex_ and read through accessors.
 */
#include "tagmanager/tags/TAGUniversalAnalytics.h"

#include <algorithm>
#include <vector>

#include "analytics/LMA.h"
#include "analytics/LMALogger.h"
#include "analytics/LMATracker.h"
#include "analytics/TAGLog.h"
#include "platform/core/Error.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/datalayer/TAGDataLayer.h"
#include "tagmanager/values/TAGBase16.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

namespace {

using platform::Dictionary;
using platform::Value;

constexpr std::string_view kUaTransactionProductsKey = "transactionProducts";
constexpr std::string_view kUaTransactionIdKey = "transactionId";
constexpr std::string_view kUaProductNameKey = "name";

// A text or null Value for a field of a hit.
Value uaFieldText(const TAGObject& text) { return Value(text->asString().str()); }

// Callers keep the index below the array's count.
std::shared_ptr<TAGPValue> uaValueAt(const TAGPBArray& array, std::size_t index) {
  return array.objectAtIndex(index).asObject<TAGPValue>();
}

}  // namespace

TAGUniversalAnalytics::TAGUniversalAnalytics(std::shared_ptr<TAGDataLayer> dataLayer)
    : TAGTrackingTag(functionId()), turnOffAnonymizeIpValues_{"", "0", "false"}, dataLayer_(std::move(dataLayer)) {}

void TAGUniversalAnalytics::evaluateTrackingTag(const Parameters& parameters) {
  setLoggerIfNecessary();
  const auto tracker = openTracker();
  // With no tracker, nothing is sent and nothing needs closing.
  if (!tracker) {
    TAGLog::error("Unable to send hit: the analytics library gave no tracker.");
    return;
  }
  // Removed whatever happens below, exceptions included.
  struct TrackerClose {
    TAGUniversalAnalytics& tag;
    LMATracker& tracker;
    ~TrackerClose() { tag.closeTracker(tracker); }
  } close{*this, *tracker};
  // Pass-through wins when both flags are set; a flag that is missing or is not a true boolean
  // counts as false.
  if (checkBooleanPropertyForTag(parameters, passThroughKey())) {
    tracker->send(gaFieldsWithAnalyticsFields(parameter(parameters, analyticsFieldsKey())));
  } else if (checkBooleanPropertyForTag(parameters, trackTransactionKey())) {
    sendTransaction(parameters, *tracker);
  } else {
    TAGLog::warning("Ignoring unknown tag.");
  }
}

bool TAGUniversalAnalytics::checkBooleanPropertyForTag(const Parameters& parameters, std::string_view key) {
  const auto value = parameter(parameters, key);
  if (!value) return false;
  const TAGObject object = TAGTypes::valueToObject(value);
  // Only a real boolean true passes; text or a number does not.
  return object.hasValue() && object->isBool() && object->asBool();
}

std::optional<std::string> TAGUniversalAnalytics::dataLayerString(std::string_view key) const {
  const auto layer = dataLayer();
  if (!layer) return std::nullopt;
  const TAGObject value = layer->get(key);
  if (!value.hasValue() || value->isNull()) return std::nullopt;
  // Any non-null value is turned into text through description(), so numbers are accepted too.
  return value->description();
}

std::optional<platform::Array> TAGUniversalAnalytics::transactionsItems() const {
  const auto layer = dataLayer();
  if (!layer) return std::nullopt;
  const TAGObject products = layer->get(kUaTransactionProductsKey);
  if (!products.hasValue() || products->isNull()) return std::nullopt;
  // These throws carry the illegal-argument name, so sendTransaction logs them and sends no hit at
  // all.
  if (!products->isArray())
    throw platform::Exception(kTAGIllegalArgumentException, "transactionProducts should be of type NSArray");
  for (const auto& product : products->asArray())
    if (!product.isDictionary())
      throw platform::Exception(kTAGIllegalArgumentException,
                                "Each element of transactionProducts should be of type NSDictionary");
  return products->asArray();
}

void TAGUniversalAnalytics::addParam(std::string_view field, const std::optional<Value>& value, Dictionary& params) {
  if (value) params.set(std::string(field), *value);
}

void TAGUniversalAnalytics::sendTransaction(const Parameters& parameters, LMATracker& tracker) {
  // Hits are collected first and sent only at the end. Any error while building them, whether a
  // logged return or an illegal-argument throw, therefore sends none.
  try {
    const TAGObject account = TAGTypes::valueToString(parameter(parameters, accountKey()));
    const auto transactionId = dataLayerString(kUaTransactionIdKey);
    if (!transactionId) {
      TAGLog::error("Cannot find transactionId in data layer.");
      return;
    }
    const auto fieldsValue = parameter(parameters, analyticsFieldsKey());
    std::vector<Dictionary> hits;

    Dictionary transaction = gaFieldsWithAnalyticsFields(fieldsValue);
    // Set after the analytics fields, so the account and the hit type override any field of the
    // same name.
    transaction.set("&tid", uaFieldText(account));
    transaction.set("&t", Value("transaction"));
    for (const auto& [key, field] : transactionFieldsForTag(parameters)) {
      const auto text = dataLayerString(key);
      // Data-layer keys without a value add no field. For example, with the default map and only
      // transactionId and transactionTotal in the data layer, the hit gains just "&ti" and "&tr".
      addParam(field.asString(), text ? std::optional<Value>(Value(*text)) : std::nullopt, transaction);
    }
    hits.push_back(std::move(transaction));

    if (const auto products = transactionsItems()) {
      const Dictionary itemFields = transactionItemFieldsForTag(parameters);
      for (const auto& productValue : *products) {
        const Dictionary& product = productValue.asDictionary();
        const Value* name = product.find(kUaProductNameKey);
        // One product without a name abandons the whole transaction, including the hits already
        // built.
        if (!name || name->isNull()) {
          TAGLog::error("Unable to send transaction item hit due to missing 'name' field.");
          return;
        }
        // Each item starts from its own fresh copy of the analytics fields, so a field set on one
        // item never carries over to the next.
        Dictionary item = gaFieldsWithAnalyticsFields(fieldsValue);
        item.set("&t", Value("item"));
        item.set("&ti", Value(*transactionId));
        for (const auto& [key, field] : itemFields) {
          const Value* value = product.find(key);
          // The analytics library keeps only text fields: a number as
          // stored would be dropped, losing the price or quantity.
          if (value && !value->isNull())
            addParam(field.asString(), value->isString() ? *value : Value(value->description()), item);
        }
        hits.push_back(std::move(item));
      }
    }
    for (const auto& hit : hits) tracker.send(hit);
  } catch (const platform::Exception& exception) {
    // Other exceptions, including any from tracker.send, propagate to the caller; the guard still
    // closes the tracker.
    if (exception.name() != kTAGIllegalArgumentException) throw;
    TAGLog::error("Unable to send transaction: " + exception.reason());
  }
}

std::optional<Dictionary> TAGUniversalAnalytics::valueToStringMap(const std::shared_ptr<TAGPValue>& value) {
  // Only a map converts. Anything else, null included, gives nothing, so callers fall back to
  // their defaults.
  if (!value || value->type() != TAGPValue_TypeMap) return std::nullopt;
  Dictionary map;
  const auto keys = value->mapKeyArray();
  const auto values = value->mapValueArray();
  // Mismatched key and value arrays are cut to the shorter one: three keys with two values give
  // two entries.
  const std::size_t count = std::min(keys ? keys->count() : 0, values ? values->count() : 0);
  for (std::size_t i = 0; i < count; ++i) {
    const TAGObject key = TAGTypes::valueToString(uaValueAt(*keys, i));
    map.set(key->asString(), uaFieldText(TAGTypes::valueToString(uaValueAt(*values, i))));
  }
  return map;
}

Dictionary TAGUniversalAnalytics::gaFieldsWithAnalyticsFields(const std::shared_ptr<TAGPValue>& value) const {
  // A missing or non-map parameter yields an empty field set.
  Dictionary fields = valueToStringMap(value).value_or(Dictionary());
  if (const Value* anonymize = fields.find("&aip");
      anonymize && anonymize->isString() &&
      turnOffAnonymizeIpValues_.contains(platform::toLowerAscii(anonymize->asString())))
    fields.remove("&aip");
  return fields;
}

std::shared_ptr<LMATracker> TAGUniversalAnalytics::openTracker() {
  return LMA::sharedInstance().trackerWithTrackingId(trackerName());
}

void TAGUniversalAnalytics::closeTracker(const LMATracker& tracker) {
  LMA::sharedInstance().removeTrackerByName(tracker.name());
}

void TAGUniversalAnalytics::setLoggerIfNecessary() {
  std::shared_ptr<LMALogger> made;
  {
    // The logger is created and recorded under the lock, so only the first evaluation installs
    // one; LMA::setLogger is called after the lock is released.
    platform::MutexLock lock(mutex_);
    if (logger_) return;
    logger_ = made = std::make_shared<LMALoggerImpl>();
  }
  LMA::setLogger(std::move(made));
}

Dictionary TAGUniversalAnalytics::transactionFieldsForTag(const Parameters& parameters) const {
  // A missing or non-map parameter falls back to the default map.
  if (auto map = valueToStringMap(parameter(parameters, transactionMapKey()))) return std::move(*map);
  return defaultTransactionMap();
}

Dictionary TAGUniversalAnalytics::transactionItemFieldsForTag(const Parameters& parameters) const {
  if (auto map = valueToStringMap(parameter(parameters, transactionItemMapKey()))) return std::move(*map);
  return defaultItemMap();
}

std::shared_ptr<LMALogger> TAGUniversalAnalytics::logger() const {
  platform::MutexLock lock(mutex_);
  return logger_;
}

std::shared_ptr<TAGDataLayer> TAGUniversalAnalytics::dataLayer() const {
  platform::MutexLock lock(mutex_);
  return dataLayer_;
}

void TAGUniversalAnalytics::setDataLayer(std::shared_ptr<TAGDataLayer> dataLayer) {
  platform::MutexLock lock(mutex_);
  dataLayer_ = std::move(dataLayer);
}

const Dictionary& TAGUniversalAnalytics::defaultTransactionMap() {
  // Maps data-layer keys to hit field names. The map is allocated once and never freed, so the
  // returned reference stays valid even during static destruction.
  static const auto* map = new Dictionary{{"transactionId", "&ti"},          {"transactionAffiliation", "&ta"},
                                          {"transactionTax", "&tt"},         {"transactionShipping", "&ts"},
                                          {"transactionTotal", "&tr"},       {"transactionCurrency", "&cu"}};
  return *map;
}

const Dictionary& TAGUniversalAnalytics::defaultItemMap() {
  // Maps product keys to item hit field names, held the same way as the transaction map.
  static const auto* map = new Dictionary{{"name", "&in"},   {"sku", "&ic"},      {"category", "&iv"},
                                          {"price", "&ip"},  {"quantity", "&iq"}, {"currency", "&cu"}};
  return *map;
}

}  // namespace fv
