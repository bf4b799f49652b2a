#include "engine/BaseTask.h"

#include <algorithm>
#include <cassert>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/Weak.h"
#include "platform/security/Random.h"

namespace fv {

using platform::Value;

namespace {

// How long a key-server or file-list request waits with no byte coming. A
// crowded server answers in tens of seconds, and a registration or a key
// whose answer came too late cannot be asked for again (the server may have
// made it): a short wait turns a slow server into a failed transfer.
constexpr platform::Duration kRequestTimeout{60.0};
// The most of a busy server's Retry-After that is waited, and the random
// part of a second added to it.
constexpr double kLongestRetryAfter = 30.0;
constexpr double kBusyJitter = 1.0;
constexpr double kWaitSlice = 1.0;

// At most `limit` bytes of `text`, cut before a UTF-8 sequence, with a note
// of how much there was.
std::string cutForLog(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const std::size_t total = text.size();
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + platform::format("... (%u bytes)", total);
}

// Whether a POST to `path` (relative to the key server's API base or the
// file server) may be sent again after a failure that leaves open whether
// the server acted on it; engine/README.md has the table and the reasons.
// A path not listed is one the server may act on twice.
Repeat repeatOfPost(std::string_view path) {
  static constexpr std::string_view kActsOnceEach[] = {"device/create", "key/create", "key/push/"};
  // A path ending in '/' names a keyed endpoint (or a family of them).
  static constexpr std::string_view kHarmless[] = {
      "auth/",
      "key/update/",
      "key/search/",
      "key/device/",
      "key/delete/",
      "key/slot/",
      "device/update",
      "device/nearby/publish",
      "device/nearby/close",
      "device/nearby/search",
      "friend/search",
      "files/exchange",
      "send",  // the file-list messages
      "recv",
  };
  for (std::string_view once : kActsOnceEach)
    if (path.starts_with(once)) return Repeat::OnlyIfNotApplied;
  for (std::string_view harmless : kHarmless) {
    const bool keyed = harmless.ends_with('/');
    if (keyed ? path.starts_with(harmless) : path == harmless) return Repeat::Harmless;
  }
  return Repeat::OnlyIfNotApplied;
}

// What the log calls a request not sent again.
const char* repeatOnceName(RequestStep step) {
  switch (step) {
    case RequestStep::CreateDevice: return "the registration";
    case RequestStep::OwnRequest: return "the request";
    default: return "a request";
  }
}

// The most of a server's reason for a refusal that is kept.
constexpr std::size_t kMaxReasonBytes = 200;

// The server's own words in a refusal's body: the "error" text of a JSON
// object, or a body that is one short line of plain text (not a page).
std::string refusalReason(std::string_view body) {
  const Value json = BaseTask::jsonToDict(body);
  std::string reason;
  if (json["error"].isString()) {
    reason = json["error"].asString();
  } else if (json.isNull()) {
    reason = platform::trimView(body);
    if (reason.find_first_of("\r\n") != std::string::npos || reason.starts_with('<')) return "";
  }
  if (reason.size() > kMaxReasonBytes || !platform::isValidUtf8(reason)) return "";
  return reason;
}

// The seconds a Retry-After field names (its delay-seconds form), at most
// kLongestRetryAfter; none when absent or not a number of seconds.
std::optional<double> retryAfterSeconds(const platform::HttpResponse& response) {
  const auto field = response.header("Retry-After");
  if (!field) return std::nullopt;
  const auto seconds = platform::parseInt64(platform::trimView(*field));
  if (!seconds || *seconds < 0) return std::nullopt;
  return std::min(static_cast<double>(*seconds), kLongestRetryAfter);
}

// A random part of kBusyJitter, so that a crowd turned away at once does not
// come back at once.
double busyJitter() {
  const auto bytes = platform::randomBytes(2);
  if (!bytes) return kBusyJitter / 2;
  return kBusyJitter * (((*bytes)[0] << 8) | (*bytes)[1]) / 65536.0;
}

}  // namespace

BaseTask::~BaseTask() {
  cancelRetryTimer();
  cancelConnection();
}

void BaseTask::init(std::weak_ptr<TaskDelegate> delegate) {
  delegate_ = std::move(delegate);
  loop_ = platform::RunLoop::current();
  recvBuf_.clear();
  lastDetailedState_.reset();
  budget_ = kKeyServerBudget;
  setOptionValues(std::make_shared<DefaultValue>());
}

void BaseTask::checkOnOwnLoop() const {
  assert((!loop_ || loop_->isCurrent()) && "an engine task runs only on its own run loop");
}

void BaseTask::setOptionValues(std::shared_ptr<DefaultValue> options) {
  if (!options) return;
  optionValues_ = std::move(options);
  badApiServer_.reset();
  // Options that name no API base keep the one the task had.
  const auto api = optionValues_->getApiServerUrl();
  if (!api) return;
  if (!api->ok()) {
    badApiServer_ = optionValues_->getApiServer().value_or("");
    apiServer_.reset();
    return;
  }
  apiServer_ = api->value();
  baseUrl_ = api->value();
}

void BaseTask::setServerURL(std::string_view url) {
  if (auto parsed = platform::Url::parse(url)) baseUrl_ = std::move(*parsed);
}

void BaseTask::run() {
  checkOnOwnLoop();
  isFinished_ = false;
  latest_ = {};
  failedRequest_.reset();
  if (badApiServer_) {
    platform::logf("Not an http or https URL for the key server: %@", *badApiServer_);
    exitWithError(DetailedState::ErrorServerNetwork);
    return;
  }
  action();
}

void BaseTask::action() { platform::raiseUnrecognizedSelector("BaseTask", "action"); }

Ending BaseTask::cancel() {
  checkOnOwnLoop();
  platform::log("Cancel Event.");
  cancelConnection();
  progress(TaskState::Finished, DetailedState::FinishedCancel);
  return Ending::Finished;
}

Ending BaseTask::exitWithError(DetailedState detailedState) {
  progress(TaskState::Error, detailedState);
  progress(TaskState::Finished, DetailedState::FinishedError);
  return Ending::Finished;
}

void BaseTask::waitWithTimeout(double seconds) {
  checkOnOwnLoop();
  // The loop may deliver the finished report to a creator that drops the
  // task; the wait still has to look at it afterwards.
  auto self = shared_from_this();
  auto clock = platform::Clock::current();
  std::optional<platform::MonoTime> deadline;
  double slice = kWaitSlice;
  if (seconds != 0) {
    deadline = clock->monotonicNow() + platform::Duration(seconds);
    slice = std::min(seconds, kWaitSlice);
  }
  for (;;) {
    if (isFinished_) return;
    if (deadline && clock->monotonicNow() >= *deadline) {
      platform::log("loop timeout escape!");
      return;
    }
    if (loop_->runOnce(platform::Duration(slice)) == platform::RunLoop::RunResult::NoSources) {
      platform::log("loop escape!");
      return;
    }
  }
}

std::optional<std::string> BaseTask::StateToString(TaskState state) const {
  if (code(state) < code(TaskState::Unknown) || code(state) > code(TaskState::Error)) return std::nullopt;
  return stateName(state);
}

std::optional<std::string> BaseTask::DetailedStateToString(DetailedState detailedState) const {
  if (code(detailedState) < code(DetailedState::FinishedSuccess) ||
      code(detailedState) > code(DetailedState::ErrorSendKeyFailed))
    return std::nullopt;
  return detailedStateName(detailedState);
}

void BaseTask::progress(TaskState state, DetailedState detailedState, const Value& object) {
  checkOnOwnLoop();
  if (isFinished_) return;
  if (detailedState != lastDetailedState_) {
    // The names are made for the log alone.
    if (platform::isLogging()) platform::logf("%@:%@", StateToString(state), DetailedStateToString(detailedState));
    lastDetailedState_ = detailedState;
  }
  if (state == TaskState::Error && !failedRequest_) failedRequest_ = latest_;
  if (state == TaskState::Finished) {
    isFinished_ = true;
    if (detailedState == DetailedState::FinishedCancel) isCancelled_ = true;
    // Nothing may go out for a finished task: a pending retry would send
    // its request after the report.
    cancelRetryTimer();
    willFinish(detailedState);
  }
  if (auto delegate = delegate_.lock()) delegate->onNotify(state, detailedState, object);
}

void BaseTask::willFinish(DetailedState) {}

std::optional<std::string> BaseTask::dictToJson(const platform::Dictionary& dictionary) {
  auto text = platform::jsonEncode(Value(dictionary));
  if (!text) return std::nullopt;
  return std::move(*text);
}

Value BaseTask::jsonToDict(std::string_view text) {
  auto value = platform::jsonDecode(text);
  if (!value || !value->isDictionary()) return Value();
  return *value;
}

const std::vector<std::string>& BaseTask::secretMembers() {
  // A typed parked key's slot with its digits is what the server holds: a
  // log that kept both would let its reader search the key's words offline.
  static const std::vector<std::string> names = {"user_token", "password", "access_token", "invitation", "slot"};
  return names;
}

const platform::Url& BaseTask::requestBaseUrl(RequestStep) const { return baseUrl_; }

platform::UrlRequest BaseTask::jsonPostRequest(const platform::Url& url) {
  platform::UrlRequest request(url, platform::UrlCachePolicy::ReloadIgnoringLocalCacheData, kRequestTimeout);
  request.setMethod("POST");
  request.setHeader("Content-Type", "application/json");
  return request;
}

bool BaseTask::getServerData(RequestStep step, const std::string& path, const std::optional<std::string>& stringData) {
  auto url = platform::Url::parse(path, requestBaseUrl(step));
  if (!url) {
    platform::logf("bad request path: %@", path);
    return false;
  }
  platform::UrlRequest request = jsonPostRequest(*url);
  if (stringData) request.setBody(platform::toBytes(*stringData));
  step_ = step;
  setRequestHeader(request);
  startRequest(step, std::move(request), repeatOfPost(path));

  if (!platform::isLogging()) return true;
  auto who = optionValues_->getLoginId();
  if (!who) who = optionValues_->getDeviceId();
  platform::logf("request [%@]: %@", who, url->absoluteString());
  platform::logf("request => %@",
                 stringData ? std::optional(platform::redactJsonMembers(*stringData, secretMembers())) : std::nullopt);
  return true;
}

bool BaseTask::getServerJsonData(RequestStep step, const std::string& path,
                                 const std::optional<platform::Dictionary>& jsonData, const LocalInfoList& localInfo) {
  std::optional<platform::Dictionary> body = jsonData;
  if (!localInfo.empty()) {
    if (!body) body.emplace();
    for (const auto& info : localInfo)
      if (info)
        for (const auto& [key, value] : info->toDictionary()) body->set(key, value);
  }
  return getServerData(step, path, body ? dictToJson(*body) : std::nullopt);
}

void BaseTask::setRequestHeader(platform::UrlRequest&) {}

void BaseTask::startRequest(RequestStep step, platform::UrlRequest request) {
  const Repeat repeat = request.hasIdempotentMethod() ? Repeat::Harmless : Repeat::OnlyIfNotApplied;
  startRequest(step, std::move(request), repeat);
}

void BaseTask::startRequest(RequestStep step, platform::UrlRequest request, Repeat repeat) {
  checkOnOwnLoop();
  // The request before is stopped at once, but let go of only after the new
  // one has started (with the posted start): freeing it (its request, the
  // file its body was read from) is no reason for the next to wait.
  auto previous = commandConn_;
  cancelConnection();
  step_ = step;
  latest_ = {};
  latest_.step = step;
  latest_.repeat = repeat;
  const std::uint64_t generation = requestGeneration_;
  auto pending = std::make_shared<platform::UrlRequest>(std::move(request));
  loop_->post(platform::bindWeak(shared_from_this(), [generation, pending, previous](BaseTask& task) {
    // Superseded or stopped meanwhile: another request (or none) is the task's.
    if (task.requestGeneration_ != generation || task.isFinished_) return;
    task.commandConn_ = platform::UrlConnection::start(std::move(*pending), task.weak_from_this());
    ++task.requestsStarted_;
  }));
}

bool BaseTask::isCurrentConnection(const platform::UrlConnection& connection) const {
  return commandConn_.get() == &connection;
}

void BaseTask::didReceivedResponse(const Value& jsonData) { didReceivedData(jsonData); }

void BaseTask::didReceivedData(const Value&) { progress(TaskState::Finished, DetailedState::FinishedSuccess); }

void BaseTask::setRetryBudget(RetryBudget budget) { budget_ = budget; }

bool BaseTask::retryAction() {
  if (!isFinished_ && askAgainOnceNotBusy()) return true;
  const int left = budget_.attempts;
  budget_.attempts = left - 1;
  if (left <= 1 || isFinished_) return false;
  if (!mayRequestAgain()) {
    // A refusal (a 4xx, or no room: 507) says the server did nothing; no
    // answer, or a fault of its own, leaves it unknown.
    const int status = latest_.status;
    if (latest_.networkFailure || status == 0 || (status >= 500 && status != 507)) {
      latest_.notRepeated = true;
      platform::logf("Not sent again: the server may have acted on %@ already (%@)", repeatOnceName(latest_.step),
                     latest_.networkFailure ? latest_.networkFailure->localizedDescription()
                                            : platform::format("status %d", status));
    }
    return false;
  }
  armRetryTimer();
  return true;
}

bool BaseTask::mayRequestAgain() const {
  if (latest_.repeat == Repeat::Harmless) return true;
  if (latest_.networkFailure) return platform::requestNeverSent(*latest_.networkFailure);
  // The server checks credentials, budgets and its store's queue before it
  // acts on a request, and answers these then (server/README.md).
  return latest_.status == 401 || latest_.status == 429 || latest_.status == 503;
}

bool BaseTask::askAgainOnceNotBusy() {
  if (latest_.status != 503 || !latest_.retryAfter || latest_.networkFailure) {
    busySince_.reset();
    return false;
  }
  const platform::MonoTime now = platform::Clock::current()->monotonicNow();
  if (!busySince_) busySince_ = now;
  if (now - *busySince_ >= kLongestBusyWait) return false;
  platform::logf("busy: asked again in %@ s", std::to_string(static_cast<long>(*latest_.retryAfter)));
  armRetryTimer(platform::Duration(*latest_.retryAfter + busyJitter()));
  return true;
}

void BaseTask::armRetryTimer() { armRetryTimer(budget_.delay); }

void BaseTask::armRetryTimer(platform::Duration delay) {
  cancelRetryTimer();
  retryTimer_ = loop_->schedule(delay, platform::bindWeak(shared_from_this(), [](BaseTask& task) {
                                  task.actionTimerFireMethod();
                                }));
}

bool BaseTask::isRetryArmed() const { return retryTimer_ && retryTimer_->isValid(); }

void BaseTask::actionTimerFireMethod() {
  retryTimer_.reset();
  if (isFinished_) return;
  action();
}

void BaseTask::didReceiveResponse(platform::UrlConnection&, const platform::HttpResponse& response) {
  recvBuf_.clear();
  replyTooLarge_ = false;
  responseCode_ = response.statusCode();
  lastNetworkFailure_.reset();
  noteResponse(responseCode_);
  if (responseCode_ == 503)
    latest_.retryAfter = retryAfterSeconds(response);
  else
    busySince_.reset();  // a run of busy answers ends at any other answer
  platform::logf("response code => %d", responseCode_);
}

void BaseTask::didReceiveData(platform::UrlConnection&, platform::ByteView data) {
  if (replyTooLarge_) return;
  if (recvBuf_.size() + data.size() > kMaxReplyBytes) {
    replyTooLarge_ = true;
    platform::Bytes().swap(recvBuf_);
    platform::logf("response too large: more than %u bytes", kMaxReplyBytes);
    cancelConnection();
    retryOrExit(DetailedState::ErrorServerNetwork);
    return;
  }
  platform::append(recvBuf_, data);
}

void BaseTask::didFail(platform::UrlConnection&, const platform::Error& error) {
  platform::logf("network fail: %@", error.localizedDescription());
  lastNetworkFailure_ = error;
  noteNetworkFailure(error);
  retryOrExit(DetailedState::ErrorServerNetwork);
}

void BaseTask::didFinishLoading(platform::UrlConnection&) {
  if (responseCode_ == 200) {
    // A view of the reply: read before anything the reply leads to can
    // start the next request.
    const std::string_view body = platform::textView(recvBuf_);
    if (platform::isLogging())
      platform::logf("response => %@", cutForLog(platform::redactJsonMembers(platform::trimView(body), secretMembers()),
                                                 kMaxLoggedReplyBytes));
    didReceivedResponse(jsonToDict(body));
    return;
  }
  latest_.reason = refusalReason(platform::textView(recvBuf_));
  retryOrExit(responseCode_ == 401 ? DetailedState::ErrorServerAuthentication : DetailedState::ErrorServerNetwork);
}

void BaseTask::requestFailed(DetailedState) {}

void BaseTask::retryOrExit(DetailedState failure) {
  requestFailed(failure);
  if (!retryAction()) exitWithError(failure);
}

void BaseTask::failAsRequestDid(const RequestOutcome& outcome, DetailedState failure) {
  step_ = outcome.step;
  latest_ = outcome;
  responseCode_ = outcome.status;
  lastNetworkFailure_ = outcome.networkFailure;
  retryOrExit(failure);
}

void BaseTask::cancelConnection() {
  // A start still queued on the loop is dropped too.
  ++requestGeneration_;
  if (!commandConn_) return;
  commandConn_->cancel();
  commandConn_.reset();
}

void BaseTask::cancelRetryTimer() {
  if (!retryTimer_) return;
  retryTimer_->invalidate();
  retryTimer_.reset();
}

}  // namespace fv
