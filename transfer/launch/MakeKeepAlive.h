#pragma once
// MakeKeepAlive refreshes the signed-in account at launch, without the user
// doing anything: for a social-network account it opens the basic-information
// session (PZSessionManager) and reads the user; for an OAuth 2.0 provider
// account it trades the stored refresh token for a new access token, then
// reads the profile with it. What arrives overwrites the stored account
// (PrefUserInfo); nothing is ever shown to the user.
//
// start() returns before any request is answered; each object keeps itself
// alive until its last request has ended, so the caller may drop it at once.
// A grant that fails, or answers no access token, ends the refresh: no
// profile request goes out and the account stays as it was. Only a 200
// profile reply holding "id" and "email" is written.
//
// The provider's endpoints and the client registration are configuration
// (main-bundle keys below, the sign-in's client id and secret); both requests
// go over verified https only, with a 10 s time-out, and no token or secret
// reaches a log line. Main thread only.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "data/prefs/PrefUserInfo.h"
#include "platform/core/Data.h"
#include "platform/core/OptionalText.h"
#include "platform/core/Url.h"
#include "platform/net/UrlConnection.h"

namespace fv {

class PZSession;

// Main-bundle keys that override the provider's endpoints (https URLs).
inline constexpr const char* kMakeKeepAliveTokenURLInfoKey = "FVOAuth2TokenURL";
inline constexpr const char* kMakeKeepAliveUserInfoURLInfoKey = "FVOAuth2UserInfoURL";

class MakeKeepAlive : public platform::UrlConnectionDelegate, public std::enable_shared_from_this<MakeKeepAlive> {
 public:
  // Largest reply either request keeps; a longer one fails the request.
  static constexpr std::size_t kMaxReplyBytes = 256 * 1024;
  static constexpr double kRequestTimeoutSeconds = 10.0;

  static std::shared_ptr<MakeKeepAlive> create();
  // A new object, started; the caller need not keep it.
  static std::shared_ptr<MakeKeepAlive> start();

  MakeKeepAlive(const MakeKeepAlive&) = delete;
  MakeKeepAlive& operator=(const MakeKeepAlive&) = delete;

  // Reads the signed-in account and refreshes it by its login type; nothing
  // without a signed-in account or for another type.
  void startRefresh();
  // Social network: the basic-information session made active, opened if it
  // is not, then the user read once it is open.
  void plazaGetUserInfo();
  // OAuth 2.0 provider: the refresh-token grant; on success the profile
  // request follows by itself.
  void gooleAuth20RefreshAccessToken();
  // The profile request with the new access token as a bearer token.
  void gooleAuth20GetUserInfo();

  // The stored fields of a social-network account: from its graph user (a
  // plain dictionary) and the session's access token; no refresh token and
  // no picture address (its picture is fetched by user id).
  static PrefUserInfo::Fields plazaAccountFields(const platform::Value& user, platform::OptionalText accessToken);

  // The provider's endpoints in force: the bundle's setting or the default.
  // None when the setting is not an https URL.
  static std::optional<platform::Url> tokenURL();
  static std::optional<platform::Url> userInfoURL();

  const platform::OptionalText& gauth20NewAccessToken() const { return gauth20NewAccessToken_; }
  void setGauth20NewAccessToken(platform::OptionalText token) { gauth20NewAccessToken_ = std::move(token); }
  const platform::Bytes& gauth20ResponseData() const { return gauth20ResponseData_; }
  void setGauth20ResponseData(platform::Bytes data) { gauth20ResponseData_ = std::move(data); }
  // True from a request's start until its end.
  bool isRunning() const { return static_cast<bool>(keepAlive_); }

  // --- The connection's callbacks (the delegate of both requests).
  void didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) override;
  void didReceiveData(platform::UrlConnection& connection, platform::ByteView data) override;
  void didFinishLoading(platform::UrlConnection& connection) override;
  void didFail(platform::UrlConnection& connection, const platform::Error& error) override;

 private:
  enum class Step { Idle, Grant, UserInfo };

  MakeKeepAlive() = default;
  void send(Step step, platform::UrlRequest request);
  void finishGrant();
  void finishUserInfo();
  void end();
  void requestPlazaUser(const std::shared_ptr<PZSession>& session);

  platform::OptionalText gauth20NewAccessToken_;
  platform::Bytes gauth20ResponseData_;
  // The refresh token the grant used, written back unchanged.
  platform::OptionalText refreshToken_;
  Step step_ = Step::Idle;
  int status_ = 0;
  bool overflowed_ = false;
  bool plazaUserRequested_ = false;
  std::shared_ptr<platform::UrlConnection> connection_;
  // Held while a request runs: the object outlives its caller's reference.
  std::shared_ptr<MakeKeepAlive> keepAlive_;
};

}  // namespace fv
