/*
 * Implements the general settings as static reads and writes of UserDefaults entries through the
 * pref_store helpers. Fixed lists and fallbacks answer values that are absent or outside their
 * allowed sets. Durations go through `storedDuration` and switches through `switchOnByDefault`.
 * The API server uses a process-wide parse cache, and `apiServerChanged` drops the login token on
 * a real change and then reloads the device info. Invitations live in the secure store under the
 * server's text plus a suffix, so each server text has its own.
 */
#include "data/prefs/PrefManager.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <utility>

#include "data/base/InternalStorageUtils.h"
#include "data/base/TextUtils.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefSecrets.h"
#include "data/prefs/PrefStore.h"
#include "data/prefs/PrefUserInfo.h"
#include "engine/DefaultValue.h"
#include "engine/DeviceInfo.h"
#include "engine/KeyServerTask.h"
#include "platform/core/Error.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/storage/UserDefaults.h"

namespace fv {

using platform::UserDefaults;
using pref_store::switchOnByDefault;
using pref_store::textValue;
using pref_store::write;

namespace {

// Answers the stored double only when it exactly equals one of the allowed values; anything else,
// a stored 0 for instance, gives the fallback. Example: a stored 120000 for the key lifetime is
// not in {300000, 600000, 1800000}, so 600000 is answered.
std::uint64_t storedDuration(const char* key, std::initializer_list<double> allowed, std::uint64_t fallback) {
  const double stored = UserDefaults::standard().doubleForKey(key);
  const bool known = std::find(allowed.begin(), allowed.end(), stored) != allowed.end();
  return known ? static_cast<std::uint64_t>(stored) : fallback;
}

// The stored API server's text with its parse, so that each text stored is
// parsed once.
struct ParsedApiServer {
  platform::Mutex mutex;
  // Holds the last text parsed together with its result, error included, so an unusable stored
  // text is not parsed again on every call either.
  std::optional<std::pair<std::string, platform::Result<platform::Url>>> last GUARDED_BY(mutex);
};

ParsedApiServer& parsedApiServer() {
  // A function-local static, built on first use and shared by every caller in the process; entries
  // are keyed by text, so a different sandbox's server simply replaces the entry.
  static ParsedApiServer parsed;
  return parsed;
}

// What follows a change of the server in use (or a change back).
void apiServerChanged(bool another) {
  // Only a real change drops the token. The device info is reloaded in every case, so it follows
  // whichever server is now stored.
  if (another) KeyServerTask::setAuthToken(std::nullopt);
  PrefDeviceInfo::sharedInstance()->reload();
}

std::string infoText(const char* key) {
  platform::Value value = platform::Bundle::main().objectForInfoDictionaryKey(key);
  // A missing info key gives an empty string, so `getVersion` without a postfix is the short
  // version alone.
  return value.isNull() ? std::string() : value.description();
}

}  // namespace

std::string PrefManager::getProfileName() {
  if (auto stored = UserDefaults::standard().stringForKey(kProfileNameKey)) return *stored;
  if (auto name = PrefUserInfo::sharedInstance()->name()) return *name;
  return platform::Device::current().name();
}

void PrefManager::setProfileName(const OptionalText& name) {
  // `noneIfEmpty` maps "" to none, which `textValue` turns into a null value, so the entry is
  // removed.
  write(kProfileNameKey, textValue(noneIfEmpty(name)));
}

bool PrefManager::isMixNumNAlphOfSecureKey() { return UserDefaults::standard().boolForKey(kMixNumNAlphKey); }

void PrefManager::setMixNumNAlphOfSecureKey(bool mix) { write(kMixNumNAlphKey, mix); }

std::uint64_t PrefManager::getTimeout() {
  return storedDuration(kTimeoutKey, {300000, 600000, 1800000}, kDefaultTimeout);
}

// Any value is written as given, even one outside the allowed set; the entry keeps it, and only
// `getTimeout` hides it behind the default.
void PrefManager::setTimeout(std::uint64_t milliseconds) { write(kTimeoutKey, static_cast<double>(milliseconds)); }

std::string PrefManager::getTimeoutString() {
  // The default branch is reached only for 1800000, because `getTimeout` never answers anything
  // outside its set.
  switch (getTimeout()) {
    case 300000:
      return platform::Bundle::main().localizedString("pref_timeout_5min");
    case 600000:
      return platform::Bundle::main().localizedString("pref_timeout_10min");
    default:
      return platform::Bundle::main().localizedString("pref_timeout_30min");
  }
}

std::uint64_t PrefManager::getFileStorageTimeOnServer() {
  return storedDuration(kFileStorageTimeKey, {43200000, 86400000, 172800000}, kDefaultFileStorageTime);
}

void PrefManager::setFileStorageTimeOnServer(std::uint64_t milliseconds) {
  write(kFileStorageTimeKey, static_cast<double>(milliseconds));
}

std::string PrefManager::getFileStorageTimeOnServerString() {
  // As with the key lifetime, the default branch only ever sees 172800000.
  switch (getFileStorageTimeOnServer()) {
    case 43200000:
      return platform::Bundle::main().localizedString("pref_timeout_12hour");
    case 86400000:
      return platform::Bundle::main().localizedString("pref_timeout_24hour");
    default:
      return platform::Bundle::main().localizedString("pref_timeout_48hour");
  }
}

bool PrefManager::isSaveToAlbum() { return switchOnByDefault(kSaveToAlbumKey); }

void PrefManager::setSaveToAlbum(bool save) { write(kSaveToAlbumKey, save); }

const std::vector<std::string>& PrefManager::getRegionList() {
  // The tests check nine entries, with "auto" first and "random" last.
  static const std::vector<std::string> regions = {"auto",      "us-east-1",      "us-west-2",
                                                   "us-west-1", "eu-west-1",      "ap-southeast-1",
                                                   "ap-northeast-1", "sa-east-1", "random"};
  return regions;
}

OptionalText PrefManager::getRegionValue() {
  auto region = UserDefaults::standard().stringForKey(kRegionKey);
  // "auto" can be selected but means no region; any other stored text, "random" included, is
  // passed on as it is.
  if (region && *region == "auto") return std::nullopt;
  return region;
}

// No entry and "auto" both read back as "auto".
std::string PrefManager::getRegionText() { return getRegionValue().value_or("auto"); }

void PrefManager::setRegion(const OptionalText& region) {
  write(kRegionKey, textValue(region));
}

const std::vector<std::string>& PrefManager::getApiServerList() {
  static const std::vector<std::string> servers = {
      DefaultValue::kDefaultApiServer,
      "https://keys-test.ferrovane.io/api/v1/",
      "https://keys-dev.ferrovane.io:3443/api/v1/",
  };
  return servers;
}

std::string PrefManager::getApiServer() {
  // No entry means the first listed server, the built-in default.
  return UserDefaults::standard().stringForKey(kApiServerKey).value_or(getApiServerList().front());
}

void PrefManager::setApiServer(const std::string& url) { write(kApiServerKey, url); }

platform::Result<platform::Url> PrefManager::getApiServerUrl() {
  std::string text = getApiServer();
  auto& parsed = parsedApiServer();
  platform::MutexLock lock(parsed.mutex);
  // Parses again only when the stored text differs from the cached one. The lock covers the
  // comparison and the replacement together, so concurrent callers cannot interleave them.
  if (!parsed.last || parsed.last->first != text) {
    auto url = DefaultValue::parseApiServer(text);
    parsed.last.emplace(std::move(text), std::move(url));
  }
  // Returned by value, so the caller gets a copy of the cached result.
  return parsed.last->second;
}

platform::Result<platform::Url> PrefManager::selectApiServer(std::string_view url) {
  std::string text(url);
  // The slash is added before parsing and before comparing, so ".../api/v1" and ".../api/v1/"
  // count as the same server.
  if (!text.ends_with("/")) text += "/";
  // Returns early with the parse error before anything is written, so a refused URL leaves both
  // the entry and the login untouched.
  auto parsed = FERRO_TRY(DefaultValue::parseApiServer(text));
  // Compared before the write; afterwards the two texts would always be equal.
  const bool another = text != getApiServer();
  setApiServer(text);
  apiServerChanged(another);
  return parsed;
}

void PrefManager::restoreApiServer(const OptionalText& stored) {
  const std::string before = getApiServer();
  // Writing none removes the entry, and `getApiServer` then falls back to the built-in server.
  write(kApiServerKey, textValue(stored));
  // The change is judged on the server in effect, so restoring none while the built-in server is
  // already in use counts as no change.
  apiServerChanged(getApiServer() != before);
}

OptionalText PrefManager::getInvitation() {
  return pref_secrets::read(pref_secrets::kDeviceService, getApiServer() + kInvitationSuffix);
}

platform::Status PrefManager::acceptInvitation(std::string_view code, Reregistration again) {
  // Trimmed first, so " aaaa-1111 " matches "aaaa-1111", and a blank code becomes empty and is
  // refused.
  const std::string text = platform::trim(code);
  if (text.empty()) return platform::Error("ferrovane.prefs", 1, {{platform::kLocalizedDescriptionKey, "an empty invitation"}});
  const bool known = getInvitation() == OptionalText(text);
  // The same invitation with `forAnotherInvitation` leaves the device and the login as they are.
  if (known && again == Reregistration::forAnotherInvitation) return {};
  if (!known) {
    // Written only when it differs. With `always` and a known code, nothing is rewritten, but the
    // device is still forgotten below. A refused write returns here, before anything is forgotten.
    FERRO_TRY(pref_secrets::write(pref_secrets::kDeviceService, getApiServer() + kInvitationSuffix, text));
  }
  // A device registered before, without this invitation, registers again
  // with it: its login goes with it.
  KeyServerTask::setAuthToken(std::nullopt);
  // Afterwards `did()` answers none, as the invitation test checks.
  PrefDeviceInfo::sharedInstance()->setDeviceId(std::nullopt, std::nullopt);
  return {};
}

bool PrefManager::isEnableStartupKeyHelp() { return switchOnByDefault(kStartupKeyHelpKey); }

void PrefManager::setEnableStartupKeyHelp(bool enable) { write(kStartupKeyHelpKey, enable); }

bool PrefManager::isShowAlertUploadToServer() { return switchOnByDefault(kShowAlertUploadToServerKey); }

void PrefManager::setShowAlertUploadToServer(bool show) { write(kShowAlertUploadToServerKey, show); }

std::string PrefManager::getDownloadPath() { return InternalStorageUtils::getDefaultDownloadDirectory(); }

std::string PrefManager::getWebServer() { return webRootOf(getApiServer()); }

std::string PrefManager::webRootOf(std::string_view apiServer) {
  std::string root(apiServer);
  const auto cut = root.find_first_of("?#");
  if (cut != std::string::npos) root.resize(cut);
  if (!root.ends_with('/')) root += '/';
  // The server serves its pages at the root of its public URL, and its API
  // under "api/v1/" there (behind a proxy's prefix too).
  constexpr std::string_view kApiPath = "api/v1/";
  if (root.ends_with(kApiPath)) return root.substr(0, root.size() - kApiPath.size());
  // Another layout: the host's root.
  const auto scheme = root.find("://");
  const auto slash = root.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? root : root.substr(0, slash + 1);
}

std::string PrefManager::getVersion() {
  return infoText(platform::kBundleShortVersionStringKey) + infoText(DeviceInfo::kBundleShortVersionPostfixKey);
}

std::string PrefManager::getBuild() { return infoText(platform::kBundleVersionKey); }

}  // namespace fv
