/*
 * Describes each function-call kind in one constant table and answers lookups on it. all() exposes
 * the table as a span, find() and named() search it by function id, and registrationOrder() gives
 * each runtime map's filing order as lists of ids. Those lists live apart from the table, so
 * "_func" sits first among the table's rows but between "_ctv" and "_v" in the macro order. Every
 * answer points into static storage and stays valid for the life of the program.
 */
#include "tagmanager/runtime/TAGFunctionCallKind.h"

#include "platform/core/Error.h"

namespace fv {

namespace {

using C = TAGFunctionConstruction;

// The roles are kept as plain bits so a row can OR them; "_func" carries kTag | kMacro, that is 1
// | 4 = 5, and hasRole() tests each bit on its own.
constexpr std::uint8_t kTag = static_cast<std::uint8_t>(TAGFunctionRole::Tag);
constexpr std::uint8_t kPredicate = static_cast<std::uint8_t>(TAGFunctionRole::Predicate);
constexpr std::uint8_t kMacro = static_cast<std::uint8_t>(TAGFunctionRole::Macro);

// Two empty names, for kinds that require no parameter; requiredKeySet() drops empty entries, so
// such a kind yields an empty set.
constexpr std::array<std::string_view, 2> kNone = {};
// The pair of names the predicates and "_reg" require; rows needing one name list it alone,
// leaving the second entry empty.
constexpr std::array<std::string_view, 2> kArgs = {"arg0", "arg1"};

// id, class, roles, required keys, cacheable, constructed with.
constexpr TAGFunctionCallKind kKinds[] = {
    {"_func", "TAGCustomFunctionCall", kTag | kMacro, {"function_call_macro_name"}, false, C::CustomEvaluator},
    {"_img", "TAGArbitraryPixel", kTag, {"url"}, false, C::Plain},
    {"_dlw", "TAGDataLayerWrite", kTag, {"value"}, false, C::DataLayer},
    {"_ua", "TAGUniversalAnalytics", kTag, kNone, false, C::DataLayer},
    {"_cn", "TAGContains", kPredicate, kArgs, true, C::Plain},
    {"_ew", "TAGEndsWith", kPredicate, kArgs, true, C::Plain},
    {"_eq", "TAGEquals", kPredicate, kArgs, true, C::Plain},
    {"_ge", "TAGGreaterEquals", kPredicate, kArgs, true, C::Plain},
    {"_gt", "TAGGreaterThan", kPredicate, kArgs, true, C::Plain},
    {"_le", "TAGLessEquals", kPredicate, kArgs, true, C::Plain},
    {"_lt", "TAGLessThan", kPredicate, kArgs, true, C::Plain},
    {"_re", "TAGRegex", kPredicate, kArgs, true, C::Plain},
    {"_sw", "TAGStartsWith", kPredicate, kArgs, true, C::Plain},
    {"_adi", "TAGAdvertiserId", kMacro, kNone, true, C::Plain},
    {"_ate", "TAGAdvertisingTrackingEnabledMacro", kMacro, kNone, true, C::Plain},
    {"_awcr", "TAGAdsClickReferrer", kMacro, {"conversion_id"}, true, C::Plain},
    {"_ai", "TAGAppId", kMacro, kNone, true, C::Plain},
    {"_an", "TAGAppName", kMacro, kNone, true, C::Plain},
    {"_av", "TAGAppVersion", kMacro, kNone, true, C::Plain},
    {"_c", "TAGConstantMacro", kMacro, {"value"}, true, C::Plain},
    {"_ctv", "TAGContainerVersionMacro", kMacro, kNone, true, C::ResourceVersion},
    {"_v", "TAGDataLayerMacro", kMacro, {"name"}, false, C::DataLayer},
    {"_dn", "TAGDeviceName", kMacro, kNone, true, C::Plain},
    {"_enc", "TAGEncode", kMacro, {"arg0"}, true, C::Plain},
    {"_e", "TAGEventMacro", kMacro, kNone, false, C::CurrentEvent},
    {"_ltkv", "TAGLtkVersionMacro", kMacro, kNone, true, C::Plain},
    {"_hsh", "TAGHashMacro", kMacro, {"arg0"}, true, C::Plain},
    {"_jn", "TAGJoinerMacro", kMacro, {"arg0"}, true, C::Plain},
    {"_l", "TAGLanguage", kMacro, kNone, false, C::Plain},
    {"_awid", "TAGMobileAdsUniqueIdMacro", kMacro, kNone, true, C::Plain},
    {"_ov", "TAGOsVersion", kMacro, kNone, true, C::Plain},
    {"_p", "TAGPlatform", kMacro, kNone, true, C::Plain},
    {"_r", "TAGRandom", kMacro, kNone, false, C::Plain},
    {"_reg", "TAGRegexGroup", kMacro, kArgs, true, C::Plain},
    {"_rs", "TAGResolution", kMacro, kNone, true, C::Plain},
    {"_rv", "TAGRuntimeVersion", kMacro, kNone, true, C::Plain},
    {"_sv", "TAGSdkVersion", kMacro, kNone, true, C::Plain},
    {"_t", "TAGTime", kMacro, kNone, false, C::Plain},
};

// The only kinds with the Tag bit, in filing order.
constexpr std::string_view kTagOrder[] = {"_func", "_img", "_dlw", "_ua"};
// The nine predicate rows, in the same order as the table.
constexpr std::string_view kPredicateOrder[] = {"_cn", "_ew", "_eq", "_ge", "_gt", "_le", "_lt", "_re", "_sw"};
// The 26 macro-role rows, each once; this is the table's macro order with "_func" moved from the
// front to just after "_ctv".
constexpr std::string_view kMacroOrder[] = {"_adi", "_ate", "_awcr", "_ai",  "_an",  "_av", "_c",   "_ctv", "_func",
                                            "_v",   "_dn",  "_enc",  "_e",   "_ltkv", "_hsh", "_jn", "_l",  "_awid",
                                            "_ov",  "_p",   "_r",    "_reg", "_rs",  "_rv",  "_sv",  "_t"};

}  // namespace

// Copies each non-empty name into an owned string; the transparent std::less<> lets callers look
// up a string_view without building a string. The "_c" row gives {"value"}; "_ua" gives an empty
// set.
std::set<std::string, std::less<>> TAGFunctionCallKind::requiredKeySet() const {
  std::set<std::string, std::less<>> keys;
  for (std::string_view key : requiredKeys)
    if (!key.empty()) keys.emplace(key);
  return keys;
}

// The span views the static array directly; nothing is copied and it never dangles.
std::span<const TAGFunctionCallKind> TAGFunctionCallKinds::all() { return kKinds; }

// A linear scan that returns the first row whose id matches exactly. The ids in kKinds are
// distinct, so the first match is the only one.
const TAGFunctionCallKind* TAGFunctionCallKinds::find(std::string_view functionId) {
  for (const auto& kind : kKinds)
    if (kind.functionId == functionId) return &kind;
  return nullptr;
}

// Rests on find(); a null result becomes a platform exception named kInternalInconsistency whose
// message carries the id.
const TAGFunctionCallKind& TAGFunctionCallKinds::named(std::string_view functionId) {
  if (const auto* kind = find(functionId)) return *kind;
  throw platform::Exception(platform::exception_names::kInternalInconsistency,
                            "No function call kind has the id " + std::string(functionId));
}

// Each named role maps to its own static list.
std::span<const std::string_view> TAGFunctionCallKinds::registrationOrder(TAGFunctionRole role) {
  switch (role) {
    case TAGFunctionRole::Tag: return kTagOrder;
    case TAGFunctionRole::Predicate: return kPredicateOrder;
    case TAGFunctionRole::Macro: return kMacroOrder;
  }
  // Reached only for a role value that matches none of the three cases, such as a combined bit
  // value cast to the enum; the caller then gets an empty span.
  return {};
}

}  // namespace fv
