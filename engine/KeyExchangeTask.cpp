#include "engine/KeyExchangeTask.h"

#include "engine/KeyServerWire.h"
#include "engine/TaskState.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/net/UrlRequest.h"

namespace fv {

void KeyExchangeTask::updateServer() {
  // The sender's first message is made once: a retry posts the same one.
  if (role_ == Role::sender && !opened_) {
    opened_ = true;
    platform::Result<std::string> opening = party_.opening ? party_.opening() : platform::Result<std::string>(otherSideFailed_);
    if (!opening.ok()) {
      failure_ = opening.error();
      exitWithError(DetailedState::ErrorWrongKey);
      return;
    }
    step_ = 1;
    pending_ = std::move(*opening);
  }
  postStep();
}

void KeyExchangeTask::postStep() {
  platform::Dictionary body{{"key", key_}, {"step", int64_t{step_}}};
  if (pending_) body.set("message", *pending_);
  getServerJsonData(std::string(kExchangePath), body);
}

void KeyExchangeTask::failExchange(platform::Error why) {
  failure_ = std::move(why);
  pending_.reset();
  // The server hears it so that the other side does; its answer, whatever
  // it is, ends the task (the failure stands either way).
  getServerJsonData(RequestStep::FinalMessage, std::string(kExchangePath),
                    platform::Dictionary{{"key", key_}, {"step", int64_t{step_}}, {"failed", true}});
}

void KeyExchangeTask::didReceivedData(const platform::Value& jsonData) {
  if (step() == RequestStep::FinalMessage) {
    exitWithError(DetailedState::ErrorWrongKey);
    return;
  }
  // The server holds what was posted: a post again carries no message. A
  // side may wait long, post after post: each answer renews its attempts.
  pending_.reset();
  setRetryBudget(kKeyServerBudget);
  const OptionalText state = textMember(jsonData, "state");
  if (state == std::string_view("waiting")) return postStep();
  if (state == std::string_view("sent") && role_ == Role::sender && step_ == 3) {
    progress(TaskState::Finished, DetailedState::FinishedSuccess);
    return;
  }
  if (state == std::string_view("failed")) {
    failure_ = otherSideFailed_;
    exitWithError(DetailedState::ErrorWrongKey);
    return;
  }
  const OptionalText message = textMember(jsonData, "message");
  const int64_t step = int64Member(jsonData, "step");
  // Only the other side's next step is an answer; anything else from the
  // server (or someone in its place) is a failed exchange.
  if (state != std::string_view("message") || !message || step != step_ + 1 || !party_.answer) {
    return failExchange(otherSideFailed_);
  }
  platform::Result<std::optional<std::string>> next = party_.answer(static_cast<int>(step), *message);
  if (!next.ok()) return failExchange(next.error());
  if (!*next) {
    progress(TaskState::Finished, DetailedState::FinishedSuccess);
    return;
  }
  step_ = static_cast<int>(step) + 1;
  pending_ = std::move(**next);
  postStep();
}

void KeyExchangeTask::didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) {
  holder_ = response.statusCode() == 421 ? response.header("Location") : std::nullopt;
  KeyServerTask::didReceiveResponse(connection, response);
}

void KeyExchangeTask::didFinishLoading(platform::UrlConnection& connection) {
  const int status = responseCode();
  if (step() == RequestStep::FinalMessage && status != 200) {
    exitWithError(DetailedState::ErrorWrongKey);
    return;
  }
  if (isKeyNotFoundReply()) {
    exitWithError(DetailedState::ErrorNoExistKey);
    return;
  }
  if (step() == RequestStep::OwnRequest && status == 421 && !moved_ && holder_) {
    const auto instance = platform::Url::parse(*holder_);
    // Never from https down to http: the posts carry the device's token.
    const bool secure = platform::equalsIgnoringCase(baseUrl().scheme(), "https");
    if (instance && (platform::equalsIgnoringCase(instance->scheme(), "https") ||
                     (!secure && platform::equalsIgnoringCase(instance->scheme(), "http")))) {
      moved_ = true;
      setServerURL(instance->absoluteString());
      postStep();
      return;
    }
  }
  // Refused for good (another device's exchange, a step out of order, a
  // message too long): asking again would be refused again.
  if (step() == RequestStep::OwnRequest && status >= 400 && status < 500 && status != 401 && status != 429) {
    exitWithError(DetailedState::ErrorSendKeyFailed);
    return;
  }
  KeyServerTask::didFinishLoading(connection);
}

}  // namespace fv
