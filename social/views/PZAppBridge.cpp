/*
 * Sends dialog calls to another application as URLs and matches the URLs that come back to the
 * calls still waiting. performDialogAppCall builds the query from the app ID, the master key, the
 * scheme suffix and the JSON of the bridge and method arguments made by
 * PZAppBridgeTypeToJSONConverter. It then records the call and its handler under the call's ID in
 * pendingAppCalls_ and callbacks_, and opens the URL. handleOpenURL checks the scheme, host and
 * sending application and opens a sealed query with the master key; processResponse converts the
 * JSON back, finds the call by action_id, stops tracking it and runs its handler. The master key
 * lives in the secure store, and pasteboard names saved per call ID in user defaults are removed
 * whenever a call stops being tracked.
 */
#include "social/views/PZAppBridge.h"

#include <utility>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/media/ImageValue.h"
#include "platform/runtime/Dispatch.h"
#include "platform/storage/SecureStore.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/controls/Pasteboard.h"
#include "social/base/PZError.h"
#include "social/base/PZSettings.h"
#include "social/base/PZUtility.h"
#include "social/session/PZDialogServices.h"
#include "social/session/PZSession.h"
#include "social/views/PZCrypto.h"

namespace fv {

namespace {

// A dictionary holding this key is read back as one data or image value instead of being walked as
// a nested dictionary.
constexpr const char* kBridgeJsonReadyValueKey = "pzAppBridgeType_jsonReadyValue";
constexpr const char* kBridgePasteboardType = "com.plaza.Plaza.PZAppBridgeType";
// Under this user-defaults key sits a dictionary from call ID to the array of pasteboard names
// saved for that call; isOwnPasteboard and deletePasteboardsForAppCallID both read it.
constexpr const char* kBridgePasteboardsKey = "PZAppBridgePasteboards";
// Serves as the account name in the secure store and as the plain-preferences key that
// symmetricKeyAndForceRefresh moves from.
constexpr const char* kBridgeCipherKey = "cipher_key";
// Where the master key is kept; older versions kept it in the plain
// preferences under kBridgeCipherKey.
constexpr const char* kBridgeKeyService = "com.plaza.sdk:PZAppBridge";

constexpr const char* kBridgeJsonFailureMessage =
    "Unable to present native dialog due to error processing arguments. The protocol used to communicate with the "
    "Plaza application requires arguments to be translated to JSON, which failed. Check the arguments and "
    "clientState to assure that they are well-formed.";
constexpr const char* kBridgeOpenFailureMessage =
    "Failed to open native dialog. Please ensure that the Plaza app is installed";
constexpr const char* kBridgeNoKeyMessage =
    "Unable to present native dialog: no key could be made to protect the Plaza app's reply.";
constexpr const char* kBridgeNavigatedAwayMessage =
    "The user navigated away from the Plaza app prior to completing this AppCall. This AppCall is now cancelled and "
    "needs to be retried to get a successful completion";
constexpr const char* kBridgeUnprocessedMessage = "The URL could not be processed for an PZAppCall";
constexpr const char* kBridgeUnprocessedURLKey = "com.plaza.sdk:UnprocessedURLKey";

// Holds the process's bridge; the mutex guards only making and dropping it, not the bridge's own
// tables.
struct ProcessBridgeSlot {
  platform::Mutex mutex;
  std::shared_ptr<PZAppBridge> bridge GUARDED_BY(mutex);
};

ProcessBridgeSlot& processBridgeSlot() {
  // Allocated once and never destroyed, so the slot stays usable however late in process exit it
  // is reached.
  static auto* slot = new ProcessBridgeSlot;
  return *slot;
}

platform::Error bridgeError(PZErrorCode code, platform::Dictionary userInfo) {
  return platform::Error(kPZErrorDomain, static_cast<long>(code), std::move(userInfo));
}

// Only a non-empty string counts; an empty string, a number or a missing key all give nothing.
std::optional<std::string> bridgeString(const platform::Dictionary& d, std::string_view key) {
  const platform::Value& v = d.get(key);
  if (v.isString() && !v.asString().empty()) return v.asString();
  return std::nullopt;
}

// Pasteboards a reply may never name: the one every application shares,
// the install attribution this application keeps, and those it made for
// its own calls.
bool isOwnPasteboard(const std::string& name) {
  if (name == platform::kPasteboardNameGeneral || name == kPZAttributionPasteboardName) return true;
  // Names are looked up across the saved lists of every call, not only the one being answered.
  const auto saved = platform::UserDefaults::standard().dictionaryForKey(kBridgePasteboardsKey);
  if (!saved) return false;
  for (const auto& [id, names] : *saved) {
    if (!names.isArray()) continue;
    for (const auto& n : names.asArray()) {
      if (n.isString() && n.asString() == name) return true;
    }
  }
  return false;
}

}  // namespace

// --- The converter.

platform::Dictionary PZAppBridgeTypeToJSONConverter::jsonFromData(const platform::Bytes& data, const std::string& tag) {
  // Always inline: the other application reads the data from the call URL.
  return platform::Dictionary{{"isBase64", true}, {"tag", tag}, {kBridgeJsonReadyValueKey, Base64EncodeData(data)}};
}

// Walks dictionaries and arrays depth first, replacing data and images with JSON-ready
// dictionaries; any member past kMaxDepth makes the whole conversion fail rather than be cut
// short.
std::optional<platform::Value> PZAppBridgeTypeToJSONConverter::toJSON(const platform::Value& value, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  if (value.isDictionary()) {
    // An empty container is returned unchanged, so it never counts toward depth below it.
    if (value.asDictionary().empty()) return value;
    platform::Dictionary out;
    for (const auto& [key, member] : value.asDictionary()) {
      auto converted = toJSON(member, depth + 1);
      if (!converted) return std::nullopt;
      out.append(key, std::move(*converted));
    }
    return platform::Value(std::move(out));
  }
  if (value.isArray()) {
    if (value.asArray().empty()) return value;
    platform::Array out;
    for (const auto& element : value.asArray()) {
      auto converted = toJSON(element, depth + 1);
      if (!converted) return std::nullopt;
      out.push_back(std::move(*converted));
    }
    return platform::Value(std::move(out));
  }
  // Example: four bytes become {"isBase64": true, "tag": "data", <ready key>: their Base64 text}.
  if (value.isData()) return platform::Value(jsonFromData(value.asData(), "data"));
  if (const platform::Image* image = platform::imageFromValue(value)) {
    const auto jpeg = image->jpegData(PZSettings::defaultJPEGCompressionQuality());
    if (!jpeg) return platform::Value(platform::Dictionary{{"isBase64", true}, {"tag", "png"}, {kBridgeJsonReadyValueKey, ""}});
    return platform::Value(jsonFromData(*jpeg, "png"));
  }
  return value;
}

std::optional<platform::Dictionary> PZAppBridgeTypeToJSONConverter::jsonDictionaryFromDictionaryWithAppBridgeTypes(
    const platform::Dictionary& dictionary) {
  // Cleared on every conversion, so after two conversions the names reflect only the second one.
  createdPasteboardNames_.clear();
  auto converted = toJSON(platform::Value(dictionary), 0);
  if (!converted) return std::nullopt;
  return converted->asDictionary();
}

// The two flags are tried in order and only their presence matters, not their values; a dictionary
// with neither flag, or whose ready value is not a string, gives null.
platform::Value PZAppBridgeTypeToJSONConverter::appBridgeTypeFromJSON(const platform::Dictionary& value,
                                                                      PZAppBridgeReplyTrust trust) {
  const platform::Value& text = value.get(kBridgeJsonReadyValueKey);
  if (!text.isString()) return {};
  std::optional<platform::Bytes> data;
  if (value.contains("isBase64")) {
    data = Base64DecodeString(text.asString());
  } else if (value.contains("isPasteboard")) {
    // Only a sealed reply may hand over data this way, never through a
    // pasteboard of this application's own, and only up to a bound.
    const std::string& name = text.asString();
    // Empty names, unsealed replies and names found by isOwnPasteboard are all refused before any
    // pasteboard is opened.
    if (trust != PZAppBridgeReplyTrust::Sealed || name.empty() || isOwnPasteboard(name)) return {};
    auto board = platform::Pasteboard::withName(name, false);
    if (!board) return {};
    data = board->dataForType(kBridgePasteboardType);
    // The pasteboard is removed once read, even when it held no data of the bridge's type or the
    // data was over the bound.
    platform::Pasteboard::remove(name);
    // Oversized data is dropped entirely, not truncated.
    if (data && data->size() > kMaxPasteboardBytes) data.reset();
  }
  if (!data) return {};
  // A "png" tag is decoded as an image whatever format the bytes hold; bytes that do not decode
  // give null, not the raw data.
  if (value.get("tag") == platform::Value("png")) {
    auto image = platform::Image::fromData(*data);
    return image ? platform::imageValue(std::move(*image)) : platform::Value();
  }
  return platform::Value(std::move(*data));
}

std::optional<platform::Value> PZAppBridgeTypeToJSONConverter::fromJSON(const platform::Value& value,
                                                                        PZAppBridgeReplyTrust trust, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  if (value.isDictionary()) {
    const auto& dictionary = value.asDictionary();
    // The whole dictionary is replaced by one value; any other keys beside the ready key are lost.
    if (dictionary.contains(kBridgeJsonReadyValueKey)) return appBridgeTypeFromJSON(dictionary, trust);
    platform::Dictionary out;
    for (const auto& [key, member] : dictionary) {
      auto converted = fromJSON(member, trust, depth + 1);
      if (!converted) return std::nullopt;
      // A member that came back null is left out unless it was null to begin with, so an
      // unreadable data value disappears from its dictionary instead of appearing as null.
      if (!converted->isNull() || member.isNull()) out.append(key, std::move(*converted));
    }
    return platform::Value(std::move(out));
  }
  if (value.isArray()) {
    platform::Array out;
    for (const auto& element : value.asArray()) {
      auto converted = fromJSON(element, trust, depth + 1);
      if (!converted) return std::nullopt;
      out.push_back(std::move(*converted));
    }
    return platform::Value(std::move(out));
  }
  return value;
}

std::optional<platform::Dictionary> PZAppBridgeTypeToJSONConverter::dictionaryWithAppBridgeTypesFromJSONDictionary(
    const platform::Dictionary& dictionary, PZAppBridgeReplyTrust trust) {
  auto converted = fromJSON(platform::Value(dictionary), trust, 0);
  // A top-level dictionary that is itself a JSON-ready value turns into data or null here and so
  // is refused.
  if (!converted || !converted->isDictionary()) return std::nullopt;
  return converted->asDictionary();
}

// --- The bridge's class members.

std::shared_ptr<PZAppBridge> PZAppBridge::sharedInstance() {
  // Gives nothing when the services' bridge is of another type.
  return std::dynamic_pointer_cast<PZAppBridge>(PZDialogServices::current()->appBridge());
}

std::shared_ptr<PZAppBridge> PZAppBridge::processBridge() {
  auto& slot = processBridgeSlot();
  platform::MutexLock lock(slot.mutex);
  // Made on the first call only; later calls return the same bridge until reset drops it.
  if (!slot.bridge) {
    const auto appID = PZSettings::defaultAppID();
    if (!appID || appID->empty()) {
      throw platform::Exception(kPZInvalidOperationException,
                                "PZAppBridge: AppID not found; Add a string valued key with the appropriate id named "
                                "PlazaAppID to the bundle *.plist");
    }
    // Built with new because the constructor is protected and so is not reachable through
    // std::make_shared.
    std::shared_ptr<PZAppBridge> bridge(new PZAppBridge());
    bridge->appID_ = *appID;
    // A missing or non-string bundle identifier leaves bundleID_ empty, which then becomes the
    // empty first part of the data bound to sealed replies.
    if (auto id = platform::Bundle::main().objectForInfoDictionaryKey(platform::kBundleIdentifierKey); id.isString()) bridge->bundleID_ = id.asString();
    bridge->appName_ = PZSettings::defaultDisplayName();
    slot.bridge = std::move(bridge);
  }
  return slot.bridge;
}

void PZAppBridge::reset() {
  auto& slot = processBridgeSlot();
  // Declared before the lock, so the dropped bridge and its pending calls are destroyed only after
  // the mutex is released.
  std::shared_ptr<PZAppBridge> dropped;
  platform::MutexLock lock(slot.mutex);
  std::swap(dropped, slot.bridge);
}

std::string PZAppBridge::urlForMethod(const std::string& method, const std::optional<platform::Dictionary>& queryParams,
                                      const std::string& version) {
  const std::string query = queryParams ? PZUtility::stringBySerializingQueryParameters(*queryParams) : "";
  return platform::format("pzapi%@://dialog/%@?%@", version, method, query);
}

std::optional<std::string> PZAppBridge::installedPZNativeAppVersionForMethod(const std::string& method,
                                                                            const std::string& minVersion) {
  auto& application = platform::Application::sharedApplication();
  // Tries versions newest first; with minVersion equal to the third entry it probes the fifth,
  // fourth and third and gives nothing if none of them can be opened.
  for (auto it = std::rbegin(kPZAppBridgeVersions); it != std::rend(kPZAppBridgeVersions); ++it) {
    if (application.canOpenURL(urlForMethod(method, std::nullopt, *it))) return std::string(*it);
    if (minVersion == *it) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> PZAppBridge::symmetricKeyAndForceRefresh(bool forceRefresh) {
  auto& store = platform::SecureStore::standard();
  auto& defaults = platform::UserDefaults::standard();
  // A key an older version left in the plain preferences moves into the
  // secure store, and the plain copy goes once the store holds it (until
  // then it is kept, and there is no key to use).
  if (auto plain = defaults.stringForKey(kBridgeCipherKey)) {
    // When the store already holds a key, that key wins and the plain copy is only removed.
    if (!store.copyString(kBridgeKeyService, kBridgeCipherKey)) {
      if (auto moved = store.setString(kBridgeKeyService, kBridgeCipherKey, *plain); !moved) {
        platform::logf("PZAppBridge: the key cannot be stored (%d)", platform::secureStatusOf(moved));
        return std::nullopt;
      }
    }
    defaults.removeObject(kBridgeCipherKey);
    (void)defaults.synchronize();
  }
  if (!forceRefresh) {
    // An empty stored key is treated as missing and replaced.
    if (auto key = store.copyString(kBridgeKeyService, kBridgeCipherKey); key && !key->empty()) return *key;
  }
  // A key that is not stored would be gone after the next start, and with
  // it whatever answer was sealed with it.
  auto fresh = PZCrypto::makeMasterKey();
  if (!fresh) return std::nullopt;
  // The new key overwrites the stored one, so any reply sealed under the previous key can no
  // longer be opened.
  if (auto stored = store.setString(kBridgeKeyService, kBridgeCipherKey, *fresh); !stored) {
    platform::logf("PZAppBridge: the key cannot be stored (%d)", platform::secureStatusOf(stored));
    return std::nullopt;
  }
  return fresh;
}

platform::Value PZAppBridge::appIconFromBundleInfo(const platform::Dictionary& info) {
  const platform::Dictionary* icons = &info;
  const platform::Value& all = info.get(platform::kBundleIconsKey);
  // Looks under the primary icon dictionary when there is one, otherwise at the top level of the
  // info dictionary.
  if (all.isDictionary() && all.asDictionary().get("CFBundlePrimaryIcon").isDictionary()) {
    icons = &all.asDictionary().get("CFBundlePrimaryIcon").asDictionary();
  }
  const platform::Value& files = icons->get("CFBundleIconFiles");
  // Only the first file name is used; a non-string first entry gives null without looking further.
  if (!files.isArray() || files.asArray().empty() || !files.asArray().front().isString()) return {};
  auto image = platform::Bundle::main().imageNamed(files.asArray().front().asString());
  return image ? platform::imageValue(*image) : platform::Value();
}

std::optional<platform::Error> PZAppBridge::errorFromDictionary(const platform::Value& value) {
  if (!value.isDictionary()) return std::nullopt;
  const auto& d = value.asDictionary();
  const auto domain = bridgeString(d, "domain");
  if (!domain) return std::nullopt;
  const platform::Value& code = d.get("code");
  const platform::Value& userInfo = d.get("user_info");
  // A missing or non-numeric code becomes 0 and missing user info an empty dictionary.
  return platform::Error(*domain, code.isNumber() ? static_cast<long>(code.asInt()) : 0,
                         userInfo.isDictionary() ? userInfo.asDictionary() : platform::Dictionary{});
}

// --- Sending.

void PZAppBridge::dispatchDialogAppCall(std::shared_ptr<PZAppCall> call, std::string version,
                                        std::shared_ptr<PZSession> session, PZAppCallHandler handler) {
  // The queued block holds only a weak reference; if the bridge is dropped before the block runs,
  // the call is never sent and its handler never runs.
  std::weak_ptr<PZAppBridge> weakSelf = weak_from_this();
  platform::DispatchQueue::main()->async([weakSelf, call = std::move(call), version = std::move(version),
                                          session = std::move(session), handler = std::move(handler)]() mutable {
    if (auto self = weakSelf.lock()) self->performDialogAppCall(call, version, std::move(session), std::move(handler));
  });
}

void PZAppBridge::invoke(const PZAppCallHandler& handler, const std::shared_ptr<PZAppCall>& call,
                         const std::string& message) {
  // Without a handler the call's error is not set either.
  if (!handler) return;
  call->setError(bridgeError(PZErrorCode::Dialog, {{"message", message}}));
  handler(call);
}

std::optional<std::string> PZAppBridge::jsonStringFromDictionary(const platform::Dictionary& dictionary) {
  auto converted = jsonConverter_.jsonDictionaryFromDictionaryWithAppBridgeTypes(dictionary);
  if (!converted) return std::nullopt;
  return platform::valueOrNone(PZUtility::simpleJSONEncode(platform::Value(std::move(*converted))));
}

void PZAppBridge::performDialogAppCall(const std::shared_ptr<PZAppCall>& call, const std::string& version,
                                       std::shared_ptr<PZSession> session, PZAppCallHandler handler) {
  if (!session) session = PZSession::activeSessionIfExists();
  // These checks run before any handler exists to tell, so such calls vanish silently.
  if (!call || !call->isValid() || !call->dialogData() || version.empty()) return;
  const auto data = call->dialogData();

  platform::Dictionary query;
  query.set("app_id", appID_);
  // The key is fetched before anything is tracked, so failing here leaves no state to undo.
  const auto key = symmetricKeyAndForceRefresh(false);
  if (!key) {
    invoke(handler, call, kBridgeNoKeyMessage);
    return;
  }
  query.set("cipher_key", *key);
  std::optional<std::string> suffix;
  // A session's non-empty suffix takes precedence; otherwise the default suffix is used, and an
  // empty one is not sent.
  if (session && !session->urlSchemeSuffix().empty()) suffix = session->urlSchemeSuffix();
  if (!suffix) suffix = PZSettings::defaultUrlSchemeSuffix();
  if (suffix && !suffix->empty()) query.set("scheme_suffix", *suffix);

  platform::Dictionary bridgeArgs;
  bridgeArgs.set("action_id", call->ID());
  if (appName_) bridgeArgs.set("app_name", *appName_);
  // The icon is optional; a bundle without one simply omits "app_icon".
  if (auto icon = appIconFromBundleInfo(platform::Bundle::main().infoDictionary()); !icon.isNull()) {
    bridgeArgs.set("app_icon", icon);
  }
  if (data->clientState()) {
    // Client state is encoded to a JSON string of its own and then nested inside the bridge
    // arguments' JSON.
    auto state = PZUtility::simpleJSONEncode(platform::Value(*data->clientState()));
    if (!state) {
      invoke(handler, call, kBridgeJsonFailureMessage);
      return;
    }
    bridgeArgs.set("client_state", *state);
  }
  const auto bridgeJson = jsonStringFromDictionary(bridgeArgs);
  // The method arguments are converted last, so createdPasteboardNames afterwards describes only
  // this conversion.
  const auto methodJson = jsonStringFromDictionary(data->arguments());
  if (!bridgeJson || !methodJson) {
    invoke(handler, call, kBridgeJsonFailureMessage);
    return;
  }
  query.set("bridge_args", *bridgeJson);
  query.set("method_args", *methodJson);
  const std::string url = urlForMethod(data->method(), query, version);

  // The call must be tracked before the URL opens, since the reply is matched against
  // pendingAppCalls_.
  trackAppCall(call, handler);
  if (!jsonConverter_.createdPasteboardNames().empty()) {
    savePasteboardNames(jsonConverter_.createdPasteboardNames(), call->ID());
  }
  auto& application = platform::Application::sharedApplication();
  // canOpenURL is checked first so that openURL never runs for a scheme nothing handles; on either
  // failure the tracking is undone before the handler hears of it.
  if (!application.canOpenURL(url) || !application.openURL(url)) {
    stopTrackingCallWithID(call->ID());
    invoke(handler, call, kBridgeOpenFailureMessage);
  }
}

void PZAppBridge::trackAppCall(const std::shared_ptr<PZAppCall>& call, PZAppCallHandler handler) {
  pendingAppCalls_[call->ID()] = call;
  // A missing handler is stored as a no-op so callbacks_ always holds a callable entry for every
  // tracked ID.
  callbacks_[call->ID()] = handler ? std::move(handler) : [](const std::shared_ptr<PZAppCall>&) {};
}

void PZAppBridge::stopTrackingCallWithID(const std::string& ID) {
  pendingAppCalls_.erase(ID);
  callbacks_.erase(ID);
  // Removing the call's pasteboards here means every path that ends tracking also cleans up its
  // saved names.
  deletePasteboardsForAppCallID(ID);
}

void PZAppBridge::savePasteboardNames(const std::vector<std::string>& names, const std::string& ID) {
  auto& defaults = platform::UserDefaults::standard();
  // Entries saved for other calls are kept; an existing entry for the same ID is replaced.
  platform::Dictionary saved = defaults.dictionaryForKey(kBridgePasteboardsKey).value_or(platform::Dictionary{});
  platform::Array list;
  for (const auto& name : names) list.push_back(name);
  saved.set(ID, std::move(list));
  defaults.setObject(kBridgePasteboardsKey, std::move(saved));
  (void)defaults.synchronize();
}

void PZAppBridge::deletePasteboardsForAppCallID(const std::string& ID) {
  auto& defaults = platform::UserDefaults::standard();
  auto saved = defaults.dictionaryForKey(kBridgePasteboardsKey);
  // A call that saved no names returns without writing the defaults.
  if (!saved || !saved->contains(ID)) return;
  const platform::Value& names = saved->get(ID);
  if (names.isArray()) {
    for (const auto& name : names.asArray()) {
      if (name.isString()) platform::Pasteboard::remove(name.asString());
    }
  }
  saved->remove(ID);
  defaults.setObject(kBridgePasteboardsKey, std::move(*saved));
  (void)defaults.synchronize();
}

// --- Receiving.

bool PZAppBridge::handleOpenURL(const platform::Url& url, const std::string& sourceApplication,
                                const std::shared_ptr<PZSession>& session, const PZAppCallHandler& fallbackHandler) {
  std::optional<std::string> appID, suffix;
  if (session) {
    appID = session->appID();
    suffix = session->urlSchemeSuffix();
  }
  const std::string replyScheme = PZSettings::defaultURLSchemeWithAppID(appID, suffix);
  // Both schemes are lowered to ASCII before comparing, so "FB123" and "fb123" match; the host
  // must be exactly "bridge".
  const bool isReply = url.host() == "bridge" && platform::toLowerAscii(url.scheme()) == platform::toLowerAscii(replyScheme);
  if (!isReply) {
    // Non-reply URLs are claimed only when a fallback handler turns them into a call.
    if (!fallbackHandler) return false;
    auto call = PZAppCall::appCallFromURL(url);
    if (!call) return false;
    fallbackHandler(call);
    return true;
  }

  // Once a URL is recognised as a reply it is always claimed; the fallback, if any, receives a
  // call carrying the error and the full URL.
  auto fail = [&](PZErrorCode code) {
    if (!fallbackHandler) return true;
    auto call = PZAppCall::create(std::nullopt, PZAppCallSchemeCheck::Skip, appID, suffix);
    call->setError(bridgeError(code, {{platform::kLocalizedDescriptionKey, kBridgeUnprocessedMessage},
                                      {kBridgeUnprocessedURLKey, url.absoluteString()}}));
    fallbackHandler(call);
    return true;
  };

  if (!PZUtility::isPlazaBundleIdentifier(sourceApplication)) {
    // Whoever sent this may have seen the key: it is not used again.
    symmetricKeyAndForceRefresh(true);
    return fail(PZErrorCode::AppCallFromUnknownSource);
  }
  const std::string& path = url.path();
  // The leading slash is dropped and the rest lowered: a path "/Auth3" gives method "auth3", while
  // "/" or an empty path gives an empty method.
  const std::string method = path.size() > 1 ? platform::toLowerAscii(path.substr(1)) : "";
  if (method.empty() || !url.query()) return fail(PZErrorCode::AppCallUnreadable);

  platform::Dictionary params = PZUtility::dictionaryByParsingURLQueryPart(*url.query());
  // A reply without a "cipher" parameter is read as unsealed, which bars it from naming
  // pasteboards and from completing a login.
  PZAppBridgeReplyTrust trust = PZAppBridgeReplyTrust::Unsealed;
  if (params.contains("cipher")) {
    // On success the opened parameters replace the outer query entirely, keeping only its
    // "version".
    auto opened = decryptUrlQueryParams(params, method);
    if (!opened) return fail(PZErrorCode::AppCallUnreadable);
    params = std::move(*opened);
    trust = PZAppBridgeReplyTrust::Sealed;
  }
  if (!processResponse(params, method, session, fallbackHandler, trust)) return fail(PZErrorCode::AppCallUnreadable);
  return true;
}

std::optional<platform::Dictionary> PZAppBridge::decryptUrlQueryParams(const platform::Dictionary& params,
                                                                       const std::string& method) {
  const auto key = symmetricKeyAndForceRefresh(false);
  const auto version = bridgeString(params, "version");
  const auto cipher = bridgeString(params, "cipher");
  if (!key || !version || !cipher) return std::nullopt;
  auto crypto = PZCrypto::withMasterKey(*key);
  if (!crypto) return std::nullopt;
  // The bundle ID, app ID, the word "bridge", the method and the version are bound to the
  // ciphertext, so a reply sealed for another method or version does not open here.
  const std::string signedData = platform::join({bundleID_, appID_, std::string("bridge"), method, *version}, ":");
  const auto plain = crypto->decrypt(*cipher, signedData);
  if (!plain) return std::nullopt;
  platform::Dictionary members = PZUtility::dictionaryByParsingURLQueryPart(platform::textView(*plain));
  // The outer version overwrites any version inside the sealed text, matching the one bound to the
  // ciphertext.
  members.set("version", *version);
  return members;
}

std::optional<platform::Dictionary> PZAppBridge::dictionaryFromJSONString(const platform::Value& text,
                                                                          PZAppBridgeReplyTrust trust) {
  if (!text.isString()) return std::nullopt;
  auto decoded = PZUtility::simpleJSONDecode(text.asString());
  if (!decoded || !decoded->isDictionary()) return std::nullopt;
  return jsonConverter_.dictionaryWithAppBridgeTypesFromJSONDictionary(decoded->asDictionary(), trust);
}

bool PZAppBridge::processResponse(const platform::Dictionary& params, const std::string& method,
                                  const std::shared_ptr<PZSession>& session, const PZAppCallHandler& fallbackHandler,
                                  PZAppBridgeReplyTrust trust) {
  // Bridge arguments must parse as a JSON dictionary or the reply is unreadable.
  const auto bridgeArgs = dictionaryFromJSONString(params.get("bridge_args"), trust);
  if (!bridgeArgs) return false;
  const auto actionID = bridgeString(*bridgeArgs, "action_id");
  const auto version = bridgeString(params, "version");
  if (!actionID || !version) return false;

  std::shared_ptr<PZAppCall> call;
  PZAppCallHandler handler;
  // The call and its handler are looked up separately; either may be absent.
  if (auto it = pendingAppCalls_.find(*actionID); it != pendingAppCalls_.end()) call = it->second;
  if (auto it = callbacks_.find(*actionID); it != callbacks_.end()) handler = it->second;

  // A login reply hands over a token: it counts only when sealed under our
  // key and for a login this application is waiting for.
  if (method == "auth3" && (trust != PZAppBridgeReplyTrust::Sealed || !call)) return false;

  if (!call && fallbackHandler) {
    // The tables live in memory only: after a restart the reply finds no
    // call, and the fallback gets one made from the reply itself.
    std::optional<std::string> appID, suffix;
    if (session) {
      appID = session->appID();
      suffix = session->urlSchemeSuffix();
    }
    call = PZAppCall::create(*actionID, PZAppCallSchemeCheck::Skip, appID, suffix);
    // Method arguments that fail to parse leave the dialog data's arguments empty rather than
    // failing the reply.
    auto data = std::make_shared<PZDialogsData>(method, dictionaryFromJSONString(params.get("method_args"), trust));
    if (const platform::Value& state = bridgeArgs->get("client_state"); state.isString()) {
      auto decoded = PZUtility::simpleJSONDecode(state.asString());
      if (decoded && decoded->isDictionary()) data->setClientState(decoded->asDictionary());
    }
    call->setDialogData(std::move(data));
    handler = fallbackHandler;
  }

  // Tracking ends before the handler runs, so a handler that starts a new call or sees the tables
  // finds this one gone.
  stopTrackingCallWithID(*actionID);
  // With neither a pending call nor a fallback the reply is still claimed and nothing runs.
  if (!call) return true;
  // Missing or unreadable results are stored as nothing rather than failing the reply.
  if (auto data = call->dialogData()) data->setResults(dictionaryFromJSONString(params.get("method_results"), trust));
  // Without an "error" dictionary that has a domain, any earlier error on the call is cleared.
  call->setError(errorFromDictionary(bridgeArgs->get("error")));
  if (handler) handler(call);
  return true;
}

void PZAppBridge::handleDidBecomeActive() {
  if (pendingAppCalls_.empty()) return;
  const platform::Error error =
      bridgeError(PZErrorCode::AppCallCancelled, {{platform::kLocalizedDescriptionKey, kBridgeNavigatedAwayMessage}});
  // Iterates a copy, since stopTrackingCallWithID erases from the map and handlers may track new
  // calls.
  const auto pending = pendingAppCalls_;
  for (const auto& [ID, call] : pending) {
    PZAppCallHandler handler;
    if (auto it = callbacks_.find(ID); it != callbacks_.end()) handler = it->second;
    stopTrackingCallWithID(ID);
    // With no entry in callbacks_ the call is untracked without its error being set.
    if (!handler) continue;
    call->setError(error);
    handler(call);
  }
}

}  // namespace fv
