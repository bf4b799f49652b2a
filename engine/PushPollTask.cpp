/*
 * Builds the long-poll URL from the push id, the wait and the acknowledged ids, and gives the
 * request a time-out longer than the server's wait. A 4xx refusal ends the task at once and
 * records whether it was a 403. A 200 reply is read into PushedKey records.
 */
#include "engine/PushPollTask.h"

#include "engine/TaskState.h"
#include "platform/core/Format.h"
#include "platform/core/Url.h"
#include "platform/net/UrlRequest.h"
#include "platform/security/Encoding.h"

namespace fv {

namespace {

// What a request is given beyond the server's wait.
constexpr double kAnswerSeconds = 10;

}  // namespace

void PushPollTask::updateServer() {
  const auto pushId = optionValues()->getPushId();
  // An empty push id is treated like a missing one: the task fails and nothing is sent.
  if (!pushId || pushId->empty()) {
    exitWithError(DetailedState::ErrorSendKeyFailed);
    return;
  }
  // Appended piece by piece: a literal plus a temporary makes GCC 12 at -O3
  // warn wrongly (-Wrestrict).
  std::string path = "push/poll?push_id=";
  // The push id is escaped in full, so "push id/1" becomes "push%20id%2F1".
  path += platform::percentEscape(*pushId, platform::kAllReservedCharacters);
  // The wait is written with three decimals: 5 becomes "5.000".
  path += platform::format("&wait=%.3f", waitSeconds_);
  // The ids follow a single "&ack=", separated by commas: {7, 9} gives "&ack=7,9", and an empty
  // list adds no ack at all.
  for (size_t i = 0; i < acknowledged_.size(); ++i) {
    path += i == 0 ? "&ack=" : ",";
    path += std::to_string(acknowledged_[i]);
  }
  // The relative path is resolved against the base URL of this task's own request.
  auto url = platform::Url::parse(path, requestBaseUrl(RequestStep::OwnRequest));
  if (!url) {
    exitWithError(DetailedState::ErrorSendKeyFailed);
    return;
  }
  // The local cache is bypassed, so every poll reaches the server.
  platform::UrlRequest request(*url, platform::UrlCachePolicy::ReloadIgnoringLocalCacheData,
                               platform::Duration(waitSeconds_ + kAnswerSeconds));
  request.setMethod("GET");
  setRequestHeader(request);
  startRequest(RequestStep::OwnRequest, std::move(request));
}

std::vector<PushedKey> PushPollTask::pushesFromReply(const platform::Value& jsonData) {
  std::vector<PushedKey> pushes;
  const platform::Value& list = jsonData["pushes"];
  if (!list.isArray()) return pushes;
  for (const auto& item : list.asArray()) {
    // An entry needs an integer id and a non-empty text akey. {"id": 10, "alert": "no key"} is
    // skipped.
    if (!item["akey"].isString() || item["akey"].asString().empty() || !item["id"].isInt()) continue;
    PushedKey push{item["id"].asInt(), item["akey"].asString().str(),
                   item["alert"].isString() ? item["alert"].asString().str() : std::string(),
                   !item["friend"].isBool() || item["friend"].asBool(), std::nullopt};
    // A missing or null "sealed" leaves sealed as none. Anything that is not unpadded URL-safe
    // b64u text becomes empty bytes.
    if (const platform::Value& sealed = item["sealed"]; !sealed.isNull()) {
      push.sealed = (sealed.isString() ? platform::base64Decode(sealed.asString(), platform::Base64Alphabet::UrlSafe,
                                                                platform::Base64Padding::Unpadded)
                                       : std::nullopt)
                        .value_or(platform::Bytes{});
    }
    pushes.push_back(std::move(push));
  }
  return pushes;
}

void PushPollTask::didFinishLoading(platform::UrlConnection& connection) {
  const int status = responseCode();
  // Only the task's own request is checked here. Statuses 401 and 429, and anything outside 4xx,
  // go on to KeyServerTask.
  if (step() == RequestStep::OwnRequest && status >= 400 && status < 500 && status != 401 && status != 429) {
    // A 403 is recorded so the listener registers the push id again.
    pushIdRefused_ = status == 403;
    exitWithError(DetailedState::ErrorSendKeyFailed);
    return;
  }
  KeyServerTask::didFinishLoading(connection);
}

void PushPollTask::didReceivedData(const platform::Value& jsonData) {
  // The pushes are stored before the Finished report, so the listener can read them when it
  // handles that report.
  pushes_ = pushesFromReply(jsonData);
  progress(TaskState::Finished, DetailedState::FinishedSuccess);
}

}  // namespace fv
