#include "testing/oauth/OAuthProvider.h"

#include <algorithm>
#include <condition_variable>

#include "platform/core/Data.h"
#include "platform/core/Json.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/net/NetworkSettings.h"
#include "platform/security/Encoding.h"

namespace fvtest {

namespace {

constexpr int kProviderTlsPort = 443;
// Both names of the JWT bearer grant are accepted and handled alike.
constexpr const char* kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr const char* kJwtBearerGrantOld = "http://oauth.net/grant_type/jwt/1.0/bearer";

// Unparseable text gives an empty map; a name without a value maps to "", and a repeated name
// keeps its last value.
std::map<std::string, std::string> providerFormFields(std::string_view text) {
  std::map<std::string, std::string> fields;
  if (auto items = platform::parseQuery(text, platform::QueryEncoding::Form)) {
    for (auto& item : *items) fields[item.name] = item.value.value_or("");
  }
  return fields;
}

// The prefix match is exact and case-sensitive. Any other header gives "", which matches no access
// token because every issued one starts with "at-".
std::string providerBearerToken(const ServerRequest& request) {
  const std::string header = request.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  return header.starts_with(kBearer) ? header.substr(kBearer.size()) : "";
}

// An encoding failure still sends a JSON body, "{}".
void answerProviderJson(ServerResponse& response, int status, const platform::Value& value) {
  response.setStatus(status);
  response.setBody(platform::jsonEncode(value).value_or("{}"), "application/json; charset=utf-8");
}

// URL-safe base64 without padding, the form of each segment of the id token below.
std::string webSafeBase64(std::string_view text) {
  return platform::base64Encode(platform::toBytes(text), platform::Base64Alphabet::UrlSafe,
                                platform::Base64Padding::Unpadded);
}

}  // namespace

struct OAuthProvider::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<OAuthUser> users;
  OAuthPageAnswer pageAnswer = OAuthPageAnswer::Code;
  // Kept as raw JSON text so a test can make expires_in a number, a string or something that does
  // not parse; nullopt leaves it out of the reply.
  std::optional<std::string> expiresInJson = std::string("3600");
  OAuthReplyFormat format = OAuthReplyFormat::Json;
  bool rotateRefreshTokens = false;
  bool issueIdToken = true;
  // One counter for codes and tokens alike, so successive issues read "code-1", "rt-2", "at-3".
  int serial = 0;
  // Token or code -> the user's "sub".
  std::map<std::string, std::string> codes;
  std::map<std::string, std::string> refreshTokens;
  std::map<std::string, std::string> accessTokens;
  // Access token -> the refresh token it came from ("" for none).
  std::map<std::string, std::string> accessOrigins;
  // Every access token ever issued, in order; expiry and revocation do not remove entries here.
  std::vector<std::string> accessOrder;
  std::vector<OAuthTokenRequest> tokenRequests;
  std::vector<std::string> revoked;

  // Pre-increments: with serial at 4, next("at-") returns "at-5".
  std::string next(const char* prefix) { return prefix + std::to_string(++serial); }
  const OAuthUser* user(const std::string& sub) const {
    for (const auto& u : users) {
      if (u.sub == sub) return &u;
    }
    return nullptr;
  }
  // With no users this is "", and a code or token bound to it later fails at the token endpoint
  // with invalid_grant.
  std::string firstSub() const { return users.empty() ? "" : users.front().sub; }
  std::string newAccessToken(const std::string& sub, const std::string& refreshToken) {
    std::string token = next("at-");
    accessTokens[token] = sub;
    accessOrigins[token] = refreshToken;
    accessOrder.push_back(token);
    return token;
  }
};

OAuthProvider::OAuthProvider(OAuthProviderOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  LoopbackServerOptions serverOptions;
  // One certificate names both hosts, since both are served by the same loopback server.
  serverOptions.certificate = authority_.issueServerCertificate({options_.accountsHost, options_.apiHost});
  server_ = std::make_unique<LoopbackServer>(serverOptions);

  // routes_ keeps each Route so a test can reach it through route(path). The handlers capture
  // `this`, so they must not outlive the provider.
  routes_["/o/oauth2/auth"] = &server_->route(
      "GET", "/o/oauth2/auth", [this](ServerRequest& rq, ServerResponse& rs) { authorizationPage(rq, rs); });
  routes_["/o/oauth2/token"] =
      &server_->route("POST", "/o/oauth2/token", [this](ServerRequest& rq, ServerResponse& rs) { token(rq, rs); });
  routes_["/o/oauth2/revoke"] = &server_->route("POST", "/o/oauth2/revoke",
                                                [this](ServerRequest& rq, ServerResponse& rs) { revocation(rq, rs); });
  routes_["/oauth2/v3/userinfo"] = &server_->route(
      "GET", "/oauth2/v3/userinfo", [this](ServerRequest& rq, ServerResponse& rs) { userInfo(rq, rs, false); });
  routes_["/oauth2/v1/userinfo"] = &server_->route(
      "GET", "/oauth2/v1/userinfo", [this](ServerRequest& rq, ServerResponse& rs) { userInfo(rq, rs, true); });

  // These settings are process-wide: the test authority's certificates become the trusted set, and
  // connections to both hosts go to the loopback server.
  platform::NetworkSettings::setTrustedCertificatesFile(authority_.certificateFile());
  for (const auto& host : {options_.accountsHost, options_.apiHost}) {
    platform::NetworkSettings::addConnectOverride({host, kProviderTlsPort, "127.0.0.1", server_->port()});
  }
}

OAuthProvider::~OAuthProvider() {
  // Stops the server first so no handler runs on `this` afterwards. It then clears every connect
  // override, not only these two, and the trusted file.
  server_->stop();
  platform::NetworkSettings::clearConnectOverrides();
  platform::NetworkSettings::setTrustedCertificatesFile("");
}

std::string OAuthProvider::url(const std::string& host, std::string_view path) const {
  return "https://" + host + std::string(path);
}
std::string OAuthProvider::authorizationUrl() const { return url(options_.accountsHost, "/o/oauth2/auth"); }
std::string OAuthProvider::tokenUrl() const { return url(options_.accountsHost, "/o/oauth2/token"); }
std::string OAuthProvider::revocationUrl() const { return url(options_.accountsHost, "/o/oauth2/revoke"); }
std::string OAuthProvider::userInfoUrl() const { return url(options_.apiHost, "/oauth2/v3/userinfo"); }
std::string OAuthProvider::userInfoV1Url() const { return url(options_.apiHost, "/oauth2/v1/userinfo"); }

void OAuthProvider::addUser(OAuthUser user) {
  std::lock_guard lock(state_->mutex);
  auto& users = state_->users;
  // A user with a known sub is replaced in place, so the order, and with it firstSub(), is kept.
  auto it = std::find_if(users.begin(), users.end(), [&](const OAuthUser& u) { return u.sub == user.sub; });
  if (it != users.end()) {
    *it = std::move(user);
  } else {
    users.push_back(std::move(user));
  }
}

void OAuthProvider::setPageAnswer(OAuthPageAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->pageAnswer = answer;
}

void OAuthProvider::setExpiresInJson(std::optional<std::string> json) {
  std::lock_guard lock(state_->mutex);
  state_->expiresInJson = std::move(json);
}

void OAuthProvider::setReplyFormat(OAuthReplyFormat format) {
  std::lock_guard lock(state_->mutex);
  state_->format = format;
}

void OAuthProvider::setRotateRefreshTokens(bool rotate) {
  std::lock_guard lock(state_->mutex);
  state_->rotateRefreshTokens = rotate;
}

void OAuthProvider::setIssueIdToken(bool issue) {
  std::lock_guard lock(state_->mutex);
  state_->issueIdToken = issue;
}

// Issues a code for the first user, as the page would, without going through the page.
std::string OAuthProvider::issueCode() {
  std::lock_guard lock(state_->mutex);
  std::string code = state_->next("code-");
  state_->codes[code] = state_->firstSub();
  return code;
}

// Also issues an access token from the new refresh token. It is not returned, but accessTokens()
// lists it and revoking the refresh token drops it.
std::string OAuthProvider::issueRefreshToken() {
  std::lock_guard lock(state_->mutex);
  std::string refresh = state_->next("rt-");
  state_->refreshTokens[refresh] = state_->firstSub();
  state_->newAccessToken(state_->firstSub(), refresh);
  return refresh;
}

void OAuthProvider::issueRefreshToken(const std::string& refreshToken) {
  std::lock_guard lock(state_->mutex);
  // A refresh token chosen by the test; issuing the same string again rebinds it and adds another
  // access token.
  state_->refreshTokens[refreshToken] = state_->firstSub();
  state_->newAccessToken(state_->firstSub(), refreshToken);
}

void OAuthProvider::expireAccessTokens() {
  std::lock_guard lock(state_->mutex);
  // Every access token stops working at userinfo, while refresh tokens still work; accessOrder
  // keeps the expired ones.
  state_->accessTokens.clear();
}

void OAuthProvider::revoke(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  // Revoking a refresh token also drops each access token issued from it; the token itself is then
  // also erased as an access token, so either kind can be passed.
  if (state_->refreshTokens.erase(token) > 0) {
    for (const auto& [access, origin] : state_->accessOrigins) {
      if (origin == token) state_->accessTokens.erase(access);
    }
  }
  state_->accessTokens.erase(token);
}

// std::map::at throws std::out_of_range for any path not routed in the constructor.
Route& OAuthProvider::route(std::string_view path) { return *routes_.at(std::string(path)); }

std::vector<OAuthTokenRequest> OAuthProvider::tokenRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->tokenRequests;
}

std::vector<std::string> OAuthProvider::revokedTokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->revoked;
}

std::vector<std::string> OAuthProvider::accessTokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->accessOrder;
}

bool OAuthProvider::waitForTokenRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // True once at least `count` requests are logged; false when the timeout passes first. token()
  // notifies after each one.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->tokenRequests.size() >= count; });
}

bool OAuthProvider::waitForRevocations(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->revoked.size() >= count; });
}

void OAuthProvider::authorizationPage(ServerRequest& request, ServerResponse& response) {
  auto query =
      platform::parseQuery(request.query(), platform::QueryEncoding::Form).value_or(std::vector<platform::QueryItem>{});
  std::map<std::string, std::string> fields;
  for (auto& item : query) fields[item.name] = item.value.value_or("");
  // Requires the configured client_id and response_type "code"; anything else is a 400 page titled
  // with the error. Indexing absent fields inserts them as "".
  if (fields["client_id"] != options_.clientId || fields["response_type"] != "code") {
    response.setStatus(400);
    response.setBody("<html><head><title>Error invalid_request</title></head></html>", "text/html");
    return;
  }
  const std::string redirect = fields["redirect_uri"];
  std::string pair;
  std::string title;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->pageAnswer == OAuthPageAnswer::Denied) {
      pair = "error=access_denied";
      title = "Denied " + pair;
    } else {
      std::string code = state_->next("code-");
      state_->codes[code] = state_->firstSub();
      pair = "code=" + code;
      title = "Success " + pair;
    }
  }
  // The out-of-band redirect gets a page whose title and body carry the result, e.g. "Success
  // code=code-1", for the program to read instead of a redirect.
  if (redirect == kOAuthOobRedirect) {
    response.setBody("<html><head><title>" + title + "</title></head><body>" + title + "</body></html>",
                     "text/html; charset=utf-8");
    return;
  }
  response.setStatus(302);
  response.setHeader("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + pair);
}

void OAuthProvider::token(ServerRequest& request, ServerResponse& response) {
  // Every request is logged with its fields, headers and final status, rejected ones included.
  OAuthTokenRequest logged;
  logged.fields = providerFormFields(request.body());
  logged.contentType = request.header("Content-Type");
  logged.userAgent = request.header("User-Agent");

  platform::Dictionary reply;
  int status = 200;
  OAuthReplyFormat format;
  {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    format = s.format;
    const std::string grant = logged.field("grant_type");
    std::string sub;
    std::string refresh;
    bool newRefresh = false;
    // Client credentials are checked before the grant, so a bad client is 401 invalid_client
    // whatever the grant.
    if (logged.field("client_id") != options_.clientId || logged.field("client_secret") != options_.clientSecret) {
      status = 401;
      reply.set("error", "invalid_client");
    } else if (grant == "authorization_code") {
      auto it = s.codes.find(logged.field("code"));
      if (it != s.codes.end()) {
        sub = it->second;
        s.codes.erase(it);  // a code is good once
        refresh = s.next("rt-");
        s.refreshTokens[refresh] = sub;
        newRefresh = true;
      }
    } else if (grant == "refresh_token") {
      // The same refresh token is returned again unless rotation is on; with rotation the old one
      // stops working and a new one is returned.
      auto it = s.refreshTokens.find(logged.field("refresh_token"));
      if (it != s.refreshTokens.end()) {
        sub = it->second;
        refresh = it->first;
        if (s.rotateRefreshTokens) {
          s.refreshTokens.erase(it);
          refresh = s.next("rt-");
          s.refreshTokens[refresh] = sub;
        }
        newRefresh = true;
      }
    } else if (grant == kJwtBearerGrant || grant == kJwtBearerGrantOld) {
      // The assertion is taken as a user's sub as it stands, with nothing verified.
      if (s.user(logged.field("assertion"))) sub = logged.field("assertion");
    } else {
      status = 400;
      reply.set("error", "unsupported_grant_type");
    }
    // A grant that found no code, token or user leaves sub empty and becomes 400 invalid_grant.
    if (status == 200 && (sub.empty() || !s.user(sub))) {
      status = 400;
      reply.set("error", "invalid_grant");
    }
    if (status == 200) {
      // Bearer grants have no refresh token, so their access token's origin is "" and no refresh
      // revocation reaches it.
      reply.set("access_token", s.newAccessToken(sub, refresh));
      reply.set("token_type", "Bearer");
      if (newRefresh) reply.set("refresh_token", refresh);
      if (s.expiresInJson) {
        // Brackets let any JSON value decode, e.g. "3600" becomes [3600] and then the number 3600;
        // text that does not parse leaves expires_in out.
        if (auto value = platform::jsonDecode("[" + *s.expiresInJson + "]")) reply.set("expires_in", (*value)[0]);
      }
      if (s.issueIdToken) {
        // The check above has already made sure this user exists.
        const OAuthUser& user = *s.user(sub);
        platform::Value claims = platform::Value::dictionary(
            {{"sub", user.sub}, {"email", user.email}, {"email_verified", user.emailVerified}});
        // An unsigned token: base64url of the header {"alg":"none"}, a dot, base64url of the
        // claims, and an empty signature after the final dot.
        reply.set("id_token", webSafeBase64(R"({"alg":"none"})") + "." +
                                  webSafeBase64(platform::jsonEncode(claims).value_or("{}")) + ".");
      }
    }
    logged.status = status;
    s.tokenRequests.push_back(logged);
    s.changed.notify_all();
  }
  // Errors are always JSON; the form-encoded reply is used only for a success.
  if (format == OAuthReplyFormat::Json || status != 200) {
    answerProviderJson(response, status, platform::Value(reply));
    return;
  }
  std::vector<platform::QueryItem> items;
  for (const auto& [key, value] : reply) {
    // Non-string values such as expires_in are written in their text form.
    items.push_back({key, value.isString() ? value.asString().str() : value.description()});
  }
  response.setStatus(status);
  response.setBody(platform::buildQuery(items, platform::QueryEncoding::Form), "application/x-www-form-urlencoded");
}

void OAuthProvider::revocation(ServerRequest& request, ServerResponse& response) {
  // A request with no token field looks up "", which is never known.
  const auto fields = providerFormFields(request.body());
  auto it = fields.find("token");
  const std::string token = it == fields.end() ? "" : it->second;
  bool known = false;
  {
    std::lock_guard lock(state_->mutex);
    known = state_->refreshTokens.count(token) > 0 || state_->accessTokens.count(token) > 0;
  }
  // Called outside the lock because revoke() takes the mutex itself.
  if (known) revoke(token);
  std::lock_guard lock(state_->mutex);
  // Every token asked about is logged, known or not, and waiters are woken.
  state_->revoked.push_back(token);
  state_->changed.notify_all();
  // A known token gets 200 with no body; an unknown one gets 400 with invalid_token.
  response.setStatus(known ? 200 : 400);
  if (!known) answerProviderJson(response, 400, platform::Value::dictionary({{"error", "invalid_token"}}));
}

void OAuthProvider::userInfo(ServerRequest& request, ServerResponse& response, bool olderForm) {
  std::string token = providerBearerToken(request);
  // Only the v1 path also accepts the token as an access_token query parameter, and only when no
  // bearer header was sent.
  if (token.empty() && olderForm) token = providerFormFields(request.query())["access_token"];
  std::optional<OAuthUser> user;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->accessTokens.find(token);
    if (it != state_->accessTokens.end()) {
      // The user is copied out so the profile is built after the lock is released.
      if (const OAuthUser* found = state_->user(it->second)) user = *found;
    }
  }
  if (!user) {
    response.setHeader("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    answerProviderJson(response, 401, platform::Value::dictionary({{"error", "invalid_token"}}));
    return;
  }
  platform::Dictionary profile;
  // The v1 form names the fields "id" and "verified_email"; v3 uses "sub" and "email_verified".
  profile.set(olderForm ? "id" : "sub", user->sub);
  profile.set("email", user->email);
  profile.set(olderForm ? "verified_email" : "email_verified", user->emailVerified);
  profile.set("name", user->name);
  profile.set("family_name", user->familyName);
  profile.set("given_name", user->givenName);
  profile.set("picture", user->picture);
  profile.set("link", user->link);
  answerProviderJson(response, 200, platform::Value(profile));
}

}  // namespace fvtest
