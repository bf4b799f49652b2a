#pragma once
// The microblogging service's REST API, on behalf of a system account of the
// device (platform/device/AccountStore.h): MicroblogBase sends one request
// and hands its reply (body, HTTP head, error) to its delegate;
// GetFollowersList, GetFriendsList and PostDirectMessagesNew are the three
// requests, each with the account's user name as "screen_name".
//
// The service's host is configuration: the information dictionary's
// kApiHostInfoKey ("api.example.com", a port may follow). Requests go over
// https with the account's token as a bearer field, parameters
// percent-encoded, a timeout and a bounded reply (AccountRequest).
//
// Easy to get wrong: the delegate is held weakly and cancel() forgets it
// (and stops the request), so an answer for a delegate that went away is
// dropped. A request keeps itself alive until it is answered or cancelled,
// so a caller need not keep it. Every answer, errors included, comes on the
// main loop after start() has returned. Main thread only; make the requests
// with std::make_shared.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/core/Url.h"
#include "platform/device/AccountRequest.h"
#include "platform/device/AccountStore.h"
#include "platform/net/UrlRequest.h"

namespace fv {

class MicroblogBaseDelegate {
 public:
  virtual ~MicroblogBaseDelegate() = default;
  // The reply's body and head, or the error (then without either).
  virtual void microblogOnNotify(const platform::Bytes& /*data*/, const std::optional<platform::HttpResponse>& /*response*/,
                                 const std::optional<platform::Error>& /*error*/) {}
};

class MicroblogBase : public std::enable_shared_from_this<MicroblogBase> {
 public:
  static constexpr const char* kApiHostInfoKey = "FVMicroblogAPIHost";
  // Nesting a reply may have before it is refused.
  static constexpr std::size_t kMaxReplyDepth = 64;

  MicroblogBase() = default;
  virtual ~MicroblogBase();
  MicroblogBase(const MicroblogBase&) = delete;
  MicroblogBase& operator=(const MicroblogBase&) = delete;

  // Hands the answer to the delegate, when it is still there.
  void onNotify(const platform::Bytes& data, const std::optional<platform::HttpResponse>& response,
                const std::optional<platform::Error>& error);
  // Forgets the delegate and stops the request.
  void cancel();
  std::shared_ptr<MicroblogBaseDelegate> delegate() const { return delegate_.lock(); }

  // The body as text.
  static std::string resaponseDataString(const platform::Bytes& data);
  // "Microblog(HTTP) response: <status>" (0 without a response).
  static std::string urlResponseString(const std::optional<platform::HttpResponse>& response);
  // The error's description, or "success".
  static std::string errorString(const std::optional<platform::Error>& error);
  // "https://<configured host><path>"; an error when the host is not set
  // or is not a host.
  static platform::Result<platform::Url> serviceUrl(std::string_view path);

 protected:
  // Sends one request for `account` (once per object; later calls are
  // ignored).
  void send(platform::AccountRequestMethod method, std::string_view path, std::vector<platform::QueryItem> parameters,
            const platform::Account& account, std::weak_ptr<MicroblogBaseDelegate> delegate);
  // One "<id> <name> <profile_image_url>" line per user object of the
  // reply's "users" array; none when there is no such user.
  static std::optional<std::string> usersString(const platform::Bytes& data);

 private:
  std::weak_ptr<MicroblogBaseDelegate> delegate_;
  std::shared_ptr<platform::AccountRequest> request_;
  bool started_ = false;
  bool cancelled_ = false;
};

class GetFollowersList : public MicroblogBase {
 public:
  static constexpr const char* kPath = "/1.1/followers/list.json";
  void start(const platform::Account& account, std::weak_ptr<MicroblogBaseDelegate> delegate);
  // The followers, one line each; none when the reply lists none.
  static std::optional<std::string> resaponseDataString(const platform::Bytes& data) { return usersString(data); }
};

class GetFriendsList : public MicroblogBase {
 public:
  static constexpr const char* kPath = "/1.1/friends/list.json";
  void start(const platform::Account& account, std::weak_ptr<MicroblogBaseDelegate> delegate);
  static std::optional<std::string> resaponseDataString(const platform::Bytes& data) { return usersString(data); }
};

class PostDirectMessagesNew : public MicroblogBase {
 public:
  static constexpr const char* kPath = "/1.1/direct_messages/new.json";
  // Sent as a POST.
  void start(const platform::Account& account, const std::string& text, std::weak_ptr<MicroblogBaseDelegate> delegate);
};

}  // namespace fv
