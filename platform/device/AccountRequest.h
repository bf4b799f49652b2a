#pragma once
// AccountRequest is one request to an outside service's web API made on
// behalf of a system account (AccountStore.h): method, URL, parameters and
// the account whose credential token goes along as a bearer "Authorization"
// field. Parameters are percent-encoded, every reserved character included,
// into the query of a GET or DELETE and into the form body of a POST. The
// request goes over https only, with certificates verified, an explicit
// timeout (kDefaultTimeout unless set), and a reply of at most
// kMaxResponseBytes; a redirect that would leave https is not followed.
//
// performRequestWithHandler() sends it; the handler runs once on the main
// loop with the reply's body and head, or with the error (a request that
// cannot be prepared, for want of an account, of access or of https, is never
// sent and its error comes the same way). The request keeps itself alive
// until then. cancel() stops it for good: the handler is not called.
//
// Easy to get wrong: the token is read from the current sandbox's store at
// the moment of sending, and only while access to the account's type is
// granted. It never appears in description() nor in a log line.
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/core/Url.h"
#include "platform/device/AccountStore.h"
#include "platform/net/UrlRequest.h"

namespace platform {

class UrlConnection;

// The platform's numbers.
enum class AccountRequestMethod { Get = 0, Post = 1, Delete = 2 };

class AccountRequest : public std::enable_shared_from_this<AccountRequest> {
 public:
  using Handler = std::function<void(const Bytes& responseData, const std::optional<HttpResponse>& urlResponse,
                                     const std::optional<Error>& error)>;

  static constexpr Duration kDefaultTimeout{30.0};
  static constexpr std::size_t kMaxResponseBytes = std::size_t{4} << 20;

  static std::shared_ptr<AccountRequest> create(AccountRequestMethod method, Url url,
                                                std::vector<QueryItem> parameters);
  ~AccountRequest();
  AccountRequest(const AccountRequest&) = delete;
  AccountRequest& operator=(const AccountRequest&) = delete;

  AccountRequestMethod requestMethod() const { return method_; }
  const Url& url() const { return url_; }
  const std::vector<QueryItem>& parameters() const { return parameters_; }
  const std::optional<Account>& account() const { return account_; }
  void setAccount(std::optional<Account> account) { account_ = std::move(account); }
  Duration timeout() const { return timeout_; }
  void setTimeout(Duration timeout) { timeout_ = timeout; }

  // The request as it would go out now, token included.
  Result<UrlRequest> preparedUrlRequest() const;
  // Sends the request (once; later calls are ignored).
  void performRequestWithHandler(Handler handler);
  void cancel();

  // "AccountRequest(GET <url>, account: <user>, Authorization: Bearer ********)".
  std::string description() const;

 private:
  class Loader;
  AccountRequest(AccountRequestMethod method, Url url, std::vector<QueryItem> parameters);
  void deliver(const Bytes& data, const std::optional<HttpResponse>& response, const std::optional<Error>& error);

  const AccountRequestMethod method_;
  const Url url_;
  const std::vector<QueryItem> parameters_;
  std::optional<Account> account_;
  Duration timeout_ = kDefaultTimeout;

  // Main thread only.
  bool performed_ = false;
  bool done_ = false;
  Handler handler_;
  std::shared_ptr<AccountRequest> keepAlive_;  // set while the request is under way
  std::shared_ptr<Loader> loader_;
  std::shared_ptr<UrlConnection> connection_;
};

}  // namespace platform
