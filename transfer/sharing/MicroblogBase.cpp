/*
 * Runs one account-signed request per object against the microblogging service and forwards the
 * answer to a weakly held delegate. send builds the https address from the bundle's host setting,
 * refuses a second start, and keeps the object alive through the handler until the answer arrives.
 * cancel drops the delegate and the request, so no later answer is forwarded. The three starters
 * pass their path and the account's screen name to send. The string helpers turn a reply, response
 * or error into log text, and usersString lists the users of a reply.
 */
#include "transfer/sharing/MicroblogBase.h"

#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/base/MainThread.h"

namespace fv {

using platform::Bytes;
using platform::Error;
using platform::HttpResponse;

MicroblogBase::~MicroblogBase() {
  // A request still held when the object goes is cancelled with it.
  if (request_) request_->cancel();
}

void MicroblogBase::onNotify(const Bytes& data, const std::optional<HttpResponse>& response,
                             const std::optional<Error>& error) {
  // An answer that comes after the delegate went, or after cancel() reset it, is dropped.
  if (auto d = delegate_.lock()) d->microblogOnNotify(data, response, error);
}

void MicroblogBase::cancel() {
  platform::checkMainThread("MicroblogBase::cancel");
  cancelled_ = true;
  delegate_.reset();
  // The field is cleared first, which releases this object's hold on the request; cancelled_ also
  // stops a posted bad-address error.
  if (auto request = std::exchange(request_, nullptr)) request->cancel();
}

std::string MicroblogBase::resaponseDataString(const Bytes& data) {
  // Bytes that are not valid UTF-8 are made valid, so the reply can always be logged.
  return platform::toValidUtf8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string MicroblogBase::urlResponseString(const std::optional<HttpResponse>& response) {
  // When there is no response, status 0 is printed.
  return platform::format("Microblog(HTTP) response: %i", response ? response->statusCode() : 0);
}

std::string MicroblogBase::errorString(const std::optional<Error>& error) {
  return error ? error->description() : "success";
}

platform::Result<platform::Url> MicroblogBase::serviceUrl(std::string_view path) {
  const platform::Value host = platform::Bundle::main().objectForInfoDictionaryKey(kApiHostInfoKey);
  const std::string text = host.isString() ? "https://" + host.asString() + std::string(path) : std::string();
  auto url = platform::Url::parse(text);
  // The setting names a host (and port) only: nothing that would change the
  // path, add a query or carry a login.
  if (!host.isString() || !url || url->host().empty() || url->user() || url->path() != path || url->query() ||
      url->fragment())
    return platform::makeUrlError(platform::UrlErrorCode::BadUrl, text,
                                  platform::format("the microblogging service's host (%@) is not set to a host name",
                                                   kApiHostInfoKey));
  return *url;
}

void MicroblogBase::send(platform::AccountRequestMethod method, std::string_view path,
                         std::vector<platform::QueryItem> parameters, const platform::Account& account,
                         std::weak_ptr<MicroblogBaseDelegate> delegate) {
  platform::checkMainThread("MicroblogBase::start");
  // One request per object: a second start only logs, and its delegate is not kept.
  if (started_) {
    platform::logf("Microblog: %@ was already started", std::string(path));
    return;
  }
  started_ = true;
  delegate_ = std::move(delegate);
  auto url = serviceUrl(path);
  if (!url) {
    // Like every other answer, after start() has returned.
    platform::RunLoop::main()->post([weak = weak_from_this(), error = url.error()] {
      if (auto self = weak.lock(); self && !self->cancelled_) self->onNotify({}, std::nullopt, error);
    });
    return;
  }
  request_ = platform::AccountRequest::create(method, *url, std::move(parameters));
  request_->setAccount(account);
  // The handler keeps this object until the answer (or cancel()).
  request_->performRequestWithHandler(
      [self = shared_from_this()](const Bytes& data, const std::optional<HttpResponse>& response,
                                  const std::optional<Error>& error) {
        // request_ is released before the delegate hears the answer, so the request is finished
        // when the delegate runs.
        self->request_.reset();
        self->onNotify(data, response, error);
      });
}

std::optional<std::string> MicroblogBase::usersString(const Bytes& data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Parsing is limited to kMaxReplyDepth levels of nesting.
  const auto reply = platform::jsonDecode(text, platform::JsonReadOptions(platform::JsonRead::Default, kMaxReplyDepth));
  if (!reply || !reply->isDictionary()) return std::nullopt;
  const platform::Value& users = reply->asDictionary().get("users");
  if (!users.isArray()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& user : users.asArray()) {
    // Entries that are not objects are skipped; each other user becomes one line "id name
    // profile_image_url", with each member formatted as it comes.
    if (!user.isDictionary()) continue;
    const auto& fields = user.asDictionary();
    lines.push_back(platform::format("%@ %@ %@", fields.get("id"), fields.get("name"), fields.get("profile_image_url")));
  }
  // A reply with no users, or with none that is an object, gives none rather than an empty text.
  if (lines.empty()) return std::nullopt;
  return platform::join(lines, "\n");
}

void GetFollowersList::start(const platform::Account& account, std::weak_ptr<MicroblogBaseDelegate> delegate) {
  // Each starter passes its own kPath, with the account's username sent as screen_name.
  send(platform::AccountRequestMethod::Get, kPath, {{"screen_name", account.username}}, account, std::move(delegate));
}

void GetFriendsList::start(const platform::Account& account, std::weak_ptr<MicroblogBaseDelegate> delegate) {
  send(platform::AccountRequestMethod::Get, kPath, {{"screen_name", account.username}}, account, std::move(delegate));
}

// The message text goes by POST as a parameter beside the screen name.
void PostDirectMessagesNew::start(const platform::Account& account, const std::string& text,
                                  std::weak_ptr<MicroblogBaseDelegate> delegate) {
  send(platform::AccountRequestMethod::Post, kPath, {{"screen_name", account.username}, {"text", text}}, account,
       std::move(delegate));
}

}  // namespace fv
