#pragma once
// LMADictionaryBuilder makes the hit dictionaries trackers send: one class
// operation per kind of hit sets "&t" and that kind's fields, and the
// instance operations add further fields before build(). Every field an
// operation names is stored, an absent argument as null (the marker of a
// field set to nothing), never left out. Each operation except build()
// records its usage letter (LMAUsageTracker).
//
// Easy to get wrong: strings are stored as given and numbers as their
// decimal text, a true flag as "1"; a number where text is expected, or
// text where a number is, becomes null. A builder is used by one thread at
// a time.

#include <string_view>

#include "platform/core/OptionalText.h"
#include "platform/core/Value.h"

namespace fv {

class LMADictionaryBuilder {
 public:
  LMADictionaryBuilder() = default;

  static LMADictionaryBuilder createAppView();
  // "event": "&ec", "&ea", "&el" and "&ev" (a number).
  static LMADictionaryBuilder createEventWithCategory(const platform::OptionalText& category,
                                                      const platform::OptionalText& action,
                                                      const platform::OptionalText& label,
                                                      const platform::Value& value);
  // "exception": "&exd" and "&exf" (a number; a flag gives "1" or "0").
  static LMADictionaryBuilder createExceptionWithDescription(const platform::OptionalText& description,
                                                             const platform::Value& fatal);
  // The same without the usage letter, for the uncaught-exception handler.
  static LMADictionaryBuilder lma_exceptionWithDescription(const platform::OptionalText& description,
                                                           const platform::Value& fatal);
  // "item": "&ti", "&in", "&ic", "&iv", "&ip" and "&iq" (numbers), "&cu".
  static LMADictionaryBuilder createItemWithTransactionId(const platform::OptionalText& transactionId,
                                                          const platform::OptionalText& name,
                                                          const platform::OptionalText& sku,
                                                          const platform::OptionalText& category,
                                                          const platform::Value& price, const platform::Value& quantity,
                                                          const platform::OptionalText& currencyCode);
  // "social": "&sn", "&sa", "&st".
  static LMADictionaryBuilder createSocialWithNetwork(const platform::OptionalText& network,
                                                      const platform::OptionalText& action,
                                                      const platform::OptionalText& target);
  // "timing": "&utc", "&utt" (the interval, a number), "&utv" (the name),
  // "&utl".
  static LMADictionaryBuilder createTimingWithCategory(const platform::OptionalText& category,
                                                       const platform::Value& interval,
                                                       const platform::OptionalText& name,
                                                       const platform::OptionalText& label);
  // "transaction": "&ti", "&ta", "&tr", "&tt", "&ts" (numbers), "&cu".
  static LMADictionaryBuilder createTransactionWithId(const platform::OptionalText& transactionId,
                                                      const platform::OptionalText& affiliation,
                                                      const platform::Value& revenue, const platform::Value& tax,
                                                      const platform::Value& shipping,
                                                      const platform::OptionalText& currencyCode);

  // The value as it stands when it is not null (no type check), else null.
  static platform::Value valueForString(const platform::Value& value);
  static platform::Value valueForString(const platform::OptionalText& text);
  // A number's decimal text ("1" for true), null for anything else.
  static platform::Value valueForNumber(const platform::Value& value);

  // Stores valueForString(value); without a key, warns "nil key not
  // allowed in setString" and changes nothing.
  LMADictionaryBuilder& set(const platform::Value& value, const platform::OptionalText& key);
  // Stores each entry whose value is text or null; any other value is
  // skipped with the warning "Unexpected value type: <type>".
  LMADictionaryBuilder& setAll(const platform::Dictionary& parameters);
  // The text stored under the key. A key set to null gives nothing
  // silently; an absent key or another value gives nothing after the
  // warning "Unexpected type in Builder: <type>".
  platform::OptionalText get(std::string_view key) const;
  // The campaign fields ("&cs" from "utm_source" and so on, "&gclid",
  // "&dclid", "&gmob_t") from the URL's query, or from the whole text when
  // it has no query; a name the query lacks is stored as null.
  LMADictionaryBuilder& setCampaignParametersFromUrl(std::string_view url);

  // The hit as built so far.
  const platform::Dictionary& build() const& { return parameters_; }
  platform::Dictionary build() && { return std::move(parameters_); }

 private:
  static LMADictionaryBuilder withHitType(const char* hitType);
  // Stores without a usage letter.
  void lma_set(const platform::Value& value, const platform::OptionalText& key);

  platform::Dictionary parameters_;
};

}  // namespace fv
