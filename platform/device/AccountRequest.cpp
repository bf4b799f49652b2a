/*
 * Builds and sends one bearer-token request for an account. preparedUrlRequest checks for https,
 * the account and its token, then encodes the parameters into the query or, for a POST, into a
 * form body. performRequestWithHandler starts a UrlConnection on the main loop whose delegate,
 * Loader, gathers the reply under a size cap and declines non-https redirects, then hands the
 * result to deliver. While the request is under way it holds a shared_ptr to itself in keepAlive_
 * and Loader holds only a weak one, so a caller may drop its pointer and still be answered; done_
 * makes deliver and cancel one-shot.
 */
#include "platform/device/AccountRequest.h"

#include <cassert>
#include <utility>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Try.h"
#include "platform/net/UrlConnection.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/RunLoop.h"

namespace platform {

namespace {

const char* methodName(AccountRequestMethod method) {
  switch (method) {
    case AccountRequestMethod::Get: return "GET";
    case AccountRequestMethod::Post: return "POST";
    case AccountRequestMethod::Delete: return "DELETE";
  }
  // Reached only for a value outside the three enumerators, such as a cast integer; it falls back
  // to GET.
  return "GET";
}

// Names and values with every reserved character escaped: "&", "=", "#" or
// "+" in a value stay inside it, and servers that refuse a bare "?" or "/"
// in a query take it (buildQuery leaves those as they are).
std::string encodeParameters(const std::vector<QueryItem>& parameters) {
  std::string encoded;
  for (const auto& item : parameters) {
    if (!encoded.empty()) encoded += '&';
    encoded += percentEscape(item.name, kAllReservedCharacters);
    // An item without a value is written as its bare name with no "=", and one with an empty value
    // as "name="; {"a","1"},{"b",none} gives "a=1&b".
    if (item.value) encoded += '=' + percentEscape(*item.value, kAllReservedCharacters);
  }
  return encoded;
}

// `url` without its fragment and with `query` added to its own.
std::optional<Url> withQuery(const Url& url, const std::string& query) {
  std::string text = url.absoluteString();
  if (auto cut = text.find_first_of("?#"); cut != std::string::npos) text.resize(cut);
  std::string joined = url.query().value_or("");
  if (!joined.empty() && !query.empty()) joined += '&';
  joined += query;
  if (!joined.empty()) text += '?' + joined;
  // Reparsing can fail, and preparedUrlRequest reports that as BadUrl.
  return Url::parse(text);
}

}  // namespace

// Gathers the reply for the request, bounded, and refuses to leave https.
class AccountRequest::Loader final : public UrlConnectionDelegate {
 public:
  // Holds only a weak pointer, so the loader, which the request owns through loader_, does not
  // keep the request alive in a cycle.
  explicit Loader(std::weak_ptr<AccountRequest> request) : request_(std::move(request)) {}

  // Returning nullopt declines the redirect; the redirect response itself then finishes the load,
  // which is why a 302 to plain http reaches the handler as status 302.
  std::optional<UrlRequest> willSendRequest(UrlConnection&, UrlRequest request, const HttpResponse&) override {
    if (request.url().scheme() != "https") return std::nullopt;
    return request;
  }
  void didReceiveResponse(UrlConnection& connection, const HttpResponse& response) override {
    response_ = response;
    data_.clear();
    // A declared length above the cap fails before any body is read; a length that is not above it
    // passes, and the running total is checked chunk by chunk instead.
    if (response.expectedContentLength() > static_cast<std::int64_t>(kMaxResponseBytes)) tooLarge(connection);
  }
  void didReceiveData(UrlConnection& connection, ByteView data) override {
    // The sum is checked before appending, so data_ never exceeds the cap: a reply of exactly
    // kMaxResponseBytes is accepted and one byte more fails.
    if (data_.size() + data.size() > kMaxResponseBytes) return tooLarge(connection);
    append(data_, data);
  }
  void didFinishLoading(UrlConnection&) override { finish(data_, response_, std::nullopt); }
  void didFail(UrlConnection&, const Error& error) override { finish({}, std::nullopt, error); }

 private:
  // Reports DataLengthExceedsMaximum with no data and no response, whatever was gathered so far;
  // deliver's done_ flag ignores any later finish.
  void tooLarge(UrlConnection& connection) {
    connection.cancel();
    finish({}, std::nullopt,
           makeUrlError(UrlErrorCode::DataLengthExceedsMaximum, connection.originalRequest().url().absoluteString(),
                        format("replies are limited to %u bytes", kMaxResponseBytes)));
  }
  void finish(const Bytes& data, const std::optional<HttpResponse>& response, const std::optional<Error>& error) {
    // If the request is already gone, the reply is dropped.
    if (auto request = request_.lock()) request->deliver(data, response, error);
  }

  std::weak_ptr<AccountRequest> request_;
  std::optional<HttpResponse> response_;
  Bytes data_;
};

std::shared_ptr<AccountRequest> AccountRequest::create(AccountRequestMethod method, Url url,
                                                       std::vector<QueryItem> parameters) {
  return std::shared_ptr<AccountRequest>(new AccountRequest(method, std::move(url), std::move(parameters)));
}

AccountRequest::AccountRequest(AccountRequestMethod method, Url url, std::vector<QueryItem> parameters)
    : method_(method), url_(std::move(url)), parameters_(std::move(parameters)) {}

AccountRequest::~AccountRequest() {
  if (connection_) connection_->cancel();
}

// The checks run in order: first https with a host, then an account, then the token. The store's
// own error (an account it does not hold, access not granted, or no readable credential) is
// returned unchanged.
Result<UrlRequest> AccountRequest::preparedUrlRequest() const {
  const std::string failing = url_.absoluteString();
  if (url_.scheme() != "https" || url_.host().empty())
    return makeUrlError(UrlErrorCode::UnsupportedUrl, failing, "requests with an account's credential go over https only");
  if (!account_)
    return Error(kAccountErrorDomain, AccountErrorCode::AccountNotFound,
                 Dictionary{{kLocalizedDescriptionKey, "The request has no account."}});
  auto token = FERRO_TRY(AccountStore::standard()->credentialToken(*account_));

  // Read alike by plain and form decoding (a space is "%20").
  const std::string encoded = encodeParameters(parameters_);
  // GET and DELETE carry the parameters in the URL, and a POST sends an unchanged URL with the
  // parameters as its body.
  const bool inBody = method_ == AccountRequestMethod::Post;
  auto target = withQuery(url_, inBody ? std::string() : encoded);
  if (!target) return makeUrlError(UrlErrorCode::BadUrl, failing);
  // Ignoring the local cache means every call really reaches the service, and turning off cookies
  // leaves the bearer token as the only thing that authenticates the request.
  UrlRequest request(*target, UrlCachePolicy::ReloadIgnoringLocalCacheData, timeout_);
  request.setMethod(methodName(method_));
  request.setShouldHandleCookies(false);
  request.setHeader("Authorization", "Bearer " + token);
  if (inBody) {
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    request.setBody(Bytes(encoded.begin(), encoded.end()));
  }
  return request;
}

void AccountRequest::performRequestWithHandler(Handler handler) {
  assert(RunLoop::isMainThread());
  if (performed_) {
    logf("%@: already sent", description());
    return;
  }
  performed_ = true;
  handler_ = std::move(handler);
  // Taken before preparing, so that on the error path too the request stays alive until deliver or
  // cancel releases it.
  keepAlive_ = shared_from_this();
  auto prepared = preparedUrlRequest();
  if (!prepared) {
    const Error error = prepared.error();
    // Never inside the call: the caller may not be ready for its answer yet.
    RunLoop::main()->post([weak = weak_from_this(), error] {
      // A weak capture is enough because keepAlive_ holds the request; after cancel() the lock may
      // fail or deliver meets done_, and either way nothing is delivered.
      if (auto self = weak.lock()) self->deliver({}, std::nullopt, error);
    });
    return;
  }
  loader_ = std::make_shared<Loader>(weak_from_this());
  connection_ = UrlConnection::start(std::move(*prepared), loader_, RunLoop::main());
}

void AccountRequest::cancel() {
  assert(RunLoop::isMainThread());
  // Set first, so a delivery that is already posted, or a loader callback, is ignored from now on.
  done_ = true;
  handler_ = nullptr;
  if (auto connection = std::exchange(connection_, nullptr)) connection->cancel();
  loader_.reset();
  keepAlive_.reset();  // last: it may hold the last reference
}

void AccountRequest::deliver(const Bytes& data, const std::optional<HttpResponse>& response,
                             const std::optional<Error>& error) {
  if (done_) return;
  done_ = true;
  if (error) logf("%@ failed: %@", description(), error->localizedDescription());
  // The local copy keeps this object alive to the end of the function, even when the handler drops
  // the caller's last reference.
  auto keep = std::exchange(keepAlive_, nullptr);
  // Moved out so that the handler runs at most once and whatever it captured is released after
  // this call.
  auto handler = std::exchange(handler_, nullptr);
  connection_.reset();
  loader_.reset();
  if (handler) handler(data, response, error);
}

// Only kRedactedMask stands where the token would be; the token itself is never read here.
std::string AccountRequest::description() const {
  return format("AccountRequest(%@ %@, account: %@, Authorization: Bearer %@)", methodName(method_),
                url_.absoluteString(), account_ ? account_->username : std::string("(none)"), kRedactedMask);
}

}  // namespace platform
