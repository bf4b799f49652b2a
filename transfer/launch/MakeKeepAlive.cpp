/*
 * Refreshes the stored login at launch according to the account's login type. A plaza account
 * opens or reuses a session and reads the user once. An OAuth 2.0 account posts its refresh token
 * for a new access token, then reads the profile with it, over https endpoints the bundle may
 * override. Each HTTP step goes through send(), which records the step, clears the buffer and
 * status, and keeps the object alive through keepAlive_ until end() hands it and the connection to
 * the next loop turn. A usable reply rewrites the account in PrefUserInfo.
 */
#include "transfer/launch/MakeKeepAlive.h"

#include "data/prefs/PrefUserInfo.h"
#include "http/LTKOAuth2SignIn.h"
#include "signin/LTKOAuth2ViewControllerTouchContainer.h"
#include "platform/core/Clock.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/device/Bundle.h"
#include "platform/runtime/RunLoop.h"
#include "social/base/PZSettings.h"
#include "social/graph/PZGraphObject.h"
#include "social/requests/PZRequest.h"
#include "social/requests/PZRequestConnection.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZSession.h"
#include "transfer/sharing/PZSessionManager.h"

namespace fv {

namespace {

constexpr const char* kKeepAliveTokenPath = "/o/oauth2/token";
constexpr const char* kKeepAliveUserInfoPath = "/oauth2/v1/userinfo";
// A token record made from the stored token is taken as good for an hour.
constexpr double kKeepAliveStoredTokenLifetime = 3600;

// The built-in address is host plus path, and a non-empty string under infoKey in the bundle
// replaces it whole. An unparsable or non-https value gives nullopt and a log line, with no
// fallback to the built-in address.
std::optional<platform::Url> keepAliveEndpoint(const char* infoKey, const char* host, const char* path) {
  std::string text = std::string("https://") + host + path;
  const platform::Value setting = platform::Bundle::main().objectForInfoDictionaryKey(infoKey);
  if (setting.isString() && !setting.asString().empty()) text = setting.asString();
  auto url = platform::Url::parse(text);
  // Tokens travel on these requests: verified https or nothing.
  if (!url || url->scheme() != "https" || url->host().empty()) {
    platform::logfOnce("MakeKeepAlive: %@ is not an https address (\"%@\"): the account is not refreshed", infoKey,
                       text);
    return std::nullopt;
  }
  return url;
}

// A form value with everything but the unreserved characters escaped, so a
// token holding "+", "/" or "=" reaches the provider as it is.
std::string keepAliveFormValue(const std::string& value) {
  return platform::percentEscape(value, platform::kAllReservedCharacters);
}

// Only string values count. A number or a missing key gives nullopt, so a numeric id is treated as
// absent.
platform::OptionalText keepAliveText(const platform::Value& object, const char* key) {
  const platform::Value value = object[key];
  if (value.isString()) return value.asString();
  return std::nullopt;
}

bool keepAliveHasText(const platform::Value& object, const char* key) {
  const auto text = keepAliveText(object, key);
  return text && !text->empty();
}

// Bodies that are not JSON, and JSON that is not an object (an array, a bare string), both give
// nullopt.
std::optional<platform::Value> keepAliveJsonObject(const platform::Bytes& data) {
  auto value = platform::jsonDecode(platform::textView(data));
  if (!value || !value->isDictionary()) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::shared_ptr<MakeKeepAlive> MakeKeepAlive::create() {
  return std::shared_ptr<MakeKeepAlive>(new MakeKeepAlive());
}

std::shared_ptr<MakeKeepAlive> MakeKeepAlive::start() {
  auto keepAlive = create();
  // The caller may drop the result: a request in flight holds the object through keepAlive_, and
  // the session callbacks capture it too.
  keepAlive->startRefresh();
  return keepAlive;
}

// Maps the network's user fields onto the account, with last_name and first_name as the family and
// given names. Missing or non-string fields stay unset.
PrefUserInfo::Fields MakeKeepAlive::plazaAccountFields(const platform::Value& user,
                                                      platform::OptionalText accessToken) {
  PrefUserInfo::Fields fields;
  fields.uid = keepAliveText(user, "id");
  fields.accessToken = std::move(accessToken);
  fields.email = keepAliveText(user, "email");
  fields.name = keepAliveText(user, "name");
  fields.familyName = keepAliveText(user, "last_name");
  fields.middleName = keepAliveText(user, "middle_name");
  fields.givenName = keepAliveText(user, "first_name");
  fields.link = keepAliveText(user, "link");
  return fields;
}

std::optional<platform::Url> MakeKeepAlive::tokenURL() {
  return keepAliveEndpoint(kMakeKeepAliveTokenURLInfoKey, kLTKLumoAccountsHost, kKeepAliveTokenPath);
}

std::optional<platform::Url> MakeKeepAlive::userInfoURL() {
  return keepAliveEndpoint(kMakeKeepAliveUserInfoURLInfoKey, kLTKLumoApiHost, kKeepAliveUserInfoPath);
}

void MakeKeepAlive::startRefresh() {
  auto account = PrefUserInfo::sharedInstance();
  // A logged-out account, or any other login type, is left as it is.
  if (!account->isLoggedIn()) return;
  const auto type = account->loginType();
  if (type == PrefUserInfo::kLoginTypePlaza) {
    plazaGetUserInfo();
  } else if (type == PrefUserInfo::kLoginTypeOAuth20) {
    // The profile request follows the grant once it has answered.
    gooleAuth20RefreshAccessToken();
  }
}

// --- Social network.

void MakeKeepAlive::plazaGetUserInfo() {
  // The client makes no session without the application's id: a process
  // configured without one keeps the account as it is rather than fail its
  // launch.
  const auto appID = PZSettings::defaultAppID();
  if (!appID || appID->empty()) return;
  auto session = PZSessionManager::basicInfoSession();
  PZSession::setActiveSession(session);
  // Cleared before opening so the handler below can tell whether the user was already requested.
  plazaUserRequested_ = false;
  if (session->isOpen()) {
    requestPlazaUser(session);
    return;
  }
  // The handler hears every later change of the session too; the user is
  // read once, when the session first reports itself open.
  auto onOpen = [self = shared_from_this()](const std::shared_ptr<PZSession>& opened, PZSessionState state,
                                            const std::optional<platform::Error>& error) {
    // Without the flag, a session that reopened would request the user again. Errors and states
    // other than open are ignored.
    if (error || !isOpenState(state) || self->plazaUserRequested_) return;
    self->requestPlazaUser(opened);
  };
  if (session->state() == PZSessionState::CreatedTokenLoaded) {
    session->openWithCompletionHandler(onOpen);
    return;
  }
  const auto token = PrefUserInfo::sharedInstance()->accessToken();
  const platform::Date now = platform::Clock::current()->now();
  // The stored token gets an expiry one hour after now on the current clock.
  auto record = PZAccessTokenData::createTokenFromString(
      token, PZSessionManager::basicInfoSessionPermission(), now.addingSeconds(kKeepAliveStoredTokenLifetime),
      PZSessionLoginType::PlazaApplication, std::nullopt);
  // No stored token, or a session past the states it can open from: there
  // is nothing to refresh with.
  if (!record || session->state() != PZSessionState::Created) return;
  session->openFromAccessTokenData(record, onOpen);
}

void MakeKeepAlive::requestPlazaUser(const std::shared_ptr<PZSession>& session) {
  plazaUserRequested_ = true;
  auto request = PZRequest::requestForMe();
  request->startWithCompletionHandler([self = shared_from_this(), session](
                                          const std::shared_ptr<PZRequestConnection>&, const platform::Value& result,
                                          const std::optional<platform::Error>& error) {
    // The reply is dropped if the session closed meanwhile or another basic-info session replaced
    // it, so a late reply cannot overwrite the account.
    if (error || !session->isOpen() || PZSessionManager::basicInfoSession() != session) return;
    const platform::Value user = PZGraphObject::plainDictionary(result);
    // A reply without a string id changes nothing.
    if (!user.isDictionary() || !keepAliveHasText(user, "id")) return;
    auto prefs = PrefUserInfo::sharedInstance();
    // The user name where the network gives one; else the account being
    // refreshed keeps its name.
    auto account = keepAliveText(user, "username");
    if (!account || account->empty()) account = prefs->userAccount();
    if (!account || account->empty()) return;
    platform::OptionalText accessToken;
    if (auto data = session->accessTokenData()) accessToken = data->accessToken();
    prefs->writeUserAccount(*account, PrefUserInfo::kLoginTypePlaza, plazaAccountFields(user, accessToken));
    prefs->reset();
  });
}

// --- OAuth 2.0 provider.

void MakeKeepAlive::gooleAuth20RefreshAccessToken() {
  auto prefs = PrefUserInfo::sharedInstance();
  // Kept in the field because finishUserInfo stores it again next to the new access token.
  refreshToken_ = prefs->refreshToken();
  const auto url = tokenURL();
  // A missing refresh token or no usable endpoint ends the refresh before any request.
  if (!refreshToken_ || refreshToken_->empty() || !url) return;
  const std::string body = "client_secret=" + keepAliveFormValue(LTKOAuth2ViewControllerTouchContainer::clientSecret()) +
                           "&grant_type=refresh_token&refresh_token=" + keepAliveFormValue(*refreshToken_) +
                           "&client_id=" + keepAliveFormValue(LTKOAuth2ViewControllerTouchContainer::clientID());
  platform::UrlRequest request(*url);
  request.setMethod("POST");
  request.setHeader("Content-Length", std::to_string(body.size()));
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  request.setBody(platform::Bytes(body.begin(), body.end()));
  // Step::Grant makes didFinishLoading route the reply to finishGrant.
  send(Step::Grant, std::move(request));
}

void MakeKeepAlive::gooleAuth20GetUserInfo() {
  gauth20ResponseData_.clear();
  const auto url = userInfoURL();
  // Reached only from finishGrant after a non-empty access token, but the check still guards a
  // missing endpoint.
  if (!gauth20NewAccessToken_ || gauth20NewAccessToken_->empty() || !url) return;
  platform::UrlRequest request(*url);
  // In a header, not the query: URLs end up in logs and proxies.
  request.setHeader("Authorization", "Bearer " + *gauth20NewAccessToken_);
  send(Step::UserInfo, std::move(request));
}

void MakeKeepAlive::send(Step step, platform::UrlRequest request) {
  request.setTimeout(platform::Duration(kRequestTimeoutSeconds));
  // Resets all per-request state so a previous reply's step, status or bytes cannot mix into this
  // one.
  step_ = step;
  status_ = 0;
  overflowed_ = false;
  gauth20ResponseData_.clear();
  keepAlive_ = shared_from_this();
  connection_ = platform::UrlConnection::start(std::move(request), weak_from_this());
}

void MakeKeepAlive::didReceiveResponse(platform::UrlConnection&, const platform::HttpResponse& response) {
  // If more than one response arrives, only the last one's bytes are kept.
  status_ = response.statusCode();
  gauth20ResponseData_.clear();
}

void MakeKeepAlive::didReceiveData(platform::UrlConnection& connection, platform::ByteView data) {
  if (overflowed_) return;
  // The test is on the total so far plus this chunk. Once it would pass kMaxReplyBytes, the
  // connection is cancelled, and overflowed_ makes later chunks ignored.
  if (gauth20ResponseData_.size() + data.size() > kMaxReplyBytes) {
    overflowed_ = true;
    connection.cancel();
    platform::log("MakeKeepAlive: reply too long, refresh abandoned");
    end();
    return;
  }
  gauth20ResponseData_.insert(gauth20ResponseData_.end(), data.begin(), data.end());
}

void MakeKeepAlive::didFinishLoading(platform::UrlConnection&) {
  // Copied first because finishing calls end(), which sets step_ to Idle. After an overflow it is
  // already Idle, so a late finish does nothing.
  const Step step = step_;
  if (step == Step::Grant) finishGrant();
  else if (step == Step::UserInfo) finishUserInfo();
}

void MakeKeepAlive::didFail(platform::UrlConnection&, const platform::Error& error) {
  platform::logf("MakeKeepAlive: request failed, code %ld", error.code());
  end();
}

void MakeKeepAlive::finishGrant() {
  // Anything but status 200 with a JSON object holding a non-empty access_token counts as refused.
  const auto reply = status_ == 200 ? keepAliveJsonObject(gauth20ResponseData_) : std::nullopt;
  if (!reply || !keepAliveHasText(*reply, "access_token")) {
    platform::logf("MakeKeepAlive: token refresh refused, status %d", status_);
    gauth20NewAccessToken_.reset();
    end();
    return;
  }
  gauth20NewAccessToken_ = keepAliveText(*reply, "access_token");
  // end() comes before the profile request because calling it after would hand the new connection
  // and reference to the release post as well.
  end();
  gooleAuth20GetUserInfo();
}

void MakeKeepAlive::finishUserInfo() {
  const auto reply = status_ == 200 ? keepAliveJsonObject(gauth20ResponseData_) : std::nullopt;
  // Both id and email must be non-empty strings, since email becomes the account name below.
  if (!reply || !keepAliveHasText(*reply, "id") || !keepAliveHasText(*reply, "email")) {
    platform::logf("MakeKeepAlive: profile not read, status %d", status_);
    end();
    return;
  }
  PrefUserInfo::Fields fields;
  fields.uid = keepAliveText(*reply, "id");
  fields.accessToken = gauth20NewAccessToken_;
  fields.refreshToken = refreshToken_;
  fields.email = keepAliveText(*reply, "email");
  fields.name = keepAliveText(*reply, "name");
  fields.familyName = keepAliveText(*reply, "family_name");
  fields.givenName = keepAliveText(*reply, "given_name");
  fields.picturePath = keepAliveText(*reply, "picture");
  fields.link = keepAliveText(*reply, "link");
  auto prefs = PrefUserInfo::sharedInstance();
  // The account is written under the email, with the refresh token that was used carried over.
  prefs->writeUserAccount(*fields.email, PrefUserInfo::kLoginTypeOAuth20, fields);
  prefs->reset();
  end();
}

void MakeKeepAlive::end() {
  // With the step Idle, any finish callback that still arrives routes to nothing.
  step_ = Step::Idle;
  // Called from the connection's own callbacks: the connection and this
  // object (it may hold the last reference) go on the next turn of the loop.
  platform::RunLoop::current()->post([connection = std::move(connection_), self = std::move(keepAlive_)] {});
}

}  // namespace fv
