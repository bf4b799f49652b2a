/*
 * Implements the environment macros, each answering one fact about the advertising identity, the
 * application bundle, the device, the locale, the screen or the library, with most ignoring their
 * parameters. Small helpers turn raw facts into values: empty text becomes the default value and a
 * missing dictionary entry an empty object. Several classes read their source through a separate
 * const member (rawAdvertiserId, infoDictionary, preferredLanguages) or a shared provider, so the
 * platform query sits in one place that evaluate goes through.
 */
#include "tagmanager/macros/TAGEnvironmentMacros.h"

#include <cmath>

#include "analytics/TAGLog.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/device/Locale.h"
#include "tagmanager/macros/TAGAdIdAccess.h"
#include "tagmanager/tags/TAGClickReferrerUtil.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

namespace {

// A text value, or the default value for an empty text.
std::shared_ptr<TAGPValue> nonEmptyText(const std::string& text) {
  // Used by both advertiser macros, so a missing identity answers the default value rather than an
  // empty text.
  return text.empty() ? TAGTypes::defaultValue() : TAGTypes::objectToValue(TAGObject(text));
}

// An entry of an information dictionary as an object: nothing when missing.
TAGObject entryOf(const platform::Dictionary& info, std::string_view key) {
  const platform::Value* entry = info.find(key);
  // An absent key yields an empty TAGObject rather than an error, and an entry of any type passes
  // through.
  return entry ? TAGObject(*entry) : TAGObject();
}

// The entry when it is a text that is not empty.
std::optional<std::string> nonEmptyTextEntry(const platform::Dictionary& info, std::string_view key) {
  const platform::Value* entry = info.find(key);
  // Non-text entries are rejected too, so a bundle name stored as a number falls through to the
  // identifier.
  if (!entry || !entry->isString() || entry->asString().empty()) return std::nullopt;
  return entry->asString();
}

// One side of the screen in pixels: raised to the next whole number, and
// (through Value's conversion, which saturates) never out of range.
std::int64_t pixels(double points, double scale) { return platform::Value(std::ceil(points * scale)).asInt(); }

}  // namespace

// --- Advertising.

std::string TAGAdvertiserId::rawAdvertiserId() const { return TAGAdIdAccess::retrieveId(); }

// The identifier is read at every call, not stored, so the macro follows whatever provider
// TAGAdIdAccess sees.
std::shared_ptr<TAGPValue> TAGAdvertiserId::evaluate(const Parameters&) { return nonEmptyText(rawAdvertiserId()); }

std::string TAGMobileAdsUniqueIdMacro::rawAdvertiserId() const { return TAGAdIdAccess::retrieveId(); }

std::shared_ptr<TAGPValue> TAGMobileAdsUniqueIdMacro::evaluate(const Parameters&) {
  return nonEmptyText(rawAdvertiserId());
}

bool TAGAdvertisingTrackingEnabledMacro::advertisingTrackingEnabled() const {
  return TAGAdIdAccess::retrieveTrackingFlag();
}

std::shared_ptr<TAGPValue> TAGAdvertisingTrackingEnabledMacro::evaluate(const Parameters&) {
  // Always a boolean object: without a module the flag is false rather than the default value.
  return TAGTypes::objectToValue(TAGObject(advertisingTrackingEnabled()));
}

std::shared_ptr<TAGPValue> TAGAdsClickReferrer::evaluate(const Parameters& parameters) {
  const auto conversionId = parameter(parameters, conversionIdKey());
  // Without a conversion id no lookup is made; the component is optional and passed as nullopt
  // when absent.
  if (!conversionId) return TAGTypes::defaultValue();
  std::optional<std::string> component;
  if (auto given = parameter(parameters, componentKey())) component = TAGTypes::valueToString(given)->asString();
  const auto referrer = TAGClickReferrerUtil::clickReferrerForConversionId(
      TAGTypes::valueToString(conversionId)->asString(), component);
  // When no referrer is known for the id, the answer is the default value.
  return referrer ? TAGTypes::objectToValue(TAGObject(*referrer)) : TAGTypes::defaultValue();
}

// --- The application.

std::shared_ptr<TAGPValue> TAGAppId::evaluate(const Parameters&) {
  return TAGTypes::objectToValue(entryOf(platform::Bundle::main().infoDictionary(), platform::kBundleIdentifierKey));
}

platform::Dictionary TAGAppName::infoDictionary() const { return platform::Bundle::main().infoDictionary(); }

std::shared_ptr<TAGPValue> TAGAppName::evaluate(const Parameters&) {
  // Copied once so both lookups read the same dictionary.
  const platform::Dictionary info = infoDictionary();
  auto name = nonEmptyTextEntry(info, platform::kBundleNameKey);
  // An empty or non-text bundle name falls back to the bundle identifier; when both are unusable,
  // an error is logged and the default value answered.
  if (!name) name = nonEmptyTextEntry(info, platform::kBundleIdentifierKey);
  if (!name) {
    TAGLog::error("Application name cannot be retrieved.");
    return TAGTypes::defaultValue();
  }
  return TAGTypes::objectToValue(TAGObject(*name));
}

platform::Dictionary TAGAppVersion::infoDictionary() const { return platform::Bundle::main().infoDictionary(); }

std::shared_ptr<TAGPValue> TAGAppVersion::evaluate(const Parameters&) {
  return TAGTypes::objectToValue(entryOf(infoDictionary(), platform::kBundleShortVersionStringKey));
}

// --- The device.

std::shared_ptr<TAGPValue> TAGDeviceName::evaluate(const Parameters&) {
  return TAGTypes::objectToValue(TAGObject(platform::Device::current().model()));
}

std::shared_ptr<TAGPValue> TAGOsVersion::evaluate(const Parameters&) {
  return TAGTypes::objectToValue(TAGObject(platform::Device::current().systemVersion()));
}

// Answers the same system version as TAGOsVersion.
std::shared_ptr<TAGPValue> TAGSdkVersion::evaluate(const Parameters&) {
  return TAGTypes::objectToValue(TAGObject(platform::Device::current().systemVersion()));
}

std::shared_ptr<TAGPValue> TAGPlatform::evaluate(const Parameters&) {
  return TAGTypes::objectToValue(TAGObject(platformName()));
}

std::vector<std::string> TAGLanguage::preferredLanguages() const { return platform::preferredLanguages(); }

std::shared_ptr<TAGPValue> TAGLanguage::evaluate(const Parameters&) {
  const auto languages = preferredLanguages();
  // Only the first listed language is used, lowered in ASCII, so "en-US" becomes "en-us".
  if (languages.empty()) return TAGTypes::defaultValue();
  return TAGTypes::objectToValue(TAGObject(platform::toLowerAscii(languages.front())));
}

platform::Provider<std::optional<TAGMainScreen>>& TAGResolution::mainScreenProvider() {
  // A function-local static, so one provider is shared by every TAGResolution and created on the
  // first call.
  static platform::Provider<std::optional<TAGMainScreen>> provider;
  return provider;
}

std::shared_ptr<TAGPValue> TAGResolution::evaluate(const Parameters&) {
  const auto screen = mainScreenProvider().get();
  // Example: 375 by 667 points at scale 1.5 gives 562.5 and 1000.5, raised to "563x1001"; without
  // a screen the answer is "0x0".
  const std::int64_t width = screen ? pixels(screen->size.width, screen->scale) : 0;
  const std::int64_t height = screen ? pixels(screen->size.height, screen->scale) : 0;
  return TAGTypes::objectToValue(TAGObject(platform::format("%dx%d", width, height)));
}

// --- The library.

std::shared_ptr<TAGPValue> TAGLtkVersionMacro::evaluate(const Parameters&) {
  return TAGTypes::objectToValue(TAGObject(libraryVersion()));
}

std::shared_ptr<TAGPValue> TAGRuntimeVersion::evaluate(const Parameters&) {
  return TAGTypes::objectToValue(TAGObject(versionNumber()));
}

std::shared_ptr<TAGPValue> TAGContainerVersionMacro::evaluate(const Parameters&) {
  // Reads the stored version_ rather than asking the platform.
  return TAGTypes::objectToValue(TAGObject(version_));
}

}  // namespace fv
