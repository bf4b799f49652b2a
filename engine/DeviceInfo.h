#pragma once
// DeviceInfo describes the device itself: system, model, cellular carrier,
// application version, language. The carrier comes from the platform's
// telephony provider and is absent on a device without one.

#include <memory>
#include <optional>
#include <string>

#include "engine/BaseInfo.h"

namespace fv {

class DeviceInfo : public BaseInfo {
 public:
  // The application's own information entry that follows its short version
  // ("b3"; empty for a release).
  static constexpr const char* kBundleShortVersionPostfixKey = "CFBundleShortVersionString_Postfix";

  // The facts of this moment.
  static std::shared_ptr<DeviceInfo> getInstance();

  // "os_version", "model_number", "manufacturer", "carrier",
  // "network_country", "app_version", "device_language", "app_name", each
  // when known ("manufacturer" and "app_version" always).
  platform::Dictionary toDictionary() const override;

  std::optional<std::string> osVersion;
  std::optional<std::string> modelNumber;
  std::optional<std::string> manufacturer;
  std::optional<std::string> carrierName;
  std::optional<std::string> networkCountry;
  std::optional<std::string> version;
  std::optional<std::string> deviceLanguage;
  std::optional<std::string> appName;
  // Never filled and never sent; kept for records that carry it.
  std::optional<std::string> identifier;
};

}  // namespace fv
