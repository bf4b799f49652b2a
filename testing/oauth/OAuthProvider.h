#pragma once
// OAuthProvider stands in for the sign-in provider's OAuth 2.0 service: one
// loopback TLS server (certificate from a test CA made for it) that answers
// under the provider's accounts host and API host names. While it lives,
// loads of "https://<accounts host>/..." and "https://<api host>/..." reach
// it through connect-to overrides, and its CA is trusted.
//
// Routes:
//   GET  /o/oauth2/auth       the authorization page. With the redirect URI
//                             "urn:ietf:wg:oauth:2.0:oob" a page whose title
//                             ends "Success code=<code>" (or "Denied
//                             error=access_denied"); with any other redirect
//                             URI a 302 to it carrying "code" (or "error").
//   POST /o/oauth2/token      checks client id and secret (401
//                             "invalid_client"), then one of three grants:
//                             authorization_code (a code is good once),
//                             refresh_token, and the JWT-bearer assertion
//                             (the assertion names a user's "sub"). Answers
//                             access token, "expires_in", "token_type",
//                             refresh token and an unsigned "id_token", as
//                             JSON or as a form; 400 {"error":
//                             "invalid_grant"} for a code or token it does
//                             not know or has revoked.
//   POST /o/oauth2/revoke     "token=<refresh or access token>": revokes it
//                             (with the access tokens of a refresh token)
//                             and records it.
//   GET  /oauth2/v3/userinfo  bearer token: the user's profile as JSON; 401
//                             for a missing, unknown or revoked token.
//   GET  /oauth2/v1/userinfo  the older form: the token in the query as
//                             "access_token" (or as a bearer token), the
//                             profile with "id" and "verified_email".
//
// Users, token lifetimes, the reply format and failures are scripted; every
// request is in requests(), and the token requests decoded in
// tokenRequests().
//
// Easy to get wrong: the trust and the overrides are process-wide settings.
// Only one provider (or other host stand-in) may live at a time, and it
// clears every connect-to override and the trusted CA when it goes.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/LoopbackServer.h"
#include "testing/TestCertificates.h"

namespace fvtest {

// The host names the product's provider constants use.
inline constexpr const char* kOAuthAccountsHost = "accounts.lumo.example";
inline constexpr const char* kOAuthApiHost = "api.lumo.example";
inline constexpr const char* kOAuthOobRedirect = "urn:ietf:wg:oauth:2.0:oob";

struct OAuthUser {
  std::string sub;
  std::string email;
  bool emailVerified = true;
  std::string name;
  std::string familyName;
  std::string givenName;
  std::string picture;
  std::string link;
};

struct OAuthProviderOptions {
  std::string accountsHost = kOAuthAccountsHost;
  std::string apiHost = kOAuthApiHost;
  std::string clientId = "test-client.apps.lumo.example";
  std::string clientSecret = "test-client-secret";
};

// How the token endpoint writes its replies.
enum class OAuthReplyFormat { Json, Form };
// What the authorization page answers.
enum class OAuthPageAnswer { Code, Denied };

// One request to the token endpoint, its form decoded.
struct OAuthTokenRequest {
  std::map<std::string, std::string> fields;
  std::string contentType;
  std::string userAgent;
  int status = 0;
  std::string field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? "" : it->second;
  }
};

class OAuthProvider {
 public:
  explicit OAuthProvider(OAuthProviderOptions options = {});
  ~OAuthProvider();
  OAuthProvider(const OAuthProvider&) = delete;
  OAuthProvider& operator=(const OAuthProvider&) = delete;

  const OAuthProviderOptions& options() const { return options_; }
  // "https://<accounts host>/o/oauth2/auth" and the others.
  std::string authorizationUrl() const;
  std::string tokenUrl() const;
  std::string revocationUrl() const;
  std::string userInfoUrl() const;
  std::string userInfoV1Url() const;

  // --- Script.

  // Adds (or replaces, by "sub") a user; the first one added is the one
  // who signs in on the authorization page.
  void addUser(OAuthUser user);
  void setPageAnswer(OAuthPageAnswer answer);
  // The "expires_in" member as raw JSON text ("3600", "-1", "\"abc\""),
  // or none to leave it out. "3600" unless set.
  void setExpiresInJson(std::optional<std::string> json);
  void setReplyFormat(OAuthReplyFormat format);
  // A refresh answers a new refresh token instead of repeating the old one.
  void setRotateRefreshTokens(bool rotate);
  // Replies carry an "id_token" (they do unless set).
  void setIssueIdToken(bool issue);

  // A code for the first user, as the page would hand it out.
  std::string issueCode();
  // A grant made without the page: a refresh token (and its access token)
  // for the first user.
  std::string issueRefreshToken();
  // The same grant under a refresh token of the caller's choosing (one
  // holding "+", "/" or "=" shows how a client escapes it).
  void issueRefreshToken(const std::string& refreshToken);
  // Makes every access token issued so far unknown, as expiry would.
  void expireAccessTokens();
  void revoke(const std::string& token);

  // --- What happened.

  LoopbackServer& server() { return *server_; }
  Route& route(std::string_view path);
  std::vector<OAuthTokenRequest> tokenRequests() const;
  std::vector<std::string> revokedTokens() const;
  // Access tokens issued so far, oldest first.
  std::vector<std::string> accessTokens() const;
  // True once `count` token requests were answered; false after `timeout`.
  bool waitForTokenRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  bool waitForRevocations(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::string url(const std::string& host, std::string_view path) const;
  void authorizationPage(ServerRequest& request, ServerResponse& response);
  void token(ServerRequest& request, ServerResponse& response);
  void revocation(ServerRequest& request, ServerResponse& response);
  void userInfo(ServerRequest& request, ServerResponse& response, bool olderForm);

  const OAuthProviderOptions options_;
  TestCertificateAuthority authority_;
  std::unique_ptr<LoopbackServer> server_;
  std::map<std::string, Route*, std::less<>> routes_;
  std::shared_ptr<State> state_;
};

}  // namespace fvtest
