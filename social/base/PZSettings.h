#pragma once
// PZSettings holds the social-network client's process-wide settings: the
// app's identities at the social network, the enabled logging behaviours,
// the developer's switches (restricted treatment, event-usage limit, beta
// features, JPEG quality, automatic install ping), where the social network
// lives (its domain, content-delivery host suffixes, web and developer-site
// host names), and the install ping, which tells the social network once per
// app install that the app was installed, with the device's attribution and
// advertising identifiers.
//
// A setting not set in code falls back to the main bundle's Info.plist, read
// on first use and then kept, so a setter called later wins (setting nothing
// goes back to the Info.plist). Only the event-usage limit and the
// install-ping record live in the preferences, which outlive the process.
// Everything is safe from any thread.
//
// Easy to get wrong: the install ping runs once per app ID and install. The
// automatic one (autoPublishInstall, called whenever a session or connection
// is made) is scheduled at most once per process on the calling thread's run
// loop, 0.1 s later on the platform clock; an explicit ping switches it off.
// A failed POST leaves no record and lets the automatic ping be scheduled
// again.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace fv {

// Info.plist keys of the settings' fallbacks.
inline constexpr const char* kPZPlistAppIDKey = "PlazaAppID";
inline constexpr const char* kPZPlistDisplayNameKey = "PlazaDisplayName";
inline constexpr const char* kPZPlistBundleNameKey = "PlazaBundleName";
inline constexpr const char* kPZPlistUrlSchemeSuffixKey = "PlazaUrlSchemeSuffix";
inline constexpr const char* kPZPlistDomainKey = "PlazaDomain";
inline constexpr const char* kPZPlistCDNHostSuffixesKey = "PlazaCDNHostSuffixes";
inline constexpr const char* kPZPlistWebHostKey = "PlazaWebHost";
inline constexpr const char* kPZPlistDeveloperSiteHostKey = "PlazaDeveloperSiteHost";

// The social network's domain when neither code nor Info.plist names one: a
// name that never resolves, so that an unconfigured client fails plainly.
inline constexpr const char* kPZDefaultDomain = "plaza.invalid";

// Preference keys.
inline constexpr const char* kPZLimitEventUsageKey = "com.plaza.sdk:PZAppEventsLimitEventUsage";
inline constexpr const char* kPZLastAttributionPingKeyFormat = "com.plaza.sdk:lastAttributionPing%@";
inline constexpr const char* kPZLastInstallResponseKeyFormat = "com.plaza.sdk:lastInstallResponse%@";

enum class PZRestrictedTreatment : unsigned { No = 0, Yes = 1 };

enum class PZInstallPublish { Explicit, Automatic };

// Bits of the beta-feature mask that the client tests.
enum PZBetaFeature : std::uint32_t {
  kPZBetaFeatureNone = 0,
  kPZBetaFeatureShareDialog = 1u << 0,
  kPZBetaFeatureOpenGraphShareDialog = 1u << 1,
};

class PZSettings {
 public:
  using LoggingBehaviors = std::set<std::string, std::less<>>;
  // Called once with the graph reply (or the stored one) or an error.
  using InstallHandler = std::function<void(const platform::Value& response,
                                            const std::optional<platform::Error>& error)>;

  PZSettings() = delete;

  static std::string sdkVersion();

  // Only "developer_errors" until set.
  static LoggingBehaviors loggingBehavior();
  static void setLoggingBehavior(LoggingBehaviors behaviors);
  static bool isLoggingBehaviorEnabled(std::string_view behavior);

  static std::optional<std::string> appVersion();
  static void setAppVersion(std::optional<std::string> version);
  static std::optional<std::string> clientToken();
  static void setClientToken(std::optional<std::string> token);

  // Each falls back to its Info.plist key.
  static std::optional<std::string> defaultDisplayName();
  static void setDefaultDisplayName(std::optional<std::string> name);
  static std::optional<std::string> defaultAppID();
  static void setDefaultAppID(std::optional<std::string> appID);
  static std::optional<std::string> resourceBundleName();
  static void setResourceBundleName(std::optional<std::string> name);
  static std::optional<std::string> defaultUrlSchemeSuffix();
  static void setDefaultUrlSchemeSuffix(std::optional<std::string> suffix);

  // A further label before the social network's domain in its host names.
  static std::optional<std::string> plazaDomainPart();
  static void setPlazaDomainPart(std::optional<std::string> part);

  // Where the social network lives; each falls back to its Info.plist key,
  // then to a default made from the domain.
  static std::string plazaDomain();  // kPZDefaultDomain
  static void setPlazaDomain(std::optional<std::string> domain);
  // Host suffixes of its content-delivery hosts ("cdn." and "static." before
  // the domain).
  static std::vector<std::string> cdnHostSuffixes();
  static void setCdnHostSuffixes(std::optional<std::vector<std::string>> suffixes);
  // Its main web site ("www." and the domain).
  static std::string webHostName();
  static void setWebHostName(std::optional<std::string> host);
  // Its site for developers ("developers." and the domain).
  static std::string developerSiteHostName();
  static void setDeveloperSiteHostName(std::optional<std::string> host);

  static PZRestrictedTreatment restrictedTreatment();
  // Restricted treatment also closes the active session when it is open.
  static void setRestrictedTreatment(PZRestrictedTreatment treatment);

  static float defaultJPEGCompressionQuality();  // 0.9
  static void setDefaultJPEGCompressionQuality(float quality);

  static bool shouldAutoPublishInstall();  // true
  static void setShouldAutoPublishInstall(bool autoPublish);

  static void enableBetaFeatures(std::uint32_t bits);
  static void enableBetaFeature(std::uint32_t bits) { enableBetaFeatures(bits); }
  static void disableBetaFeature(std::uint32_t bits);
  // True when every given bit is set.
  static bool isBetaFeatureEnabled(std::uint32_t bits);

  // Kept in the current sandbox's preferences, false when never set.
  static bool limitEventAndDataUsage();
  static void setLimitEventAndDataUsage(bool limit);

  // "pz" + app ID (nothing: the default app ID) + suffix (nothing: the
  // default suffix, or none).
  static std::string defaultURLSchemeWithAppID(std::optional<std::string> appID,
                                               std::optional<std::string> urlSchemeSuffix);

  // --- The install ping. Errors are in the client's domain with code 10.

  // Without an app ID the default one is used.
  static void publishInstall(std::optional<std::string> appID, InstallHandler handler = {},
                             PZInstallPublish kind = PZInstallPublish::Explicit);
  // Schedules the automatic ping (once per process, unless reset by a failed
  // POST) on the current run loop.
  static void autoPublishInstall(std::optional<std::string> appID);
  static void autoPublishInstallImpl(std::optional<std::string> appID);

  // --- Seams.

  // What restricted treatment calls to close the active session if it is
  // open; nothing until sessions exist. Answers the function it replaces.
  static std::function<void()> setCloseActiveSessionFunction(std::function<void()> closeActiveSessionIfOpen);

  // Back to a fresh process: every setting unset (the Info.plist read again
  // on next use), the automatic ping not yet scheduled (one scheduled before
  // the reset never runs). The preferences and the seams are left alone.
  // For tests.
  static void reset();
};

}  // namespace fv
