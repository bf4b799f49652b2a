/*
 * Holds one tracker's field values and builds them into a hit dictionary. A model starts from
 * defaults read from the main bundle. Stored values take precedence over three keys whose values
 * are worked out when they are not stored. buildDictionary lays the required keys, stored values,
 * forced protocol values and a fresh cache buster over each other in that order. copyWithOverride
 * is how a tracker makes the per-hit model it queues.
 */
#include "analytics/LMATrackerModel.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "analytics/LMA.h"
#include "analytics/LMAFields.h"
#include "analytics/LMAHitUtil.h"
#include "platform/device/Bundle.h"
#include "platform/security/Random.h"

namespace fv {

using platform::Dictionary;
using platform::Value;

namespace {


// The keys that are worked out when not stored; requiredParameters lists them first.
constexpr std::array<const char*, 3> kMethodKeys = {kLMALanguage, kLMAClientId, kLMAScreenResolution};

// An info entry that is not text counts as missing.
platform::OptionalText infoText(const platform::Bundle& bundle, const char* key) {
  const Value value = bundle.objectForInfoDictionaryKey(key);
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

std::uint64_t cacheBusterSeed() {
  // Two random 32-bit numbers, the first drawn the high half.
  std::array<std::uint8_t, 8> bytes{};
  // If random bytes cannot be had, the counter starts at 0.
  if (!platform::fillRandom(bytes)) return 0;
  std::uint64_t seed = 0;
  // The first byte becomes the highest: bytes 01 02 … 08 give the seed 0x0102030405060708.
  for (std::uint8_t byte : bytes) seed = (seed << 8) | byte;
  return seed;
}

}  // namespace

// ---------------------------------------------------------------- Class tables

Dictionary LMATrackerModel::defaultParametersFromBundle(const platform::Bundle& bundle) {
  Dictionary defaults;
  auto name = infoText(bundle, platform::kBundleNameKey);
  const auto identifier = infoText(bundle, platform::kBundleIdentifierKey);
  // An empty or missing bundle name falls back to the identifier. When both are missing, the
  // warning is logged and no app name is set.
  if (!name || name->empty()) name = identifier;
  if (name) {
    defaults.set(kLMAAppName, *name);
  } else {
    lmaLogWarning("could not load application name or identifier.");
  }
  if (auto version = infoText(bundle, platform::kBundleShortVersionStringKey)) defaults.set(kLMAAppVersion, *version);
  if (identifier) defaults.set(kLMAAppId, *identifier);
  // Set whatever the bundle holds.
  defaults.set(kLibraryVersionKey, kLibraryVersion);
  return defaults;
}

// These tables are never destroyed: hits are built on the analytics thread,
// which may still run while the process runs its static destructors.
const Dictionary& LMATrackerModel::defaultParameters() {
  // Read from the main bundle on the first call only; later calls return the same table.
  static const auto* defaults = new Dictionary(defaultParametersFromBundle(platform::Bundle::main()));
  return *defaults;
}

const Dictionary& LMATrackerModel::forcedParameters() {
  static const auto* forced =
      new Dictionary{{kLMAProtocolVersion, "1"}, {kLMALibraryVersion, kWireLibraryVersion}};
  return *forced;
}

const std::vector<std::string>& LMATrackerModel::requiredParameters() {
  // The three worked-out keys first, then every default key.
  static const auto* required = [] {
    auto* keys = new std::vector<std::string>(kMethodKeys.begin(), kMethodKeys.end());
    for (const auto& key : defaultParameters().keys()) keys->push_back(key);
    return keys;
  }();
  return *required;
}

// ---------------------------------------------------------------- Values

LMATrackerModel::LMATrackerModel() : parameters_(defaultParameters()) {}

std::optional<Value> LMATrackerModel::storedValue(std::string_view key) const {
  // A stored null marker is returned as a value, so it hides the worked-out value of that key.
  if (const Value* value = parameters_.find(key)) return *value;
  return std::nullopt;
}

bool LMATrackerModel::hasMethodForKey(std::string_view key) {
  for (const char* methodKey : kMethodKeys)
    if (key == methodKey) return true;
  return false;
}

Value LMATrackerModel::methodValueForKey(std::string_view key) {
  if (key == kLMALanguage) return Value(language());
  if (key == kLMAClientId) return Value(clientId());
  if (key == kLMAScreenResolution) return Value(screenResolution());
  return Value();
}

Value LMATrackerModel::valueForKey(std::string_view key) const {
  if (auto stored = storedValue(key)) return std::move(*stored);
  return methodValueForKey(key);
}

void LMATrackerModel::setValue(std::string_view key, Value value) {
  parameters_.set(std::string(key), std::move(value));
}

std::shared_ptr<LMATrackerModel> LMATrackerModel::copy() const { return std::make_shared<LMATrackerModel>(*this); }

std::shared_ptr<LMATrackerModel> LMATrackerModel::copyWithOverride(const Dictionary& hit) const {
  auto copied = copy();
  // Each hit entry replaces the copied value, a null entry included. The model itself is left
  // unchanged.
  for (const auto& [key, value] : hit) copied->setValue(key, value);
  return copied;
}

Dictionary LMATrackerModel::buildDictionary() {
  Dictionary built;
  // Trace: a hit with "&v" set to "2" has it stored, but the forced pass puts back "1"; required
  // keys that are neither stored nor worked out go in as null.
  for (const auto& key : requiredParameters()) built.set(key, valueForKey(key));
  for (const auto& [key, value] : parameters_) built.set(key, value);
  for (const auto& [key, value] : forcedParameters()) built.set(key, value);
  // Each build takes a new number, so two builds of one model differ in this field.
  built.set(kLMACacheBuster, cacheBuster());
  return built;
}

// ---------------------------------------------------------------- Field methods

std::string LMATrackerModel::clientId() { return LMA::sharedInstance().clientId(); }

std::string LMATrackerModel::language() { return LMAHitUtil::systemLanguage(); }

std::string LMATrackerModel::screenResolution() { return LMAHitUtil::systemScreenResolution(); }

std::string LMATrackerModel::cacheBuster() {
  // Seeded once on the first call and shared by every model. The atomic increment gives concurrent
  // builds distinct numbers, wrapping after 2^64 of them.
  static std::atomic<std::uint64_t> counter{cacheBusterSeed()};
  return std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace fv
