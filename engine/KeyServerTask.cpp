/*
 * Gets a task logged in to the key server before it sends its own request, then hands over to
 * updateServer. The login is a process-wide token and last user id behind one mutex: a task copies
 * the token in setOptionValues and writes its own back at the end of action. Without a token,
 * action joins a shared sign-in keyed by server and device; a task told to wait returns and
 * resumes in signInEnded, while the one that goes ahead registers a device or logs it in. A user
 * login or a logout runs when the options' login id differs from the last user id. Replies to
 * login steps re-enter action through didReceivedResponse, other steps go to didReceivedData, and
 * a 401 makes the task forget what the refused step used.
 */
#include "engine/KeyServerTask.h"

#include "engine/KeyServerWire.h"


#include "engine/DeviceInfo.h"
#include "engine/TaskState.h"
#include "platform/core/Error.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/runtime/Weak.h"
#include "platform/security/Encoding.h"

namespace fv {

using platform::Value;

namespace {

constexpr const char* kCreateDevice = "device/create";
constexpr const char* kLoginDevice = "auth/device";
constexpr const char* kLogout = "auth/logout";
// Followed by the provider name to form a user login path such as auth/lumo.
constexpr const char* kAuthPrefix = "auth/";

// One per process, built on first use by processLogin; every read and write of either field goes
// through its mutex.
struct ProcessLogin {
  platform::Mutex mutex;
  OptionalText token GUARDED_BY(mutex);
  OptionalText lastUserId GUARDED_BY(mutex);
};

ProcessLogin& processLogin() {
  static ProcessLogin login;
  return login;
}

// 127.0.0.0/8, ::1 and localhost: traffic that never leaves the machine.
bool isLoopbackHost(std::string_view host) {
  if (platform::equalsIgnoringCase(host, "localhost") || host == "::1") return true;
  const auto parts = platform::split(host, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const auto& part : parts) {
    auto n = platform::parseInt64(part);
    if (!n || *n < 0 || *n > 255) return false;
  }
  return true;
}

// https, or a host that never leaves the machine.
bool isPrivateTransport(const platform::Url& url) {
  return platform::equalsIgnoringCase(url.scheme(), "https") || isLoopbackHost(url.host());
}

}  // namespace

void KeyServerTask::setAuthToken(OptionalText token) {
  platform::MutexLock lock(processLogin().mutex);
  processLogin().token = std::move(token);
}

OptionalText KeyServerTask::getAuthToken() {
  platform::MutexLock lock(processLogin().mutex);
  return processLogin().token;
}

void KeyServerTask::setLastUserId(OptionalText userId) {
  platform::MutexLock lock(processLogin().mutex);
  processLogin().lastUserId = std::move(userId);
}

OptionalText KeyServerTask::getLastUserId() {
  platform::MutexLock lock(processLogin().mutex);
  return processLogin().lastUserId;
}

bool KeyServerTask::canLogInAt(const platform::Url& apiBase) { return isPrivateTransport(apiBase); }

std::string KeyServerTask::base64String(std::string_view text) {
  return platform::base64Encode(platform::byteView(text));
}

// Null options leave the task unchanged. The token is read once here, so a token another task
// stores later is not seen until signInEnded or this task's own login sets authToken_.
void KeyServerTask::setOptionValues(std::shared_ptr<DefaultValue> options) {
  if (!options) return;
  BaseTask::setOptionValues(options);
  deviceId_ = optionValues()->getDeviceId();
  devicePassword_ = optionValues()->getDevicePassword();
  authToken_ = getAuthToken();
}

void KeyServerTask::action() {
  if (!authToken_) {
    // Without https the password cannot go out (nor come back from a
    // registration): no login can work, and registering again and again
    // would only replace the device's credentials.
    const platform::Url& loginUrl = requestBaseUrl(RequestStep::LoginDevice);
    if (!isPrivateTransport(loginUrl)) {
      platform::logf("Login refused: the key server must use https: %@", loginUrl.absoluteString());
      exitWithError(DetailedState::ErrorServerAuthentication);
      return;
    }
    // A task told to wait returns here and continues in signInEnded when the shared sign-in ends.
    if (!joinSignIn()) return;
    if (deviceId_ && devicePassword_)
      loginDevice();
    else
      createDevice();
    return;
  }
  const OptionalText loginId = optionValues()->getLoginId();
  const OptionalText lastUserId = getLastUserId();
  // A token but no recorded user, while the options name one, means this device is logged in but
  // the user is not.
  if (!lastUserId && loginId) {
    loginUser();
    return;
  }
  // Any other mismatch, such as a different login id or none now, logs out first. A trace: Logout
  // clears the token and reruns action, which logs the device in (last user id becomes empty),
  // then logs the user in (last user id becomes the login id), and the ids finally match.
  if (lastUserId != loginId) {
    logout();
    return;
  }
  updateServer();
  // Credentials and token are written back only if the options still name the server this task
  // used.
  if (!optionsNameTheTasksKeyServer()) return;
  if (deviceId_ != optionValues()->getDeviceId() || devicePassword_ != optionValues()->getDevicePassword())
    optionValues()->setDeviceAuth(deviceId_, devicePassword_);
  if (authToken_ != getAuthToken()) setAuthToken(authToken_);
}

// True when either URL is unknown; otherwise the option URL must have parsed and match the task's
// base in absolute form.
bool KeyServerTask::optionsNameTheTasksKeyServer() const {
  const auto current = optionValues()->getApiServerUrl();
  if (!current || !apiBaseUrl()) return true;
  return current->ok() && current->value().absoluteString() == apiBaseUrl()->absoluteString();
}

bool KeyServerTask::joinSignIn() {
  const std::string server = requestBaseUrl(RequestStep::LoginDevice).absoluteString();
  // The device is named only when both credentials exist, so registrations share a sign-in under
  // no device.
  const OptionalText device = deviceId_ && devicePassword_ ? deviceId_ : std::nullopt;
  // Each join gets a new count; signInEnded ignores endings carrying an older one, and willFinish
  // bumps it too.
  const std::uint64_t wait = ++signInWait_;
  auto self = std::static_pointer_cast<KeyServerTask>(shared_from_this());
  const auto role = signIn_.join(server, device, platform::RunLoop::current(),
                                 platform::bindWeak(self, [wait](KeyServerTask& task, const SharedSignIn::Ending& ending) {
                                   task.signInEnded(wait, ending);
                                 }));
  return role != SharedSignIn::Role::Wait;
}

void KeyServerTask::signInEnded(std::uint64_t wait, const SharedSignIn::Ending& ending) {
  if (wait != signInWait_ || isFinished()) return;
  // SignedIn and Abandoned both rerun action: after SignedIn it holds a token and goes on, after
  // Abandoned it may join again.
  switch (ending.kind) {
    case SharedSignIn::Ending::Kind::SignedIn:
      deviceId_ = ending.deviceId;
      devicePassword_ = ending.password;
      authToken_ = ending.token;
      return action();
    case SharedSignIn::Ending::Kind::Failed:
      // A 401 drops whatever the refused step used before the task fails as that request did.
      if (ending.request.status == 401) forgetRefused(ending.request.step);
      return failAsRequestDid(ending.request, ending.failure);
    case SharedSignIn::Ending::Kind::Abandoned:
      return action();
  }
}

void KeyServerTask::requestFailed(DetailedState failure) {
  // Only a failed login step ends the shared sign-in, passing its request and failure to the
  // waiting tasks.
  if (!isLoginStep(step())) return;
  SharedSignIn::Ending ending;
  ending.kind = SharedSignIn::Ending::Kind::Failed;
  ending.request = latestRequest();
  ending.failure = failure;
  signIn_.end(ending);
}

void KeyServerTask::willFinish(DetailedState outcome) {
  // Bumped before leaving, so an ending that arrives during or after leave is dropped.
  ++signInWait_;
  signIn_.leave();
  BaseTask::willFinish(outcome);
}

// action calls this once the login matches; as written here it raises an unrecognized-selector
// error.
void KeyServerTask::updateServer() { platform::raiseUnrecognizedSelector("KeyServerTask", "updateServer"); }

void KeyServerTask::createDevice() {
  // profile_name is always sent, as an empty string when unset; the other members only when set.
  platform::Dictionary body{{"profile_name", optionValues()->getProfileName().value_or("")}};
  if (auto pushId = optionValues()->getPushId()) body.set("push_id", *pushId);
  if (auto invitation = optionValues()->getInvitation()) body.set("invitation", *invitation);
  if (auto publicKey = optionValues()->getDevicePublicKey()) body.set("public_key", *publicKey);
  getServerJsonData(RequestStep::CreateDevice, kCreateDevice, body, {DeviceInfo::getInstance()});
}

void KeyServerTask::loginDevice() { getServerData(RequestStep::LoginDevice, kLoginDevice, std::nullopt); }

void KeyServerTask::loginUser() {
  // Cleared first, so if this login fails the next action sees no user and tries the user login
  // again.
  setLastUserId(std::nullopt);
  const char* provider = "microblog";
  // Type 1 and type 2 pick their own providers; any other value keeps microblog.
  switch (optionValues()->getLoginType()) {
    case 1: provider = "lumo"; break;
    case 2: provider = "plaza"; break;
  }
  platform::Dictionary body;
  if (auto userId = optionValues()->getLoginId()) body.set("user_id", *userId);
  if (auto userToken = optionValues()->getLoginToken()) body.set("user_token", *userToken);
  getServerJsonData(RequestStep::LoginUser, std::string(kAuthPrefix) + provider, body);
}

void KeyServerTask::logout() {
  platform::logf("Logout: %@", authToken_ ? std::optional(platform::redact(*authToken_)) : std::nullopt);
  getServerData(RequestStep::Logout, kLogout, std::nullopt);
}

void KeyServerTask::setRequestHeader(platform::UrlRequest& request) {
  if (authToken_)
    setBearerAuthHeader(request);
  else
    setBasicAuthHeader(request);
}

void KeyServerTask::setBasicAuthHeader(platform::UrlRequest& request) {
  // Without both credentials, or over plain http to a remote host, the request goes out with no
  // Authorization header.
  if (!deviceId_ || !devicePassword_) return;
  // The password is only base64-wrapped: it must not cross a network in the
  // clear.
  if (!isPrivateTransport(request.url())) return;
  request.setHeader("Authorization", "Basic " + base64String(*deviceId_ + ":" + *devicePassword_));
}

void KeyServerTask::setBearerAuthHeader(platform::UrlRequest& request) {
  if (authToken_) request.setHeader("Authorization", "Bearer " + *authToken_);
}

bool KeyServerTask::isLoginStep(RequestStep step) {
  switch (step) {
    case RequestStep::CreateDevice:
    case RequestStep::LoginDevice:
    case RequestStep::LoginUser:
    case RequestStep::Logout: return true;
    default: return false;
  }
}

const platform::Url& KeyServerTask::requestBaseUrl(RequestStep step) const {
  // Login steps use the task's own API base when it has one; other steps fall back to BaseTask's
  // choice.
  if (apiBaseUrl() && isLoginStep(step)) return *apiBaseUrl();
  return BaseTask::requestBaseUrl(step);
}

void KeyServerTask::didReceivedResponse(const Value& jsonData) {
  switch (step()) {
    case RequestStep::CreateDevice:
      deviceId_ = textMember(jsonData, "device_id");
      devicePassword_ = textMember(jsonData, "password");
      // A reply lacking either member is retried, or the task fails with ErrorServerNetwork.
      if (!deviceId_ || !devicePassword_) return retryLoginOrFail();
      signIn_.registered(deviceId_);
      return action();
    case RequestStep::Logout:
      authToken_.reset();
      return action();
    case RequestStep::LoginDevice:
    case RequestStep::LoginUser:
      authToken_ = textMember(jsonData, "access_token");
      if (!authToken_) return retryLoginOrFail();
      // A device login leaves no user recorded; a user login records the options' login id for
      // action to compare.
      setLastUserId(step() == RequestStep::LoginDevice ? std::nullopt : optionValues()->getLoginId());
      // Only a device login ends the shared sign-in, handing the waiting tasks its credentials and
      // token.
      if (step() == RequestStep::LoginDevice) {
        SharedSignIn::Ending ending;
        ending.kind = SharedSignIn::Ending::Kind::SignedIn;
        ending.deviceId = deviceId_;
        ending.password = devicePassword_;
        ending.token = authToken_;
        signIn_.end(ending);
      }
      return action();
    default:
      return didReceivedData(jsonData);
  }
}

void KeyServerTask::retryLoginOrFail() { retryOrExit(DetailedState::ErrorServerNetwork); }

void KeyServerTask::forgetRefused(RequestStep step) {
  // A refused device login drops the credentials, so the next action registers a new device; a
  // refused ordinary request drops the token, so the next action logs in again; other login steps
  // forget nothing.
  if (step == RequestStep::LoginDevice) {
    deviceId_.reset();
    devicePassword_.reset();
  } else if (!isLoginStep(step)) {
    authToken_.reset();
  }
}

void KeyServerTask::didFinishLoading(platform::UrlConnection& connection) {
  // The refused credential is forgotten before BaseTask handles the response.
  if (responseCode() == 401) forgetRefused(step());
  BaseTask::didFinishLoading(connection);
}

}  // namespace fv
