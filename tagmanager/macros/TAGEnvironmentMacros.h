#pragma once
// The macros that let a container read facts about the device, the
// application and the tag-manager library. None takes parameters but
// "_awcr"; each answers a container value, or the default value when the
// fact is missing:
//
//   "_adi", "_awid"  the advertising identifier (TAGAdIdAccess); default when empty
//   "_ate"           whether advertising tracking is allowed, a boolean
//   "_awcr"          a component of a stored click referrer (TAGClickReferrerUtil)
//   "_ai"            the main bundle's "CFBundleIdentifier"
//   "_an"            its "CFBundleName", else its identifier; else an error line
//   "_av"            its "CFBundleShortVersionString"
//   "_dn"            the device's model (not the name its owner gave it)
//   "_ov", "_sv"     the system's version
//   "_p"             "iOS"
//   "_l"             the first preferred language, lower-case (not cacheable)
//   "_rs"            the main screen in pixels, "640x960"; "0x0" without a screen
//   "_ltkv"          the library's version, "3.06"
//   "_rv"            the runtime's version number, 62749027
//   "_ctv"           the version of the container resource in force
//
// The facts are read through small virtual seams (rawAdvertiserId(),
// advertisingTrackingEnabled(), preferredLanguages(), infoDictionary()),
// so that a subclass can stand in for the platform. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Geometry.h"
#include "platform/core/Value.h"
#include "platform/device/Provider.h"
#include "tagmanager/runtime/TAGFunctionCallImplementation.h"

namespace fv {

// "_adi": the advertising identifier.
class TAGAdvertiserId : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_adi"; }
  TAGAdvertiserId() : TAGFunctionCallImplementation(functionId()) {}

  // TAGAdIdAccess::retrieveId().
  virtual std::string rawAdvertiserId() const;

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// "_awid": the advertising identifier, as "_adi".
class TAGMobileAdsUniqueIdMacro : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_awid"; }
  TAGMobileAdsUniqueIdMacro() : TAGFunctionCallImplementation(functionId()) {}

  // TAGAdIdAccess::retrieveId().
  virtual std::string rawAdvertiserId() const;

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// "_ate": whether the owner allows tracking by the advertising identifier.
class TAGAdvertisingTrackingEnabledMacro : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_ate"; }
  TAGAdvertisingTrackingEnabledMacro() : TAGFunctionCallImplementation(functionId()) {}

  // TAGAdIdAccess::retrieveTrackingFlag().
  virtual bool advertisingTrackingEnabled() const;

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// "_awcr": the "component" (text) of the click referrer stored for the
// "conversion_id"; the whole referrer without a component. Nothing stored
// gives the default value.
class TAGAdsClickReferrer final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_awcr"; }
  static constexpr std::string_view conversionIdKey() { return "conversion_id"; }
  static constexpr std::string_view componentKey() { return "component"; }
  TAGAdsClickReferrer() : TAGFunctionCallImplementation(functionId()) {}

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// "_ai": the main bundle's identifier.
class TAGAppId final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_ai"; }
  TAGAppId() : TAGFunctionCallImplementation(functionId()) {}

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// "_an": the application's name, else its bundle identifier (an entry that
// is missing, no text or empty does not count); with neither, the error
// line "Application name cannot be retrieved." and the default value.
class TAGAppName : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_an"; }
  TAGAppName() : TAGFunctionCallImplementation(functionId()) {}

  // The main bundle's information dictionary.
  virtual platform::Dictionary infoDictionary() const;

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// "_av": the application's short version.
class TAGAppVersion : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_av"; }
  TAGAppVersion() : TAGFunctionCallImplementation(functionId()) {}

  // The main bundle's information dictionary.
  virtual platform::Dictionary infoDictionary() const;

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// "_dn": the device's model.
class TAGDeviceName final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_dn"; }
  TAGDeviceName() : TAGFunctionCallImplementation(functionId()) {}

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// "_ov": the system's version.
class TAGOsVersion final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_ov"; }
  TAGOsVersion() : TAGFunctionCallImplementation(functionId()) {}

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// "_sv": the system's version, as "_ov".
class TAGSdkVersion final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_sv"; }
  TAGSdkVersion() : TAGFunctionCallImplementation(functionId()) {}

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// "_p": the platform's name.
class TAGPlatform final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_p"; }
  static constexpr std::string_view platformName() { return "iOS"; }
  TAGPlatform() : TAGFunctionCallImplementation(functionId()) {}

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// "_l": the user's first preferred language, lower-case. Not cacheable:
// the preference may change while the application runs.
class TAGLanguage : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_l"; }
  TAGLanguage() : TAGFunctionCallImplementation(functionId()) {}

  // platform::preferredLanguages().
  virtual std::vector<std::string> preferredLanguages() const;

  bool isCacheable() const override { return false; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// The main screen as "_rs" sees it: its bounds in points and its pixels
// per point.
struct TAGMainScreen {
  platform::Size size;
  double scale = 1;
};

// "_rs": the main screen's size in pixels, "<width>x<height>", each side its
// size in points times the scale raised to the next whole number. The
// screen comes from mainScreenProvider(), which a program with an interface
// sets (from platform::Screen::main()); without one, "0x0".
class TAGResolution final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_rs"; }
  TAGResolution() : TAGFunctionCallImplementation(functionId()) {}

  static platform::Provider<std::optional<TAGMainScreen>>& mainScreenProvider();

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// "_ltkv": the tag-manager library's version.
class TAGLtkVersionMacro final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_ltkv"; }
  static constexpr std::string_view libraryVersion() { return "3.06"; }
  TAGLtkVersionMacro() : TAGFunctionCallImplementation(functionId()) {}

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// "_rv": the rule runtime's version number.
class TAGRuntimeVersion final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_rv"; }
  static constexpr std::uint32_t versionNumber() { return 62749027; }
  TAGRuntimeVersion() : TAGFunctionCallImplementation(functionId()) {}

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

// "_ctv": the version of the container resource, given by the runtime that
// makes the macro.
class TAGContainerVersionMacro final : public TAGFunctionCallImplementation {
 public:
  static constexpr std::string_view functionId() { return "_ctv"; }
  explicit TAGContainerVersionMacro(std::string version)
      : TAGFunctionCallImplementation(functionId()), version_(std::move(version)) {}

  const std::string& version() const { return version_; }

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;

 private:
  const std::string version_;
};

}  // namespace fv
