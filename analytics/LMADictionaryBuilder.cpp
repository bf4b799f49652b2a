/*
 * Builds the parameter dictionaries for analytics hits. Each kind of hit starts from withHitType,
 * which sets "&t", and its fields are then stored through lma_set. Text fields go in as given, and
 * numeric fields go in as their decimal text or null, via valueForNumber. The public static
 * creators and the instance operations set, setAll, get and setCampaignParametersFromUrl each
 * record one usage action before working. The lma_ variants record nothing, so the usage sequence
 * shows only calls made from outside. Bad keys and bad value types are logged as warnings instead
 * of failing.
 */
#include "analytics/LMADictionaryBuilder.h"

#include "analytics/LMA.h"
#include "analytics/LMAFields.h"
#include "analytics/LMAStringUtil.h"
#include "analytics/LMAUsageTracker.h"

namespace fv {

using platform::Dictionary;
using platform::OptionalText;
using platform::Value;

namespace {

// The text of a value's kind in warnings; an absent value prints as the
// platform's text for nothing.
Value typeOf(const Value* value) {
  // With no value, the result is null, and the tests expect a warning built from it to read
  // "(null)".
  if (!value) return Value();
  return Value(platform::typeName(value->type()));
}

}  // namespace

// ---------------------------------------------------------------- Kinds of hit

LMADictionaryBuilder LMADictionaryBuilder::withHitType(const char* hitType) {
  // Records no usage, so each creator that calls it records exactly one action of its own.
  LMADictionaryBuilder builder;
  builder.lma_set(Value(hitType), kLMAHitType);
  return builder;
}

LMADictionaryBuilder LMADictionaryBuilder::createAppView() {
  // The action is recorded before the builder is made, which keeps letters in call order.
  LMAUsageTracker::trackAction(LMAUsageAction::CreateAppView);
  return withHitType(kLMAAppViewHit);
}

LMADictionaryBuilder LMADictionaryBuilder::createEventWithCategory(const OptionalText& category,
                                                                   const OptionalText& action,
                                                                   const OptionalText& label, const Value& value) {
  LMAUsageTracker::trackAction(LMAUsageAction::CreateEvent);
  // Fields are set in argument order. The tests compare keys() against that order, so reordering
  // these calls changes the built dictionary.
  auto builder = withHitType(kLMAEventHit);
  builder.lma_set(valueForString(category), kLMAEventCategory);
  builder.lma_set(valueForString(action), kLMAEventAction);
  builder.lma_set(valueForString(label), kLMAEventLabel);
  builder.lma_set(valueForNumber(value), kLMAEventValue);
  return builder;
}

LMADictionaryBuilder LMADictionaryBuilder::createExceptionWithDescription(const OptionalText& description,
                                                                          const Value& fatal) {
  LMAUsageTracker::trackAction(LMAUsageAction::CreateException);
  // Records the usage action, then hands over to the variant that records none, so the action is
  // recorded once.
  return lma_exceptionWithDescription(description, fatal);
}

LMADictionaryBuilder LMADictionaryBuilder::lma_exceptionWithDescription(const OptionalText& description,
                                                                        const Value& fatal) {
  auto builder = withHitType(kLMAExceptionHit);
  builder.lma_set(valueForString(description), kLMAExceptionDescription);
  // A flag counts as a number here, so true is stored as "1" and false as "0".
  builder.lma_set(valueForNumber(fatal), kLMAExceptionFatal);
  return builder;
}

LMADictionaryBuilder LMADictionaryBuilder::createItemWithTransactionId(
    const OptionalText& transactionId, const OptionalText& name, const OptionalText& sku, const OptionalText& category,
    const Value& price, const Value& quantity, const OptionalText& currencyCode) {
  LMAUsageTracker::trackAction(LMAUsageAction::CreateItem);
  // Price and quantity go through valueForNumber, so 2.5 becomes "2.5" and text or null becomes
  // null. The currency code is stored as null when it is absent.
  auto builder = withHitType(kLMAItemHit);
  builder.lma_set(valueForString(transactionId), kLMATransactionId);
  builder.lma_set(valueForString(name), kLMAItemName);
  builder.lma_set(valueForString(sku), kLMAItemSku);
  builder.lma_set(valueForString(category), kLMAItemCategory);
  builder.lma_set(valueForNumber(price), kLMAItemPrice);
  builder.lma_set(valueForNumber(quantity), kLMAItemQuantity);
  builder.lma_set(valueForString(currencyCode), kLMACurrencyCode);
  return builder;
}

LMADictionaryBuilder LMADictionaryBuilder::createSocialWithNetwork(const OptionalText& network,
                                                                   const OptionalText& action,
                                                                   const OptionalText& target) {
  LMAUsageTracker::trackAction(LMAUsageAction::CreateSocial);
  // An absent target is still stored, as null.
  auto builder = withHitType(kLMASocialHit);
  builder.lma_set(valueForString(network), kLMASocialNetwork);
  builder.lma_set(valueForString(action), kLMASocialAction);
  builder.lma_set(valueForString(target), kLMASocialTarget);
  return builder;
}

LMADictionaryBuilder LMADictionaryBuilder::createTimingWithCategory(const OptionalText& category, const Value& interval,
                                                                    const OptionalText& name,
                                                                    const OptionalText& label) {
  LMAUsageTracker::trackAction(LMAUsageAction::CreateTiming);
  auto builder = withHitType(kLMATimingHit);
  builder.lma_set(valueForString(category), kLMATimingCategory);
  // The interval is stored as "&utt" between the category and the name, so its position follows
  // the argument order.
  builder.lma_set(valueForNumber(interval), kLMATimingValue);
  builder.lma_set(valueForString(name), kLMATimingVar);
  builder.lma_set(valueForString(label), kLMATimingLabel);
  return builder;
}

LMADictionaryBuilder LMADictionaryBuilder::createTransactionWithId(const OptionalText& transactionId,
                                                                   const OptionalText& affiliation,
                                                                   const Value& revenue, const Value& tax,
                                                                   const Value& shipping,
                                                                   const OptionalText& currencyCode) {
  LMAUsageTracker::trackAction(LMAUsageAction::CreateTransaction);
  // Revenue, tax and shipping must be numbers: a tax given as the text "1" is stored as null.
  auto builder = withHitType(kLMATransactionHit);
  builder.lma_set(valueForString(transactionId), kLMATransactionId);
  builder.lma_set(valueForString(affiliation), kLMATransactionAffiliation);
  builder.lma_set(valueForNumber(revenue), kLMATransactionRevenue);
  builder.lma_set(valueForNumber(tax), kLMATransactionTax);
  builder.lma_set(valueForNumber(shipping), kLMATransactionShipping);
  builder.lma_set(valueForString(currencyCode), kLMACurrencyCode);
  return builder;
}

// ---------------------------------------------------------------- Values

Value LMADictionaryBuilder::valueForString(const Value& value) { return value; }

// An absent text becomes the null marker, so the field is still present in the dictionary.
Value LMADictionaryBuilder::valueForString(const OptionalText& text) { return text ? Value(*text) : Value(); }

Value LMADictionaryBuilder::valueForNumber(const Value& value) {
  // description() gives the decimal text, and the tests show booleans pass isNumber, so true gives
  // "1". Text, even numeric text such as "7", gives null.
  return value.isNumber() ? Value(value.description()) : Value();
}

// ---------------------------------------------------------------- Fields

LMADictionaryBuilder& LMADictionaryBuilder::set(const Value& value, const OptionalText& key) {
  // Because valueForString passes any Value through, a number given here is stored as a number,
  // not as text. get then warns about it.
  LMAUsageTracker::trackAction(LMAUsageAction::BuilderSet);
  lma_set(value, key);
  return *this;
}

void LMADictionaryBuilder::lma_set(const Value& value, const OptionalText& key) {
  // The warning is written only when warnings are enabled and a shared logger exists. Either way
  // the dictionary is left unchanged.
  if (!key) {
    // This one warning goes out as it stands, without the library's line
    // prefix.
    if (lmaLogs(LMALogLevel::Warning)) {
      if (auto logger = LMA::sharedLogger()) logger->warning("nil key not allowed in setString");
    }
    return;
  }
  parameters_.set(*key, valueForString(value));
}

LMADictionaryBuilder& LMADictionaryBuilder::setAll(const Dictionary& parameters) {
  // Only text and null are stored. A number or any other kind is skipped, with one warning per
  // skipped entry that names its type.
  LMAUsageTracker::trackAction(LMAUsageAction::BuilderSetAll);
  for (const auto& [key, value] : parameters) {
    if (!value.isString() && !value.isNull()) {
      lmaLogWarning("Unexpected value type: %@", typeOf(&value));
      continue;
    }
    parameters_.set(key, value);
  }
  return *this;
}

OptionalText LMADictionaryBuilder::get(std::string_view key) const {
  LMAUsageTracker::trackAction(LMAUsageAction::BuilderGet);
  const Value* value = parameters_.find(key);
  // A stored null returns nothing without a warning. An absent key, or a value that is not text,
  // falls through to the warning.
  if (value && value->isString()) return value->asString();
  if (value && value->isNull()) return std::nullopt;
  lmaLogWarning("Unexpected type in Builder: %@", typeOf(value));
  return std::nullopt;
}

LMADictionaryBuilder& LMADictionaryBuilder::setCampaignParametersFromUrl(std::string_view url) {
  LMAUsageTracker::trackAction(LMAUsageAction::BuilderSetCampaignParameters);
  // When the URL has no query, or an empty one, the whole text is parsed as a query, so a bare
  // "utm_source=news" also works.
  std::string query = LMAStringUtil::urlParams(url);
  if (query.empty()) query = std::string(url);
  const Dictionary found = LMAStringUtil::decodeParametersFromQuery(query);
  // Maps each campaign field key to its query name. The table's order is the order in which the
  // fields enter the dictionary.
  static constexpr struct {
    const char* field;
    const char* name;
  } kCampaignFields[] = {
      {kLMAAdClickId, "gclid"},           {kLMADisplayAdClickId, "dclid"},      {kLMAMobileAdCampaign, "gmob_t"},
      {kLMACampaignSource, "utm_source"}, {kLMACampaignMedium, "utm_medium"},   {kLMACampaignName, "utm_campaign"},
      {kLMACampaignKeyword, "utm_term"},  {kLMACampaignContent, "utm_content"}, {kLMACampaignId, "utm_id"},
  };
  // All nine fields are set on every call, and a name missing from the query is stored as null.
  for (const auto& field : kCampaignFields) lma_set(found.get(field.name), field.field);
  return *this;
}

}  // namespace fv
