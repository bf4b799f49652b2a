/*
 * Keeps every client setting in one lazily built State behind a single mutex, with string settings
 * that fall back to the main bundle's Info.plist through read() and write(). The install ping
 * passes publishInstall, then fetchAppSettings, publishWithSettings, startSessionlessGraphRequest
 * and completeInstallPost, and each stage either answers the handler and stops or hands its values
 * on. The outcome is recorded in the preferences under per-app keys, which publishInstall checks
 * first. A process-wide flag limits the automatic ping to one schedule until a failed POST or
 * reset() clears it. Handlers and the close-session function are called with the mutex released.
 */
#include "social/base/PZSettings.h"

#include <atomic>
#include <exception>
#include <utility>

#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/device/Bundle.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/UserDefaults.h"
#include "social/base/PZError.h"
#include "social/base/PZLogger.h"
#include "social/base/PZUtility.h"
#include "social/base/PZFetchedAppSettings.h"
#include "social/graph/PZGraphObject.h"
#include "social/base/PZSessionlessRequest.h"

namespace fv {

namespace {

constexpr const char* kSdkVersion = "3.11.1";
constexpr float kDefaultJpegQuality = 0.9f;
constexpr platform::Duration kAutoPublishDelay{0.1};

constexpr const char* kMissingAppIdText =
    "A valid App ID was not supplied or detected.  Please call with a valid App ID or configure the app correctly to "
    "include PZ App ID.";
constexpr const char* kMissingIdentifiersText =
    "A valid attribution ID or advertiser ID was not found.  Publishing install when neither of them is present is a "
    "no-op.";

// A setting that falls back to the Info.plist: read there on first use and
// kept until set in code.
template <class T>
struct Fallback {
  // False means the Info.plist has not been looked at yet; true with no value means it was looked
  // at and had nothing, so it is not read again until write() with no value or reset() clears the
  // flag.
  bool loaded = false;
  std::optional<T> value;
};

struct State {
  platform::Mutex mutex;
  // Empty until a setter runs or loggingBehavior() stores the default; isLoggingBehaviorEnabled
  // treats empty as "developer errors only".
  std::optional<PZSettings::LoggingBehaviors> loggingBehaviors GUARDED_BY(mutex);
  std::optional<std::string> appVersion GUARDED_BY(mutex);
  std::optional<std::string> clientToken GUARDED_BY(mutex);
  // Guarded by `mutex` too, which read() and write() take: the analysis
  // cannot follow a field passed to them by reference.
  Fallback<std::string> displayName;
  Fallback<std::string> appID;
  Fallback<std::string> bundleName;
  Fallback<std::string> urlSchemeSuffix;
  Fallback<std::string> domain;
  Fallback<std::vector<std::string>> cdnHostSuffixes;
  Fallback<std::string> webHost;
  Fallback<std::string> developerSiteHost;
  std::optional<std::string> domainPart GUARDED_BY(mutex);
  PZRestrictedTreatment restricted GUARDED_BY(mutex) = PZRestrictedTreatment::No;
  float jpegQuality GUARDED_BY(mutex) = kDefaultJpegQuality;
  bool shouldAutoPublish GUARDED_BY(mutex) = true;
  // Bit mask of PZBetaFeature values: enable ORs bits in, disable clears them.
  std::uint32_t betaFeatures GUARDED_BY(mutex) = 0;
  std::function<void()> closeActiveSession GUARDED_BY(mutex);
  // The automatic ping's timer while it waits, so that a reset cancels it.
  std::shared_ptr<platform::Timer> autoPublishTimer GUARDED_BY(mutex);
};

// A function-local static, so it is built once on first call even when several threads get here
// together.
State& state() {
  static State s;
  return s;
}

// Whether the automatic ping has been scheduled in this process.
std::atomic<bool> autoPublishScheduled{false};

// An empty entry is a setting the deployment left blank: as good as none.
std::optional<std::string> plistString(const char* key) {
  const platform::Value value = platform::Bundle::main().objectForInfoDictionaryKey(key);
  if (!value.isString() || value.asString().empty()) return std::nullopt;
  return value.asString();
}

// A missing or non-array entry gives no value; an array keeps only its string items, so an array
// holding no strings gives an empty list, which cdnHostSuffixes returns instead of its default.
std::optional<std::vector<std::string>> plistStrings(const char* key) {
  const platform::Value value = platform::Bundle::main().objectForInfoDictionaryKey(key);
  if (!value.isArray()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value.asArray()) {
    if (item.isString()) out.push_back(item.asString());
  }
  return out;
}

std::optional<std::string> read(Fallback<std::string>& setting, const char* plistKey) {
  platform::MutexLock lock(state().mutex);
  if (!setting.loaded) {
    setting.value = plistString(plistKey);
    setting.loaded = true;
  }
  return setting.value;
}

// Example: setDefaultAppID("42") stores "42" as loaded; setDefaultAppID(nullopt) clears it and
// marks it unloaded, so the next defaultAppID() reads the Info.plist again.
template <class T>
void write(Fallback<T>& setting, std::optional<T> value) {
  platform::MutexLock lock(state().mutex);
  setting.loaded = value.has_value();
  setting.value = std::move(value);
}

platform::Error installError(std::string description) {
  return platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::InstallPing),
                         {{platform::kLocalizedDescriptionKey, std::move(description)}});
}

// Rethrows to find the exception's type: platform::Exception's reason is tried first, then
// std::exception's what(), then fixed text for anything else.
std::string reasonOf(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const platform::Exception& e) {
    return e.reason();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The reply as the preferences can keep it: graph objects as the
// dictionaries and arrays they hold, nulls (which a property list cannot
// hold) and other values without a stored form left out at every depth.
std::optional<platform::Value> storableReply(const platform::Value& value, std::size_t depth = 0) {
  using Type = platform::Value::Type;
  // A branch deeper than the JSON depth limit is dropped like a null rather than recursed into.
  if (depth > platform::kJsonDefaultMaxDepth) return std::nullopt;
  switch (value.type()) {
    case Type::Null:
      return std::nullopt;
    case Type::Object:
      // A JsonRepresentable object is replaced by its JSON form at the same depth, so unwrapping
      // costs no depth; other objects are dropped. Example: {"a": null, "b": [1, null]} becomes
      // {"b": [1]}.
      if (auto json = std::dynamic_pointer_cast<platform::JsonRepresentable>(value.asObject())) {
        return storableReply(json->jsonValue(), depth);
      }
      return std::nullopt;
    case Type::Array: {
      platform::Array out;
      for (const auto& item : value.asArray()) {
        if (auto kept = storableReply(item, depth + 1)) out.push_back(std::move(*kept));
      }
      return platform::Value(std::move(out));
    }
    case Type::Dictionary: {
      platform::Dictionary out;
      for (const auto& [key, item] : value.asDictionary()) {
        if (auto kept = storableReply(item, depth + 1)) out.append(key, std::move(*kept));
      }
      return platform::Value(std::move(out));
    }
    default:
      // Any remaining type is kept unchanged.
      return value;
  }
}

// Every handler call in the ping goes through here, so an empty handler, as the automatic ping
// passes, is allowed everywhere.
void callHandler(const PZSettings::InstallHandler& handler, const platform::Value& response,
                 const std::optional<platform::Error>& error) {
  if (handler) handler(response, error);
}

// The same text is both logged and used as the error's description.
void reportFailure(const char* textFormat, std::exception_ptr exception, const PZSettings::InstallHandler& handler) {
  const std::string text = platform::format(textFormat, reasonOf(exception));
  platform::log(text);
  callHandler(handler, platform::Value(), installError(text));
}

// Preference keys for one app ID: pingKey holds the time of the last recorded ping, responseKey
// the reply kept with it.
struct PingRecord {
  std::string pingKey;
  std::string responseKey;
};

void completeInstallPost(const PingRecord& record, const PZSettings::InstallHandler& handler,
                         const platform::Value& response, const std::optional<platform::Error>& error) {
  try {
    if (!error) {
      auto& defaults = platform::UserDefaults::standard();
      // The time is written before the reply; publishInstall only checks the ping time, so once
      // this line has run the ping counts as done.
      defaults.setObject(record.pingKey, platform::Value(platform::Clock::current()->now()));
      // A reply with nothing storable at the top, such as null, is stored as an empty Value.
      defaults.setObject(record.responseKey, storableReply(response).value_or(platform::Value()));
      (void)defaults.synchronize();
    } else {
      // Clearing the flag lets the next autoPublishInstall schedule again; nothing is recorded, so
      // publishInstall will try the POST again.
      autoPublishScheduled = false;
    }
  } catch (...) {
    // Preference failures are only logged, so the handler below still gets the network's answer
    // once.
    platform::log(platform::format("Failure after install publish: %@", reasonOf(std::current_exception())));
  }
  callHandler(handler, response, error);
}

void publishWithSettings(const std::string& appID, const PingRecord& record, const PZSettings::InstallHandler& handler,
                         PZInstallPublish kind, const std::optional<std::string>& attributionID,
                         const std::optional<std::string>& advertiserID,
                         const std::shared_ptr<PZFetchedAppSettings>& settings) {
  std::optional<PZSessionlessGraphRequest> post;
  std::optional<platform::Error> declined;
  try {
    // The fetched app settings decide whether the POST happens at all or the ping is declined.
    if (settings->supportsAttribution()) {
      auto ping = PZGraphObject::graphObject();
      ping->setObject("MOBILE_APP_INSTALL", "event");
      if (attributionID) ping->setObject(*attributionID, "attribution");
      if (advertiserID) ping->setObject(*advertiserID, "advertiser_id");
      platform::Dictionary parameters;
      PZUtility::updateParametersWithEventUsageLimitsAndBundleInfo(parameters);
      // Each usage-limit and bundle parameter becomes a further member of the ping, and so a form
      // field of the POST.
      for (const auto& [key, value] : parameters) ping->setObject(value, key);
      // "1" only for the automatic kind.
      ping->setObject(kind == PZInstallPublish::Automatic ? "1" : "0", "auto_publish");

      post.emplace();
      // Example: app ID "123" posts to "123/activities".
      post->graphPath = platform::format("%@/activities", appID);
      post->httpMethod = "POST";
      post->graphObject = ping;
    } else {
      // The declined case is still recorded: with the ping time set and the stored reply removed,
      // a later publishInstall answers at once from the preferences with no error and no fetch.
      auto& defaults = platform::UserDefaults::standard();
      defaults.setObject(record.pingKey, platform::Value(platform::Clock::current()->now()));
      defaults.removeObject(record.responseKey);
      (void)defaults.synchronize();
      declined = installError(platform::format(
          "The application has not enabled install insights.  To turn this on, go to %@ and enable install "
          "insights for the app.",
          PZSettings::developerSiteHostName()));
    }
  } catch (...) {
    // Any exception while building the ping or recording the decline ends here with one failure
    // call and no request.
    reportFailure("Failure during install publish: %@", std::current_exception(), handler);
    return;
  }
  // Outside the guarded part: a handler that raises is its caller's affair
  // and is never called a second time with a failure.
  if (post) {
    // record and handler are captured by value because this frame is gone by the time the reply
    // arrives.
    startSessionlessGraphRequest(*post, [record, handler](const platform::Value& response,
                                                          const std::optional<platform::Error>& error) {
      completeInstallPost(record, handler, response, error);
    });
    return;
  }
  // Reached only on the declined path, so declined holds the error here.
  callHandler(handler, platform::Value(), declined);
}

}  // namespace

std::string PZSettings::sdkVersion() { return kSdkVersion; }

PZSettings::LoggingBehaviors PZSettings::loggingBehavior() {
  platform::MutexLock lock(state().mutex);
  // Stores the default on first read, so later reads and isLoggingBehaviorEnabled see the same
  // set.
  if (!state().loggingBehaviors) state().loggingBehaviors = LoggingBehaviors{kPZLoggingBehaviorDeveloperErrors};
  return *state().loggingBehaviors;
}

void PZSettings::setLoggingBehavior(LoggingBehaviors behaviors) {
  platform::MutexLock lock(state().mutex);
  state().loggingBehaviors = std::move(behaviors);
}

bool PZSettings::isLoggingBehaviorEnabled(std::string_view behavior) {
  platform::MutexLock lock(state().mutex);
  // When never set, only developer errors are enabled, without storing the default.
  if (!state().loggingBehaviors) return behavior == kPZLoggingBehaviorDeveloperErrors;
  return state().loggingBehaviors->find(behavior) != state().loggingBehaviors->end();
}

std::optional<std::string> PZSettings::appVersion() {
  platform::MutexLock lock(state().mutex);
  return state().appVersion;
}

void PZSettings::setAppVersion(std::optional<std::string> version) {
  platform::MutexLock lock(state().mutex);
  state().appVersion = std::move(version);
}

std::optional<std::string> PZSettings::clientToken() {
  platform::MutexLock lock(state().mutex);
  return state().clientToken;
}

void PZSettings::setClientToken(std::optional<std::string> token) {
  platform::MutexLock lock(state().mutex);
  state().clientToken = std::move(token);
}

std::optional<std::string> PZSettings::defaultDisplayName() {
  return read(state().displayName, kPZPlistDisplayNameKey);
}
void PZSettings::setDefaultDisplayName(std::optional<std::string> name) { write(state().displayName, std::move(name)); }
std::optional<std::string> PZSettings::defaultAppID() { return read(state().appID, kPZPlistAppIDKey); }
void PZSettings::setDefaultAppID(std::optional<std::string> appID) { write(state().appID, std::move(appID)); }
std::optional<std::string> PZSettings::resourceBundleName() { return read(state().bundleName, kPZPlistBundleNameKey); }
void PZSettings::setResourceBundleName(std::optional<std::string> name) { write(state().bundleName, std::move(name)); }
std::optional<std::string> PZSettings::defaultUrlSchemeSuffix() {
  return read(state().urlSchemeSuffix, kPZPlistUrlSchemeSuffixKey);
}
void PZSettings::setDefaultUrlSchemeSuffix(std::optional<std::string> suffix) {
  write(state().urlSchemeSuffix, std::move(suffix));
}

std::optional<std::string> PZSettings::plazaDomainPart() {
  platform::MutexLock lock(state().mutex);
  return state().domainPart;
}

void PZSettings::setPlazaDomainPart(std::optional<std::string> part) {
  platform::MutexLock lock(state().mutex);
  state().domainPart = std::move(part);
}

std::string PZSettings::plazaDomain() {
  return read(state().domain, kPZPlistDomainKey).value_or(kPZDefaultDomain);
}
void PZSettings::setPlazaDomain(std::optional<std::string> domain) { write(state().domain, std::move(domain)); }

// The lock is held only for the cached lookup; it is released before plazaDomain(), which takes
// the same mutex through read().
std::vector<std::string> PZSettings::cdnHostSuffixes() {
  {
    platform::MutexLock lock(state().mutex);
    auto& setting = state().cdnHostSuffixes;
    if (!setting.loaded) {
      setting.value = plistStrings(kPZPlistCDNHostSuffixesKey);
      setting.loaded = true;
    }
    // A list set in code or present in the Info.plist wins even when empty.
    if (setting.value) return *setting.value;
  }
  const std::string domain = plazaDomain();
  // Example: with the default domain this gives "cdn.plaza.invalid" and "static.plaza.invalid".
  return {"cdn." + domain, "static." + domain};
}

void PZSettings::setCdnHostSuffixes(std::optional<std::vector<std::string>> suffixes) {
  write(state().cdnHostSuffixes, std::move(suffixes));
}

std::string PZSettings::webHostName() {
  if (auto host = read(state().webHost, kPZPlistWebHostKey)) return *host;
  return "www." + plazaDomain();
}
void PZSettings::setWebHostName(std::optional<std::string> host) { write(state().webHost, std::move(host)); }

std::string PZSettings::developerSiteHostName() {
  if (auto host = read(state().developerSiteHost, kPZPlistDeveloperSiteHostKey)) return *host;
  return "developers." + plazaDomain();
}
void PZSettings::setDeveloperSiteHostName(std::optional<std::string> host) {
  write(state().developerSiteHost, std::move(host));
}

PZRestrictedTreatment PZSettings::restrictedTreatment() {
  platform::MutexLock lock(state().mutex);
  return state().restricted;
}

void PZSettings::setRestrictedTreatment(PZRestrictedTreatment treatment) {
  // The close function is copied under the lock and called after it is released, so it may call
  // back into these settings.
  std::function<void()> close;
  {
    platform::MutexLock lock(state().mutex);
    state().restricted = treatment;
    // Only a switch to Yes closes the session; setting No leaves it as it is.
    if (treatment == PZRestrictedTreatment::Yes) close = state().closeActiveSession;
  }
  if (close) close();
}

float PZSettings::defaultJPEGCompressionQuality() {
  platform::MutexLock lock(state().mutex);
  return state().jpegQuality;
}

void PZSettings::setDefaultJPEGCompressionQuality(float quality) {
  platform::MutexLock lock(state().mutex);
  state().jpegQuality = quality;
}

bool PZSettings::shouldAutoPublishInstall() {
  platform::MutexLock lock(state().mutex);
  return state().shouldAutoPublish;
}

void PZSettings::setShouldAutoPublishInstall(bool autoPublish) {
  platform::MutexLock lock(state().mutex);
  state().shouldAutoPublish = autoPublish;
}

void PZSettings::enableBetaFeatures(std::uint32_t bits) {
  platform::MutexLock lock(state().mutex);
  state().betaFeatures |= bits;
}

void PZSettings::disableBetaFeature(std::uint32_t bits) {
  platform::MutexLock lock(state().mutex);
  state().betaFeatures &= ~bits;
}

bool PZSettings::isBetaFeatureEnabled(std::uint32_t bits) {
  platform::MutexLock lock(state().mutex);
  // Every requested bit must be set. Example: mask 0b01 with bits 0b11 gives 0b01, not 0b11, so
  // false; bits 0 always gives true.
  return (state().betaFeatures & bits) == bits;
}

// Read from the preferences rather than State, so it outlives the process and reset() leaves it
// alone.
bool PZSettings::limitEventAndDataUsage() {
  return platform::UserDefaults::standard().boolForKey(kPZLimitEventUsageKey);
}

void PZSettings::setLimitEventAndDataUsage(bool limit) {
  auto& defaults = platform::UserDefaults::standard();
  defaults.setBool(kPZLimitEventUsageKey, limit);
  (void)defaults.synchronize();
}

// Example: app ID "123" with no suffix given and none configured gives "pz123".
std::string PZSettings::defaultURLSchemeWithAppID(std::optional<std::string> appID,
                                                  std::optional<std::string> urlSchemeSuffix) {
  if (!appID) appID = defaultAppID();
  if (!urlSchemeSuffix) urlSchemeSuffix = defaultUrlSchemeSuffix();
  return platform::format("pz%@%@", appID.value_or(""), urlSchemeSuffix.value_or(""));
}

// Outcomes decided inside the try are kept in answer and delivered after it, so an exception from
// the handler is not caught and reported as a second, failed answer.
void PZSettings::publishInstall(std::optional<std::string> appID, InstallHandler handler, PZInstallPublish kind) {
  struct Answer {
    platform::Value response;
    std::optional<platform::Error> error;
  };
  std::optional<Answer> answer;
  PingRecord record;
  std::optional<std::string> attributionID;
  std::optional<std::string> advertiserID;
  try {
    if (!appID) appID = defaultAppID();
    if (!appID) {
      answer = Answer{platform::Value(), installError(kMissingAppIdText)};
    } else {
      // An explicit ping turns off automatic pings before any check, even when it is then answered
      // from the record or fails.
      if (kind == PZInstallPublish::Explicit) setShouldAutoPublishInstall(false);
      record = {platform::format(kPZLastAttributionPingKeyFormat, *appID),
                platform::format(kPZLastInstallResponseKeyFormat, *appID)};
      auto& defaults = platform::UserDefaults::standard();
      const platform::Value lastPing = defaults.objectForKey(record.pingKey);
      const platform::Value lastResponse = defaults.objectForKey(record.responseKey);
      attributionID = PZUtility::attributionID();
      advertiserID = PZUtility::advertiserID();
      // Any recorded ping time answers with the stored reply and no error, whether the earlier
      // ping posted or was declined.
      if (!lastPing.isNull()) {
        answer = Answer{lastResponse, std::nullopt};
      } else if (!attributionID && !advertiserID) {
        answer = Answer{platform::Value(), installError(kMissingIdentifiersText)};
      }
    }
  } catch (...) {
    reportFailure("Failure before/during install ping: %@", std::current_exception(), handler);
    return;
  }
  if (answer) {
    callHandler(handler, answer->response, answer->error);
    return;
  }

  const std::string id = *appID;
  // Captures by value, so the IDs read above are the ones sent even if they change before the
  // settings arrive.
  PZUtility::fetchAppSettings(id, [=](const std::shared_ptr<PZFetchedAppSettings>& settings,
                                      const std::optional<platform::Error>& error) {
    // A failed fetch ends the ping quietly; the next trigger tries again.
    if (error || !settings) return;
    publishWithSettings(id, record, handler, kind, attributionID, advertiserID, settings);
  });
}

void PZSettings::autoPublishInstall(std::optional<std::string> appID) {
  if (!shouldAutoPublishInstall()) return;
  // Only the first caller in the process schedules: a second call sees true and returns, until
  // completeInstallPost or reset() clears the flag.
  if (autoPublishScheduled.exchange(true)) return;
  auto timer = platform::RunLoop::current()->schedule(kAutoPublishDelay,
                                                      [appID = std::move(appID)] { autoPublishInstallImpl(appID); });
  // The timer is kept so reset() can invalidate a ping that has not run yet.
  platform::MutexLock lock(state().mutex);
  state().autoPublishTimer = std::move(timer);
}

void PZSettings::autoPublishInstallImpl(std::optional<std::string> appID) {
  // The automatic ping has no handler; its result shows only in the preferences and the scheduling
  // flag.
  publishInstall(std::move(appID), {}, PZInstallPublish::Automatic);
}

std::function<void()> PZSettings::setCloseActiveSessionFunction(std::function<void()> closeActiveSessionIfOpen) {
  platform::MutexLock lock(state().mutex);
  // Returns the function it replaces, so a caller can put it back.
  std::swap(closeActiveSessionIfOpen, state().closeActiveSession);
  return closeActiveSessionIfOpen;
}

// Fallbacks reset to unloaded, so their Info.plist keys are read again on next use. The
// preferences and the seams are not touched.
void PZSettings::reset() {
  std::shared_ptr<platform::Timer> pendingPing;
  {
    State& s = state();
    platform::MutexLock lock(s.mutex);
    s.loggingBehaviors.reset();
    s.appVersion.reset();
    s.clientToken.reset();
    s.displayName = {};
    s.appID = {};
    s.bundleName = {};
    s.urlSchemeSuffix = {};
    s.domain = {};
    s.cdnHostSuffixes = {};
    s.webHost = {};
    s.developerSiteHost = {};
    s.domainPart.reset();
    s.restricted = PZRestrictedTreatment::No;
    s.jpegQuality = kDefaultJpegQuality;
    s.shouldAutoPublish = true;
    s.betaFeatures = 0;
    pendingPing = std::exchange(s.autoPublishTimer, nullptr);
  }
  // The timer is invalidated after the lock is released, and only then is the flag cleared, so a
  // later autoPublishInstall can schedule again.
  if (pendingPing) pendingPing->invalidate();
  autoPublishScheduled = false;
}

}  // namespace fv
