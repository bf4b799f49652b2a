/*
 * Reads incoming URLs for this application, routes them, and fetches the deferred app link once.
 * handleOpenURL tries four steps in order: the dialog services' app bridge, the session's own
 * login callback, a login response that opens a session from the URL's token, and finally the
 * fallback handler with whatever token or app link the URL carries. appCallFromURL and the helpers
 * above it turn the three query forms of an app link into a PZAppCall holding a PZAppLinkData.
 * openDeferredAppLink posts one request per app ID and stores a marker in user defaults, so after
 * a successful answer it never asks again.
 */
#include "social/session/PZAppCall.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/runtime/Dispatch.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/views/Application.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/base/PZUtility.h"
#include "social/graph/PZGraphObject.h"
#include "social/base/PZSessionlessRequest.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZDialogServices.h"
#include "social/session/PZImplicitEventSink.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionUtility.h"

namespace fv {

namespace {

// Used only to tag descriptions with the object's address; snprintf truncates to the 32-byte
// buffer rather than writing past it.
std::string appCallAddress(const void* object) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", object);
  return text;
}

// Only a string value is returned; any other kind of value under the key gives nullopt rather than
// a conversion.
std::optional<std::string> appCallString(const platform::Dictionary& d, std::string_view key) {
  const platform::Value& v = d.get(key);
  if (v.isString()) return v.asString();
  return std::nullopt;
}

// A string that fails to parse also gives nullopt, because the optional from Url::parse is
// returned as it is.
std::optional<platform::Url> appCallUrl(const platform::Dictionary& d, std::string_view key) {
  if (auto text = appCallString(d, key)) return platform::Url::parse(*text);
  return std::nullopt;
}

// The parameter arrives as JSON text. A non-string value, text that does not decode, or JSON whose
// top level is not an object (an array, say) all give nullopt.
std::optional<platform::Dictionary> decodedJsonObject(const platform::Value& value) {
  if (!value.isString()) return std::nullopt;
  auto decoded = PZUtility::simpleJSONDecode(value.asString());
  if (!decoded || !decoded->isDictionary()) return std::nullopt;
  return decoded->asDictionary();
}

// Link calls skip the scheme check, so they are built even when no reply scheme is registered, and
// each gets a fresh UUID as its ID.
std::shared_ptr<PZAppCall> callWithLink(std::shared_ptr<PZAppLinkData> link) {
  auto call = PZAppCall::create(std::nullopt, PZAppCallSchemeCheck::Skip, std::nullopt, std::nullopt);
  call->setAppLinkData(std::move(link));
  return call;
}

// A link that went through the social network's link resolver.
std::shared_ptr<PZAppCall> callFromAppLinkData(const platform::Url& url, const platform::Dictionary& params) {
  // No isValid check follows here: a decodable object with none of the fields still yields a call,
  // with an empty link.
  const auto json = decodedJsonObject(params.get("al_applink_data"));
  if (!json) return nullptr;
  auto link = std::make_shared<PZAppLinkData>();
  link->targetURL = appCallUrl(*json, "target_url");
  link->ref = appCallString(*json, "ref");
  link->userAgent = appCallString(*json, "user_agent");
  // refererData is taken only when it is an object; any other value leaves it unset.
  if (json->get("referer_data").isDictionary()) link->refererData = json->get("referer_data").asDictionary();
  // Keeps the whole parsed query, including the encoded JSON itself.
  link->originalQueryParameters = params;
  link->originalURL = url;
  return callWithLink(std::move(link));
}

// A link the social network's application handed over as bridge arguments.
std::shared_ptr<PZAppCall> callFromAppLinkArgs(const platform::Url& url, const platform::Dictionary& params) {
  const auto json = decodedJsonObject(params.get("pz_applink_args"));
  if (!json) return nullptr;
  const platform::Value& version = json->get("version");
  // Version 2 is accepted as the number 2 (2.0 compares equal) or as the string "2"; version 1, or
  // the text "2.0", is refused.
  const bool versionTwo = (version.isNumber() && version.asDouble() == 2) || (version.isString() && version.asString() == "2");
  const platform::Value& bridgeArgs = json->get("bridge_args");
  // Both the version and a bridge_args object whose method is exactly "applink" are required; a
  // "share" method, for instance, yields nullptr.
  if (!versionTwo || !bridgeArgs.isDictionary() || bridgeArgs.asDictionary().get("method") != platform::Value("applink")) {
    return nullptr;
  }
  auto link = std::make_shared<PZAppLinkData>();
  if (json->get("method_args").isDictionary()) link->arguments = json->get("method_args").asDictionary();
  // The click time travels as a separate query parameter. It is copied into the arguments under
  // tap_time_utc, overwriting any such key from method_args, and only a string value is copied.
  if (auto clickTime = appCallString(params, "pz_click_time_utc")) link->arguments.set("tap_time_utc", *clickTime);
  // targetURL is read from the merged arguments, so method_args must carry target_url for the link
  // to have one.
  link->targetURL = appCallUrl(link->arguments, "target_url");
  link->originalQueryParameters = params;
  link->originalURL = url;
  return callWithLink(std::move(link));
}

// The session a token opens: the given one, else the active one; a closed
// active session is replaced by a fresh one first.
bool tryOpenSession(std::shared_ptr<PZSession> session, const std::shared_ptr<PZAccessTokenData>& token) {
  // No token means nothing to open; false lets handleOpenURL pass the URL on to the fallback
  // handler.
  if (!token) return false;
  if (!session) session = PZSession::activeSession();
  if (!session) return false;
  const auto state = session->state();
  // Only the active session is swapped. A closed session passed in explicitly is opened as it is,
  // and a replacement becomes active before the token opens it.
  if (session == PZSession::activeSessionIfExists() &&
      (state == PZSessionState::Closed || state == PZSessionState::ClosedLoginFailed)) {
    session = PZSession::create();
    PZSession::setActiveSession(session);
  }
  // Opens with no completion handler; the returned bool decides whether handleOpenURL reports the
  // URL as taken.
  return session->openFromAccessTokenData(token, nullptr, PZSession::InvalidState::AnswerNo);
}

bool invokeAppCallHandler(const PZAppCallHandler& handler, std::shared_ptr<PZAccessTokenData> token,
                          std::shared_ptr<PZAppLinkData> link) {
  // False only when the URL yielded neither a token nor a link, so handleOpenURL reports it as not
  // taken.
  if (!token && !link) return false;
  // Without a handler the token or link is dropped, but the URL still counts as taken.
  if (!handler) return true;
  auto call = PZAppCall::create(std::nullopt, PZAppCallSchemeCheck::Skip, std::nullopt, std::nullopt);
  call->setAccessTokenData(std::move(token));
  call->setAppLinkData(std::move(link));
  handler(call);
  return true;
}

// Rounded to whole milliseconds: 12.3456 seconds gives 12346.
double millisecondsSince1970() { return std::round(platform::Clock::current()->now().secondsSince1970 * 1000.0); }

platform::Value defaultAppIDValue() {
  const auto appID = PZSettings::defaultAppID();
  // A null Value, not an empty string, is used when no default app ID is set.
  return appID ? platform::Value(*appID) : platform::Value();
}

}  // namespace

// Absent arguments become an empty dictionary, so arguments() always has one to return.
PZDialogsData::PZDialogsData(std::string method, std::optional<platform::Dictionary> arguments)
    : method_(std::move(method)), arguments_(arguments.value_or(platform::Dictionary{})) {}

// Arguments always print, even when empty; results and client state appear only once they are set.
std::string PZDialogsData::description() const {
  std::string text = "<PZDialogsData: " + appCallAddress(this) + ", method: " + method_;
  text += "\n arguments: " + platform::Value(arguments_).description();
  if (results_) text += "\n results: " + platform::Value(*results_).description();
  if (clientState_) text += "\n clientState: " + platform::Value(*clientState_).description();
  return text + ">";
}

// userAgent, refererData and arguments do not count, so a link carrying only those is invalid.
bool PZAppLinkData::isValid() const { return targetURL || !actionTypes.empty() || !actionIDs.empty() || ref; }

std::string PZAppLinkData::description() const {
  std::string text = "<PZAppLinkData: " + appCallAddress(this);
  if (targetURL) text += ", targetURL: " + targetURL->absoluteString();
  if (ref) text += "\n ref: " + *ref;
  if (!actionIDs.empty()) text += "\n actionIDs: " + platform::join(actionIDs, ",");
  if (!actionTypes.empty()) text += "\n actionTypes: " + platform::join(actionTypes, ",");
  return text + ">";
}

std::shared_ptr<PZAppLinkData> PZAppLinkData::createFromURL(const platform::Url& url) {
  const platform::Dictionary params = PZUtility::queryParamsDictionaryFromPZURL(url);
  auto link = std::make_shared<PZAppLinkData>();
  link->targetURL = appCallUrl(params, "target_url");
  // Comma-separated lists: "1,2" becomes {"1","2"}.
  if (auto ids = appCallString(params, "pz_action_ids")) link->actionIDs = platform::split(*ids, ",");
  if (auto types = appCallString(params, "pz_action_types")) link->actionTypes = platform::split(*types, ",");
  link->ref = appCallString(params, "ref");
  link->originalQueryParameters = params;
  link->originalURL = url;
  // A query with none of the four fields (only "x=1", say) gives nullptr rather than an empty
  // link.
  return link->isValid() ? link : nullptr;
}

// Every call starts with a fresh UUID; create replaces it only when an ID is given.
PZAppCall::PZAppCall() : ID_(PZUtility::newUUIDString()) {}

std::shared_ptr<PZAppCall> PZAppCall::create(std::optional<std::string> ID, PZAppCallSchemeCheck check,
                                             std::optional<std::string> appID,
                                             std::optional<std::string> urlSchemeSuffix) {
  // appID and urlSchemeSuffix are consulted only under Enforce; with Skip they are ignored.
  if (check == PZAppCallSchemeCheck::Enforce) {
    const std::string scheme = PZSettings::defaultURLSchemeWithAppID(std::move(appID), std::move(urlSchemeSuffix));
    if (!PZUtility::isRegisteredURLScheme(scheme)) {
      PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorDeveloperErrors,
                                         "Invalid use of PZAppCall, %@ is not registered as a URL Scheme. Did you set "
                                         "'%@' in your plist?",
                                         scheme, "PlazaUrlSchemeSuffix");
      return nullptr;
    }
  }
  // The constructor is protected, so make_shared cannot reach it; the call is built with new
  // inside this member instead.
  std::shared_ptr<PZAppCall> call(new PZAppCall());
  // An empty ID string is stored as given and makes isValid false.
  if (ID) call->ID_ = std::move(*ID);
  return call;
}

std::shared_ptr<PZAppCall> PZAppCall::create(PZAppCallSchemeCheck check) {
  return create(std::nullopt, check, std::nullopt, std::nullopt);
}

// Sub-data is checked only when present, so a call with neither dialog nor link data is valid on
// its ID alone.
bool PZAppCall::isValid() const {
  if (ID().empty()) return false;
  if (dialogData_ && !dialogData_->isValid()) return false;
  if (appLinkData_ && !appLinkData_->isValid()) return false;
  return true;
}

std::string PZAppCall::description() const {
  std::string text = "<PZAppCall: " + appCallAddress(this) + ", ID: " + ID();
  if (accessTokenData_) text += "\n accesstoken: " + accessTokenData_->description();
  if (appLinkData_) text += "\n appLinkData: " + appLinkData_->description();
  if (dialogData_) text += "\n dialogData: " + dialogData_->description();
  return text + "\n>\n";
}

std::shared_ptr<PZAppCall> PZAppCall::appCallFromURL(const platform::Url& url) {
  const platform::Dictionary params = PZUtility::queryParamsDictionaryFromPZURL(url);
  // An undecodable "al_applink_data" ends the reading: the other forms are
  // not consulted.
  if (params.contains("al_applink_data")) return callFromAppLinkData(url, params);
  // A pz_applink_args that is refused (wrong version or method) also returns nothing; the older
  // parameters are tried only when neither JSON parameter is present.
  if (params.contains("pz_applink_args")) return callFromAppLinkArgs(url, params);
  auto link = PZAppLinkData::createFromURL(url);
  return link ? callWithLink(std::move(link)) : nullptr;
}

bool PZAppCall::handleOpenURL(const platform::Url& url, const std::string& sourceApplication,
                              std::shared_ptr<PZSession> session, PZAppCallHandler fallbackHandler) {
  // The active session is looked up only if one exists; when none does, the session steps below
  // are skipped.
  if (!session) session = PZSession::activeSessionIfExists();

  // Replies that reach this handler are those the bridge could not give to
  // a pending call: failures and answers after a restart. A login reply is
  // never among them (the bridge refuses one that was not pending), so
  // everything here is the fallback handler's.
  auto bridgeFallback = [fallbackHandler](const std::shared_ptr<PZAppCall>& call) {
    if (fallbackHandler) fallbackHandler(call);
  };
  // The bridge gets the first look. When it takes the URL nothing else runs, not even the e2e
  // event below.
  if (auto bridge = PZDialogServices::current()->appBridge();
      bridge && bridge->handleOpenURL(url, sourceApplication, session, bridgeFallback)) {
    return true;
  }

  const platform::Dictionary params = PZUtility::queryParamsDictionaryFromPZURL(url);
  // The switch-back event is logged whenever e2e is present, before any later step decides whether
  // it takes the URL; a URL carrying only e2e is logged and still reported as not taken.
  if (const platform::Value& e2e = params.get("e2e"); !e2e.isNull()) {
    logImplicitSessionEvent("pz_dialogs_web_login_dialog_complete",
                            platform::Dictionary{{"pz_web_login_e2e", e2e},
                                                 {"pz_web_login_switchback_time", millisecondsSince1970()},
                                                 {"app_id", defaultAppIDValue()}},
                            session);
  }
  if (session && session->handleOpenURL(url, sourceApplication)) return true;

  // The token is parsed for every remaining URL. When it does not open a session, it still goes to
  // the fallback handler.
  auto token = PZAccessTokenData::createTokenFromPlazaURL(url, PZSettings::defaultAppID(),
                                                          PZSettings::defaultUrlSchemeSuffix());
  // Both conditions must hold: a response URL whose token cannot open a session falls through to
  // the handler.
  if (PZSessionUtility::isOpenSessionResponseURL(url) && tryOpenSession(session, token)) return true;
  return invokeAppCallHandler(fallbackHandler, std::move(token), PZAppLinkData::createFromURL(url));
}

void PZAppCall::handleDidBecomeActive(std::shared_ptr<PZSession> session) {
  // The bridge is told first, then the given session, then the active one only when it differs, so
  // no session hears twice.
  if (auto bridge = PZDialogServices::current()->appBridge()) bridge->handleDidBecomeActive();
  if (session) session->handleDidBecomeActive();
  auto active = PZSession::activeSessionIfExists();
  if (active && active != session) active->handleDidBecomeActive();
}

void PZAppCall::openDeferredAppLink(std::function<void(const std::optional<platform::Error>&)> handler) {
  // Every answer is delivered asynchronously on the main queue, even the early one from the marker
  // check; nothing is delivered when handler is empty.
  auto answer = [handler](std::optional<platform::Error> error) {
    if (!handler) return;
    platform::DispatchQueue::main()->async([handler, error = std::move(error)] { handler(error); });
  };
  const auto appID = PZSettings::defaultAppID();
  // One marker per app ID. With no app ID the key ends in an empty suffix, and so does the graph
  // path below.
  const std::string markerKey = platform::format("com.plaza.sdk:lastDeferredAppLink%@", appID.value_or(""));
  auto& defaults = platform::UserDefaults::standard();
  // Any stored value, whatever its kind, means an earlier request succeeded, so no request is
  // made.
  if (!defaults.objectForKey(markerKey).isNull()) {
    answer(std::nullopt);
    return;
  }

  auto ping = PZGraphObject::graphObject();
  ping->setObject("DEFERRED_APP_LINK", "event");
  if (auto attribution = PZUtility::attributionID()) ping->setObject(*attribution, "attribution");
  if (auto advertiser = PZUtility::advertiserID()) ping->setObject(*advertiser, "advertiser_id");
  platform::Dictionary limits;
  PZUtility::updateParametersWithEventUsageLimitsAndBundleInfo(limits);
  // The usage-limit and bundle entries are copied into the ping, overwriting any key of the same
  // name set above.
  for (const auto& [key, value] : limits) ping->setObject(value, key);

  PZSessionlessGraphRequest post;
  post.graphPath = platform::format("%@/activities", appID.value_or(""));
  post.httpMethod = "POST";
  post.graphObject = ping;
  startSessionlessGraphRequest(post, [markerKey, answer](const platform::Value& result,
                                                         const std::optional<platform::Error>& error) {
    // On error the marker is not written, so the next call asks again.
    if (error) {
      answer(error);
      return;
    }
    auto& store = platform::UserDefaults::standard();
    // The marker is written before the answer is inspected, so an answer with no link also ends
    // future requests.
    store.setObject(markerKey, platform::Value(platform::Clock::current()->now()));
    (void)store.synchronize();

    // A non-dictionary result is treated like one without applink_url.
    const platform::Value& link = result.isDictionary() ? result.asDictionary().get("applink_url") : platform::Value::null();
    if (!link.isString()) {
      answer(std::nullopt);
      return;
    }
    std::string text = link.asString();
    // Reaching this line means result is a dictionary, since the string link was found in it.
    const platform::Value& clickTime = result.asDictionary().get("click_time");
    if (!clickTime.isNull()) {
      const auto parsed = platform::Url::parse(text);
      const bool hasQuery = parsed && parsed->query();
      // A click time that is not a string is written using its description.
      const std::string time = clickTime.isString() ? clickTime.asString().str() : clickTime.description();
      text = platform::format("%@pz_click_time_utc=%@", text + (hasQuery ? "&" : "?"), time);
    }
    // The link comes from the network: only this application's own schemes
    // may open, so an answer cannot send the user into another application.
    const auto url = platform::Url::parse(text);
    // When the link opens, the handler is not called at all; a refused scheme or a failed open
    // gives it an empty answer.
    if (url && PZUtility::isRegisteredURLScheme(url->scheme()) &&
        platform::Application::sharedApplication().openURL(text)) {
      return;
    }
    answer(std::nullopt);
  });
}

}  // namespace fv
