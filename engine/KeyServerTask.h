#pragma once
// KeyServerTask is the base of every task that talks to the key server. Its
// action() is the login step, run afresh by run() and by every retry: it
// registers the device the first time ("device/create"), logs the device in
// for a bearer token ("auth/device"), logs a user in or out when the options
// ask, and only when all that is settled sends the subclass's own request
// (updateServer()). Login replies are consumed here; every other HTTP 200
// reply goes to the subclass's didReceivedData().
//
// The bearer token and the last logged-in user are process-wide: the first
// task that logs in serves all later ones. Tasks that need a token at the
// same time share one sign-in (SharedSignIn): the first registers and logs
// in, the others wait for it and go on with its device and token, or, when
// it fails, each spends an attempt as if the failed request were its own. New device credentials reach the
// options object (setDeviceAuth) once the own request has gone out, and
// with them the token, but only while the options still name the key
// server the task logged in to: a task that outlived a change of server
// must not leave the former server's login in place of the new one's.
//
// Login requests always go to the options' API base, whatever base URL a
// subclass has moved on to, and Basic credentials are sent only over https
// or to a loopback host: a task that must log in to a key server reached
// otherwise fails at once with (Error, ErrorServerAuthentication), sending
// nothing and keeping the stored credentials.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/BaseTask.h"
#include "engine/SharedSignIn.h"

namespace fv {

class KeyServerTask : public BaseTask {
 public:
  explicit KeyServerTask(ConstructionKey key) : BaseTask(key) {}

  // The process-wide bearer token and last logged-in user.
  static void setAuthToken(OptionalText token);
  static OptionalText getAuthToken();
  static void setLastUserId(OptionalText userId);
  static OptionalText getLastUserId();

  // Standard Base64, padded, no line breaks, of the text's bytes.
  static std::string base64String(std::string_view text);

  // Whether a device can log in to a key server at `apiBase`: the password
  // goes out only over https, or to a host that never leaves the machine.
  static bool canLogInAt(const platform::Url& apiBase);

  // The base's, then copies the device credentials of the options and the
  // process-wide token.
  void setOptionValues(std::shared_ptr<DefaultValue> options) override;

 protected:
  // The login step.
  void action() override;
  // The subclass's own request. Abstract here.
  virtual void updateServer();

  void createDevice();
  void loginDevice();
  void loginUser();
  void logout();

  // Bearer when the task has a token, otherwise Basic.
  void setRequestHeader(platform::UrlRequest& request) override;
  // "Basic " and base64String("id:password"), when both are known and the
  // request goes over https or to a loopback host.
  void setBasicAuthHeader(platform::UrlRequest& request);
  // "Bearer <token>" when the task has a token.
  void setBearerAuthHeader(platform::UrlRequest& request);

  // Login steps resolve against the key server's API base.
  const platform::Url& requestBaseUrl(RequestStep step) const override;

  // Login replies here; others to didReceivedData().
  void didReceivedResponse(const platform::Value& jsonData) override;
  // A 401 forgets what the next attempt must renew, then the base's handling.
  void didFinishLoading(platform::UrlConnection& connection) override;
  // A failed registration or device login ends the shared sign-in the task
  // leads, for its waiters too.
  void requestFailed(DetailedState failure) override;
  // Leaves the shared sign-in (a lead given up lets a waiter try). A
  // subclass that overrides it calls it.
  void willFinish(DetailedState outcome) override;

  // Registration and the logins (device, user, logout).
  static bool isLoginStep(RequestStep step);
  // Whether the reply that just ended says the key of a key lookup or
  // deletion does not exist: a 404 to the own request. Such a reply ends the
  // task at once, without a retry.
  bool isKeyNotFoundReply() const { return responseCode() == 404 && step() == RequestStep::OwnRequest; }

  // The key server's API base from the options; none when they name none.
  const std::optional<platform::Url>& apiBaseUrl() const { return apiServerUrl(); }

 private:
  // A login reply that lacks what it should carry spends an attempt.
  void retryLoginOrFail();
  // Whether the options name the key server this task logs in to now (or
  // name none): otherwise its login is not stored.
  bool optionsNameTheTasksKeyServer() const;
  // Leads or joins the sign-in at the task's key server: true when the task
  // sends the login requests itself, false while it waits.
  bool joinSignIn();
  // The ending of the sign-in the task waited on (wait number `wait`).
  void signInEnded(std::uint64_t wait, const SharedSignIn::Ending& ending);
  // What a 401 to a request of `step` makes the task forget.
  void forgetRefused(RequestStep step);

  OptionalText deviceId_;
  OptionalText devicePassword_;
  OptionalText authToken_;
  // The task's part in the process's sign-ins, and the number of its latest
  // wait (an ending for an earlier one is dropped).
  SharedSignIn::Place signIn_;
  std::uint64_t signInWait_ = 0;
};

}  // namespace fv
