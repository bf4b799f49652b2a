/*
 * Reads this device's system, carrier, bundle and language facts once, then writes them over the
 * base dictionary.
 */
#include "engine/DeviceInfo.h"

#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/device/Locale.h"
#include "platform/device/Telephony.h"

namespace fv {

namespace {

std::optional<std::string> textOf(const platform::Value& v) {
  // A bundle entry that is not a string counts as absent; it is not converted.
  if (!v.isString()) return std::nullopt;
  return v.asString();
}

void setIfKnown(platform::Dictionary& d, const char* key, const std::optional<std::string>& value) {
  // An unknown value leaves its key out rather than sending null.
  if (value) d.set(key, *value);
}

}  // namespace

std::shared_ptr<DeviceInfo> DeviceInfo::getInstance() {
  auto info = std::make_shared<DeviceInfo>();
  const platform::Device& device = platform::Device::current();
  info->osVersion = device.systemVersion();
  info->modelNumber = device.model();
  // Falls back to "Apple" when the platform names no maker.
  info->manufacturer = device.computerMaker().value_or("Apple");
  // Without a cellular provider, the carrier and network country stay unset.
  if (auto carrier = platform::subscriberCellularProvider()) {
    info->carrierName = carrier->carrierName;
    info->networkCountry = carrier->isoCountryCode;
  }
  // The version joins the short version and its postfix, so "2.1" and "b3" give "2.1b3"; with
  // neither entry it is an empty string.
  const platform::Bundle& bundle = platform::Bundle::main();
  // The bundle is expected to carry both entries; an absent one adds nothing.
  info->version = textOf(bundle.objectForInfoDictionaryKey(platform::kBundleShortVersionStringKey)).value_or("") +
                  textOf(bundle.objectForInfoDictionaryKey(kBundleShortVersionPostfixKey)).value_or("");
  // Only the first preferred language is kept; an empty list leaves it unset.
  const auto languages = platform::preferredLanguages();
  if (!languages.empty()) info->deviceLanguage = languages.front();
  info->appName = textOf(bundle.objectForInfoDictionaryKey(platform::kBundleExecutableKey));
  return info;
}

platform::Dictionary DeviceInfo::toDictionary() const {
  platform::Dictionary d = baseDictionary();
  setIfKnown(d, "os_version", osVersion);
  setIfKnown(d, "model_number", modelNumber);
  // Always sent, so a record built without getInstance still reports "Apple" and an empty version.
  d.set("manufacturer", manufacturer.value_or("Apple"));
  setIfKnown(d, "carrier", carrierName);
  setIfKnown(d, "network_country", networkCountry);
  d.set("app_version", version.value_or(""));
  setIfKnown(d, "device_language", deviceLanguage);
  setIfKnown(d, "app_name", appName);
  return d;
}

}  // namespace fv
