/*
 * Collects requests with their handlers, builds one HTTP request for them (a single graph or REST
 * call, or a batched POST carrying a JSON list of entries) and sends it through PZURLConnection,
 * or answers from a disk cache keyed by a caller-given identity. The reply is parsed into one
 * result per request, and each result is delivered through a chain of main-queue tasks that may
 * first renew, extend or close the request's session. State moves from Created (or UrlRequestSet)
 * to Started, then to Completed or Cancelled: requests are added only while Created, and start
 * runs once. A single request with a delegate is reported to that delegate instead of through the
 * handler chains.
 */
#include "social/requests/PZRequestConnection.h"

#include <algorithm>
#include <cstdlib>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/media/ImageValue.h"
#include "platform/runtime/Dispatch.h"
#include "social/base/PZError.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/base/PZTask.h"
#include "social/base/PZUtility.h"
#include "social/cache/PZDataDiskCache.h"
#include "social/graph/PZGraphObject.h"
#include "social/requests/PZErrorUtility.h"
#include "social/requests/PZRequestBody.h"
#include "social/requests/PZRequestConnectionRetryManager.h"
#include "social/requests/PZRequestMetadata.h"
#include "social/requests/PZURLConnection.h"
#include "social/requests/PZRequestSession.h"

namespace fv {

namespace {

// Used both as the query or form parameter that carries a session's token and as the member read
// from token-extension replies.
constexpr const char* kConnectionAccessTokenKey = "access_token";
constexpr const char* kExtendTokenRestMethod = "auth.extendSSOAccessToken";
// Prefix of a REST call's relative URL inside a batch entry, where the host is left out.
constexpr const char* kBatchRestBase = "method/";
// Key under which reply text that does not decode as JSON is wrapped.
constexpr const char* kNonJsonResultKey = "PLAZA_NON_JSON_RESULT";
constexpr const char* kMissingRequestReason =
    "PZRequestConnection: Must have at least one request or urlRequest not specified.";
constexpr const char* kMissingBatchAppIDReason =
    "PZRequestConnection: At least one request in a batch must have an open PZSession, or a default app ID must be "
    "specified.";

// Parameters that are raw data or turn into an image travel as multipart parts, not as query or
// form fields; in a batch they are renamed to numbered file names.
bool isAttachment(const platform::Value& value) {
  return value.isData() || platform::imageFromValue(value) != nullptr;
}

// A member of a reply: replies reach handlers as graph objects, the
// piggyback handlers read them like dictionaries.
platform::Value replyMember(const platform::Value& value, std::string_view key) {
  // Any value that is neither a dictionary nor a graph object gives a null value, so handlers see
  // a missing member rather than a failure.
  if (value.isDictionary()) return value.asDictionary().get(key);
  if (auto object = value.asObject<PZGraphObject>()) return object->objectForKey(key);
  return platform::Value();
}

// Anything that is not an array gives 0, so loops bounded by this count do nothing for it.
std::size_t replyElementCount(const platform::Value& value) {
  if (value.isArray()) return value.asArray().size();
  if (auto array = value.asObject<PZGraphObjectArray>()) return array->count();
  return 0;
}

// Callers keep the index below replyElementCount for the same value.
platform::Value replyElementAt(const platform::Value& value, std::size_t index) {
  if (value.isArray()) return value.asArray()[index];
  if (auto array = value.asObject<PZGraphObjectArray>()) return array->objectAtIndex(index);
  return platform::Value();
}

// Gives no names for values that are neither dictionaries nor graph objects.
std::vector<std::string> replyMemberNames(const platform::Value& value) {
  if (value.isDictionary()) return value.asDictionary().keys();
  if (auto object = value.asObject<PZGraphObject>()) return object->keyEnumerator();
  return {};
}

// Strings are parsed with strtod, so "3600" gives 3600; text with no leading number, and values
// that are neither numbers nor strings, give 0, which the token-extension handler takes as no
// expiry.
double replyDouble(const platform::Value& value) {
  if (value.isNumber()) return value.asDouble();
  if (value.isString()) return std::strtod(value.asString().c_str(), nullptr);
  return 0;
}

std::string replyText(const PZRequestConnection::Body& data) {
  // A null body gives an empty string; bytes are made valid UTF-8 before JSON decoding sees them.
  return data ? platform::toValidUtf8(std::string(data->begin(), data->end())) : std::string();
}

}  // namespace

// --- Creation and adding requests.

std::shared_ptr<PZRequestConnection> PZRequestConnection::create(double timeout) {
  // Connections are made through make_shared here; start, cancel and the completion path call
  // shared_from_this, which needs an owning shared_ptr to exist.
  return std::make_shared<PZRequestConnection>(ConstructionKey{}, timeout);
}

// Installs the metadata list directly, without addRequest's state check, on a connection with
// create's default timeout.
std::shared_ptr<PZRequestConnection> PZRequestConnection::createWithMetadata(
    std::vector<std::shared_ptr<PZRequestMetadata>> requests) {
  auto connection = create();
  connection->requests_ = std::move(requests);
  return connection;
}

// The logger's serial number tags both the request log and the matching response log, so the two
// can be paired.
PZRequestConnection::PZRequestConnection(ConstructionKey, double timeout)
    : timeout_(timeout), logger_(std::make_unique<PZLogger>(kPZLoggingBehaviorPZRequests)) {}

PZRequestConnection::~PZRequestConnection() = default;

void PZRequestConnection::checkState(bool allowed, const std::string& reason) const {
  // A broken call order is reported as an internal-inconsistency exception carrying the given
  // reason.
  if (!allowed) throw platform::Exception(platform::exception_names::kInternalInconsistency, reason);
}

void PZRequestConnection::addRequest(std::shared_ptr<PZRequest> request, PZRequestResultBlock handler,
                                     std::optional<std::string> batchEntryName) {
  // The entry name is passed to the batch as its "name" parameter; with no name the batch
  // parameters stay empty.
  platform::Dictionary batchParameters;
  if (batchEntryName) batchParameters.set("name", *batchEntryName);
  addRequest(std::move(request), std::move(handler), batchParameters, errorBehavior_);
}

void PZRequestConnection::addRequest(std::shared_ptr<PZRequest> request, PZRequestResultBlock handler,
                                     const platform::Dictionary& batchParameters) {
  addRequest(std::move(request), std::move(handler), batchParameters, errorBehavior_);
}

void PZRequestConnection::addRequest(std::shared_ptr<PZRequest> request, PZRequestResultBlock handler,
                                     const platform::Dictionary& batchParameters, int behavior) {
  // Only Created is accepted: after setUrlRequest (UrlRequestSet) adding also throws, as it does
  // after start or cancel.
  checkState(state_ == PZRequestConnectionState::Created, "Requests must be added before starting or cancelling.");
  requests_.push_back(
      std::make_shared<PZRequestMetadata>(std::move(request), std::move(handler), batchParameters, behavior));
}

void PZRequestConnection::setErrorBehavior(int behavior) {
  // Each request's metadata takes the behavior current when it is added, so the setting is
  // accepted only while the list is empty.
  checkState(requests_.empty(), "Cannot set errorBehavior after requests have been added");
  errorBehavior_ = behavior;
}

std::shared_ptr<PZRequestMetadata> PZRequestConnection::getRequestMetadata(
    const std::shared_ptr<PZRequest>& request) const {
  // Matches by pointer identity and returns the first match, or null when the request was not
  // added here.
  for (const auto& metadata : requests_) {
    if (metadata->request() == request) return metadata;
  }
  return nullptr;
}

const std::string& PZRequestConnection::userAgent() {
  // Built on first call and never freed, so the returned reference stays valid for the rest of the
  // program, including during static destruction.
  static const auto* agent = new std::string(platform::format("%@.%@", "PZiOSSDK", "3.11.1"));
  return *agent;
}

std::string PZRequestConnection::description() const {
  // Lists the class name, this object's address, the request count and each request's own
  // description, separated by commas.
  std::string out = platform::format("<%@: %p, %lu request(s): (\n", "PZRequestConnection",
                                     static_cast<const void*>(this), requests_.size());
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    if (i > 0) out += ",\n";
    out += requests_[i]->request()->description();
  }
  return out + "\n)>";
}

// --- Starting and cancelling.

void PZRequestConnection::start() { startWithCacheIdentity(std::nullopt, false); }

void PZRequestConnection::startWithCacheIdentity(const std::optional<std::string>& cacheIdentity,
                                                 bool skipRoundtripIfCached) {
  // A lone request with a delegate takes the delegate path: it is marked Loading here and
  // completion goes to completeDeprecatedWithData instead of the handler chains.
  if (requests_.size() == 1 && requests_.front()->request()->delegate()) {
    deprecatedRequest_ = requests_.front()->request();
    deprecatedRequest_->setState(PZRequestState::Loading);
  }
  std::optional<platform::UrlRequest> request;
  std::optional<platform::Url> cacheKey;
  Body cachedData;
  if (cacheIdentity) {
    request = urlRequest();
    cacheKey = platform::Url::parse(platform::format(
        "PZRequestCache://%@/%@", platform::percentEscape(*cacheIdentity, platform::kAllReservedCharacters),
        platform::percentEscape(request->url().absoluteString(), platform::kAllReservedCharacters)));
    // The cache is read only when the caller asked to skip the round trip; otherwise the request
    // is sent and a 200 reply is stored under the same key.
    if (cacheKey && skipRoundtripIfCached) cachedData = PZURLConnection::getCache()->dataForURL(*cacheKey);
  } else if (!internalUrlRequest_) {
    // Piggybacks are added only when no custom URL request was set, no request is a REST call and
    // a non-empty batch app ID exists; a REST call in the list blocks them all.
    bool anyRest = false;
    for (const auto& metadata : requests_) anyRest = anyRest || metadata->request()->restMethod().has_value();
    const auto appID = batchAppID();
    if (!anyRest && appID && !appID->empty()) addPiggybackRequests();
  }
  // Built after the piggybacks were appended, so they are part of the body sent.
  if (!request) request = urlRequest();

  checkState(state_ == PZRequestConnectionState::Created || state_ == PZRequestConnectionState::UrlRequestSet,
             "Cannot call start again after calling start or cancel.");
  state_ = PZRequestConnectionState::Started;
  requestStartTime_ = PZUtility::currentTimeInMilliseconds();

  // A cached answer completes synchronously, before start returns, with no HTTP response;
  // completeWithResponse skips the status check for it.
  if (cachedData) {
    isResultFromCache_ = true;
    completeWithResponse(std::nullopt, cachedData, std::nullopt);
    return;
  }
  if (deprecatedRequest_) {
    if (auto delegate = deprecatedRequest_->delegate()) delegate->requestLoading(*deprecatedRequest_);
  }
  // The exchange keeps this connection alive until it has reported (a
  // caller may drop the connection it started); the URL connection lets its
  // handler go once it has been called or cancelled.
  auto self = shared_from_this();
  // The URL connection is kept in connection_ so cancel can stop it; completion resets the member,
  // releasing the URL connection.
  connection_ = PZURLConnection::create(
      std::move(*request), false,
      [self, cacheKey](PZURLConnection&, const std::optional<platform::Error>& error,
                       const std::optional<platform::HttpResponse>& response, const Body& data) {
        // Only a 200 reply with a body is cached, and only when a cache identity produced a valid
        // key; error replies never replace a stored answer.
        if (cacheKey && response && response->statusCode() == 200 && data) {
          PZURLConnection::getCache()->setData(data, *cacheKey);
        }
        self->completeWithResponse(response, data, error);
      });
}

void PZRequestConnection::cancel() {
  // Cancelling may release the URL connection's handler, which holds this connection; the local
  // reference keeps it alive until the call returns.
  auto keepAlive = shared_from_this();
  state_ = PZRequestConnectionState::Cancelled;
  // The member is moved out first, so connection_ is already empty when the URL connection is
  // cancelled.
  if (auto connection = std::move(connection_)) connection->cancel();
}

platform::UrlRequest PZRequestConnection::urlRequest() {
  // A custom request is sent as given except for the User-Agent header; it is logged with empty
  // body and attachment logs and no size.
  if (internalUrlRequest_) {
    internalUrlRequest_->setHeader("User-Agent", userAgent());
    PZLogger bodyless(logger_->loggingBehavior());
    PZLogger none(logger_->loggingBehavior());
    logRequest(*internalUrlRequest_, 0, bodyless, none);
    return *internalUrlRequest_;
  }
  // Each call rebuilds the request from the current list, and in doing so rewrites every request's
  // parameters.
  return requestWithBatch();
}

void PZRequestConnection::setUrlRequest(platform::UrlRequest request) {
  // May be called more than once before start; the last request set wins, and it replaces the
  // batch built from the added requests.
  checkState(state_ == PZRequestConnectionState::Created || state_ == PZRequestConnectionState::UrlRequestSet,
             "Cannot set urlRequest after starting or cancelling.");
  state_ = PZRequestConnectionState::UrlRequestSet;
  internalUrlRequest_ = std::move(request);
}

// --- Piggyback requests.

void PZRequestConnection::addPiggybackRequests() {
  // Distinct sessions in request order, compared by pointer, so a session shared by several
  // requests gets at most one extension and one refresh.
  std::vector<std::shared_ptr<PZRequestSession>> sessions;
  for (const auto& metadata : requests_) {
    const auto& session = metadata->request()->session();
    if (session && std::find(sessions.begin(), sessions.end(), session) == sessions.end()) sessions.push_back(session);
  }
  for (const auto& session : sessions) {
    // Stops as soon as the list has grown past kMaxPiggybackRequestCount; the limit is checked
    // again before the refresh because the extension just added may have reached it.
    if (requests_.size() > kMaxPiggybackRequestCount) return;
    if (session->shouldExtendAccessToken()) addRequestToExtendTokenForSession(session, *this);
    if (requests_.size() <= kMaxPiggybackRequestCount && session->shouldRefreshPermissions()) {
      addRequestToRefreshPermissionsSession(session, *this);
    }
  }
}

void PZRequestConnection::addRequestToExtendTokenForSession(const std::shared_ptr<PZRequestSession>& session,
                                                            PZRequestConnection& connection) {
  // A token extension is a GET of a REST method with no parameters; its handler takes the session
  // from the capture, not from the reply.
  auto request = PZRequest::forRestMethod(session, kExtendTokenRestMethod, {}, "GET");
  connection.addRequest(request, [session](const std::shared_ptr<PZRequestConnection>&, const platform::Value& result,
                                           const std::optional<platform::Error>&) {
    const platform::Value token = replyMember(result, kConnectionAccessTokenKey);
    const platform::Value expiresAt = replyMember(result, "expires_at");
    // A token that is present but not a string drops the reply; a missing token still passes, and
    // the session is refreshed with no token and only a new expiry.
    if (!token.isNull() && !token.isString()) return;
    const double seconds = replyDouble(expiresAt);
    // A missing or zero expiry drops the reply. Example:
    // {"access_token":"abc","expires_at":"3600"} refreshes the session with token "abc" and a date
    // 3600 seconds from the epoch.
    if (expiresAt.isNull() || seconds == 0) return;
    session->refreshAccessToken(token.isString() ? std::optional<std::string>(token.asString()) : std::nullopt,
                                platform::Date::fromSeconds(seconds));
  });
}

void PZRequestConnection::addRequestToRefreshPermissionsSession(const std::shared_ptr<PZRequestSession>& session,
                                                                PZRequestConnection& connection) {
  auto request = std::make_shared<PZRequest>(session, std::string("me/permissions"), platform::Dictionary{}, "GET");
  // Closing is switched off so that a failed permissions read does not close the session in the
  // delivery chain (shouldCloseRequestSession checks this flag).
  request->setCanCloseSessionOnError(false);
  connection.addRequest(request, [session](const std::shared_ptr<PZRequestConnection>&, const platform::Value& result,
                                           const std::optional<platform::Error>& error) {
    // Errors and an empty or missing "data" leave the session's permissions unchanged.
    if (error) return;
    const platform::Value data = replyMember(result, "data");
    if (replyElementCount(data) == 0) return;
    // The member names of the first element are the permission list. Example: data
    // [{"email":1,"publish":1}] refreshes with "email" and "publish".
    session->refreshPermissions(replyMemberNames(replyElementAt(data, 0)));
  });
}

// --- Building the URL request.

std::optional<std::string> PZRequestConnection::batchAppID() const {
  // The first session with a non-empty app ID, in request order, wins; otherwise the default
  // setting, which may be absent or empty and is checked by each caller.
  for (const auto& metadata : requests_) {
    const auto& session = metadata->request()->session();
    if (session && !session->appID().empty()) return session->appID();
  }
  return PZSettings::defaultAppID();
}

std::string PZRequestConnection::urlStringForSingleRequest(PZRequest& request, bool forBatch) {
  // Writes into the request's own parameters, so format, sdk, the restricted flag and the token
  // stay on the request; a rebuild sets the same keys again.
  platform::Dictionary& params = request.parameters();
  params.set("format", "json");
  params.set("sdk", "ios");
  if (PZSettings::restrictedTreatment() == PZRestrictedTreatment::Yes) params.set("restricted_treatment", "1");
  if (const auto& session = request.session()) {
    const std::string token = session->accessTokenForRequests();
    // An empty token adds no parameter. A token sent is registered for masking in log lines unless
    // access-token logging is enabled.
    if (!token.empty()) {
      params.set(kConnectionAccessTokenKey, token);
      if (!PZSettings::isLoggingBehaviorEnabled(kPZLoggingBehaviorAccessTokens)) {
        PZLogger::registerStringToReplace(token, kPZAccessTokenReplacement);
      }
    }
  }
  const std::string method = platform::toUpperAscii(request.HTTPMethod());
  std::string base;
  // REST calls go to the api host's method path, or "method/<name>" inside a batch; graph paths in
  // a batch are relative with no host.
  if (request.restMethod()) {
    base = (forBatch ? std::string(kBatchRestBase) : PZUtility::buildPlazaUrlWithPre("https://api.", "/method/")) +
           *request.restMethod();
  } else if (forBatch) {
    base = request.graphPath().value_or("");
  } else {
    const std::string path = request.graphPath().value_or("");
    // A video upload is a POST whose lower-cased path ends in "/videos" and has two pieces:
    // "me/videos" goes to the video host, while "123/albums/videos" (three pieces) goes to the
    // graph host.
    const bool videoUpload = method == "POST" && platform::endsWith(platform::toLowerAscii(path), "/videos") &&
                             platform::split(path, "/").size() == 2;
    base = PZUtility::buildPlazaUrlWithPre(videoUpload ? "https://graph-video." : "https://graph.", "/") + path;
  }
  if (!forBatch && method == "POST") {
    // A POST sends its token in the body alone: a URL is kept in server and
    // proxy logs.
    platform::Dictionary inQuery = params;
    // The token stays in the request's parameters; for a single POST, requestWithBatch appends
    // every string parameter as a form field, and that is how the token reaches the body.
    inQuery.remove(kConnectionAccessTokenKey);
    return PZRequest::serializeURL(base, inQuery, request.HTTPMethod());
  }
  // GETs and batch entries keep the token in the query, so each batch entry carries its own
  // session's token in its relative URL.
  return PZRequest::serializeURL(base, params, request.HTTPMethod());
}

namespace {

// Plain values as form fields (when asked), then images and data as parts.
void appendAttachments(const platform::Dictionary& attachments, PZRequestBody& body, bool addFormData,
                       PZLogger& formLogger, PZLogger& attachmentLogger) {
  // Only string values become form fields; numbers and other plain values are not appended by this
  // function.
  if (addFormData) {
    for (const auto& [name, value] : attachments) {
      if (value.isString()) body.appendWithKeyFormValue(name, value.asString(), &formLogger);
    }
  }
  for (const auto& [name, value] : attachments) {
    // Image conversion is tried before the data check, so a value that converts to an image is
    // sent as an image part.
    if (auto image = platform::imageFromValue(value)) {
      body.appendWithKeyImageValue(name, *image, &attachmentLogger);
    } else if (value.isData()) {
      body.appendWithKeyDataValue(name, value.asData(), &attachmentLogger);
    }
  }
}

}  // namespace

platform::UrlRequest PZRequestConnection::requestWithBatch() {
  PZRequestBody body;
  PZLogger bodyLogger(logger_->loggingBehavior());
  PZLogger attachmentLogger(logger_->loggingBehavior());
  // An empty list throws before anything is built.
  if (requests_.empty()) throw platform::Exception(kPZInvalidOperationException, kMissingRequestReason);

  std::string address;
  std::string method;
  // A single request's parameters become form fields only for a POST; attachments are appended as
  // parts in every case.
  if (requests_.size() == 1) {
    PZRequest& request = *requests_.front()->request();
    address = urlStringForSingleRequest(request, false);
    method = platform::toUpperAscii(request.HTTPMethod());
    appendAttachments(request.parameters(), body, method == "POST", bodyLogger, attachmentLogger);
    if (request.graphObject()) {
      // The absolute URL's path is used when it parses, so the open-graph check sees a leading "/"
      // form such as "/me/app:cook"; the graph path is the fallback.
      const auto parsed = platform::Url::parse(address);
      processGraphObject(request.graphObject(), parsed ? parsed->path() : request.graphPath().value_or(""),
                         [&](const std::string& key, const std::string& value) {
                           body.appendWithKeyFormValue(key, value, &bodyLogger);
                         });
    }
  } else {
    const auto appID = batchAppID();
    // A batch needs an app ID from some session or the default setting; without it the whole start
    // throws.
    if (!appID || appID->empty()) throw platform::Exception(kPZInvalidOperationException, kMissingBatchAppIDReason);
    body.appendWithKeyFormValue("batch_app_id", *appID, &bodyLogger);

    platform::Array entries;
    platform::Dictionary attachments;
    for (const auto& metadata : requests_) {
      PZRequest& request = *metadata->request();
      // An entry starts from the request's batch parameters, such as its "name", and adds its
      // relative URL and method.
      platform::Dictionary entry = metadata->batchParameters();
      const std::string relativeUrl = urlStringForSingleRequest(request, true);
      entry.set("relative_url", relativeUrl);
      entry.set("method", request.HTTPMethod());
      std::vector<std::string> names;
      for (const auto& [name, value] : request.parameters()) {
        if (!isAttachment(value)) continue;
        // File names are numbered across the whole batch: two requests with one image each give
        // "file0" and "file1", and each entry lists its own names in "attached_files"; the
        // original parameter names are not sent.
        const std::string fileName = platform::format("%@%lu", "file", attachments.size());
        attachments.set(fileName, value);
        names.push_back(fileName);
      }
      if (!names.empty()) entry.set("attached_files", platform::join(names, ","));
      if (request.graphObject()) {
        std::string pairs;
        bool first = true;
        // A graph object in a batch becomes the entry's "body" as URL-encoded pairs,
        // "k1=v1&k2=v2", with the first pair having no leading "&".
        processGraphObject(request.graphObject(), relativeUrl, [&](const std::string& key, const std::string& value) {
          pairs += platform::format("%@%@=%@", first ? "" : "&", key, PZUtility::stringByURLEncodingString(value));
          first = false;
        });
        entry.set("body", pairs);
      }
      entries.push_back(std::move(entry));
    }
    body.appendWithKeyFormValue(
        "batch", platform::valueOrNone(PZUtility::simpleJSONEncode(platform::Value(entries))).value_or("[]"),
        &bodyLogger);
    // Batch attachments go as parts only; form fields for a batch are just batch_app_id and batch.
    appendAttachments(attachments, body, false, bodyLogger, attachmentLogger);
    // A batch is always a POST to the graph host root.
    address = PZUtility::buildPlazaUrlWithPre("https://graph.");
    method = "POST";
  }

  const auto url = platform::Url::parse(address);
  // An address that does not parse throws with the address in the reason.
  if (!url) {
    throw platform::Exception(kPZInvalidOperationException,
                              platform::format("PZRequestConnection: the request URL %@ is not valid.", address));
  }
  // The platform's own cache is bypassed; cached answers come only from the keyed disk cache in
  // startWithCacheIdentity.
  platform::UrlRequest request(*url, platform::UrlCachePolicy::ReloadIgnoringLocalCacheData);
  request.setTimeout(platform::Duration(timeout_));
  request.setMethod(method);
  // The size is logged in whole kilobytes: 3000 bytes logs as 2 kB, and a body under 1024 bytes
  // logs no size at all.
  const std::size_t bodyLength = body.data().size();
  request.setBody(body.data());
  request.setHeader("User-Agent", userAgent());
  request.setHeader("Content-Type", body.contentType());
  logRequest(request, bodyLength / 1024, bodyLogger, attachmentLogger);
  return request;
}

void PZRequestConnection::logRequest(const platform::UrlRequest& request, std::size_t bodyLengthKb,
                                     const PZLogger& bodyLogger, const PZLogger& attachmentLogger) {
  // Nothing is formatted unless this connection's logger is active.
  if (!logger_->isActive()) return;
  logger_->appendFormat("Request <#%lu>:\n", logger_->loggerSerialNumber());
  logger_->appendKey("URL", request.url().absoluteString());
  logger_->appendKey("Method", request.method());
  logger_->appendKey("UserAgent", request.header("User-Agent").value_or(""));
  logger_->appendKey("MIME", request.header("Content-Type").value_or(""));
  if (bodyLengthKb > 0) logger_->appendKey("Body Size", platform::format("%lu kB", bodyLengthKb));
  logger_->appendKey("Body (w/o attachments)", bodyLogger.contents());
  logger_->appendKey("Attachments", attachmentLogger.contents());
  logger_->appendString("\n");
  logger_->emitToNSLog();
}

// --- Graph objects as form fields.

void PZRequestConnection::processGraphObject(const std::shared_ptr<PZGraphObject>& graphObject,
                                             const std::string& path, const GraphObjectAction& action) {
  // A null object adds no fields.
  if (!graphObject) return;
  bool isOpenGraphAction = false;
  if (platform::startsWith(path, "me/") || platform::startsWith(path, "/me/")) {
    const std::size_t colon = path.find(':');
    const std::size_t question = path.find('?');
    // An open-graph action path starts with "me/" or "/me/" and has a colon at index 4 or later,
    // before any "?": "me/app:cook" (colon at 6) qualifies, "me/feed?x=a:b" does not.
    isOpenGraphAction = colon != std::string::npos && colon >= 4 && (question == std::string::npos || question > colon);
  }
  for (const auto& key : graphObject->keyEnumerator()) {
    // Only the "image" member of an action is expanded by value; every other member is reduced as
    // usual.
    processGraphObjectPropertyKey(key, graphObject->objectForKey(key), action, isOpenGraphAction && key == "image");
  }
}

void PZRequestConnection::processGraphObjectPropertyKey(const std::string& key, const platform::Value& value,
                                                        const GraphObjectAction& action, bool passByValue, int depth) {
  const auto cannotSerialize = [&] {
    PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorDeveloperErrors,
                                       "PZRequestConnection: cannot serialize %@ for graph request", value);
  };
  // Objects inside themselves, or nested past reason, would recurse without
  // end: what lies deeper is left out.
  if (depth > kMaxGraphObjectDepth) {
    cannotSerialize();
    return;
  }
  if (auto object = value.asObject<PZGraphObject>()) {
    // An object provisioned for posting is sent whole as JSON text under its key; if encoding
    // fails the key is left out.
    if (object->provisionedForPost()) {
      if (auto text = PZUtility::simpleJSONEncode(value)) action(key, *text);
    } else if (passByValue) {
      // Members expand as key[subkey], so "image" gives "image[url]" and the like; expansion stops
      // after one level because nested calls pass false.
      for (const auto& subkey : object->keyEnumerator()) {
        processGraphObjectPropertyKey(platform::format("%@[%@]", key, subkey), object->objectForKey(subkey), action,
                                      false, depth + 1);
      }
    } else if (const platform::Value id = object->objectForKey("id"); id.isString() || id.isNumber()) {
      action(key, id.isString() ? id.asString().str() : id.description());
    } else if (const platform::Value url = object->objectForKey("url"); url.isString()) {
      action(key, url.asString());
    }
  } else if (value.isString()) {
    action(key, value.asString());
  } else if (value.isNumber()) {
    action(key, value.description());
  } else if (value.isArray() || value.asObject<PZGraphObjectArray>()) {
    const std::size_t count = replyElementCount(value);
    for (std::size_t i = 0; i < count; ++i) {
      processGraphObjectPropertyKey(platform::format("%@[%lu]", key, i), replyElementAt(value, i), action, passByValue,
                                    depth + 1);
    }
  } else {
    // Any other kind of value is logged as a developer error and left out.
    cannotSerialize();
  }
}

// --- One call.

namespace {

std::shared_ptr<PZRequestConnection> startedRequest(const std::shared_ptr<PZRequest>& request,
                                                    PZRequestResultBlock handler) {
  // A null request starts nothing and returns null; the handler is never called.
  if (!request) return nullptr;
  return request->startWithCompletionHandler(std::move(handler));
}

}  // namespace

// Each starter below builds one request from the given values and starts it on its own connection
// with the handler.
std::shared_ptr<PZRequestConnection> PZRequestConnection::startForMe(PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestForMe(), std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startForMyFriends(PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestForMyFriends(), std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startForUploadPhoto(const platform::Image& photo,
                                                                              PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestForUploadPhoto(photo), std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startForPostStatusUpdate(std::string_view message,
                                                                                   PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestForPostStatusUpdate(message), std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startForPostStatusUpdate(std::string_view message,
                                                                                   const platform::Value& place,
                                                                                   const platform::Array& tags,
                                                                                   PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestForPostStatusUpdate(message, place, tags), std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startForPlacesSearch(PZLocationCoordinate coordinate,
                                                                               long radiusInMeters, long resultsLimit,
                                                                               std::string_view searchText,
                                                                               PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestForPlacesSearch(coordinate, radiusInMeters, resultsLimit, searchText),
                        std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startForCustomAudienceThirdPartyID(
    const std::shared_ptr<PZRequestSession>& session, PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestForCustomAudienceThirdPartyID(session), std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startForCustomAudienceThirdPartyID(
    PZRequestResultBlock handler) {
  // Passes whatever session activeRequestSessionIfOpen returns, which may be null, to the
  // session-taking overload.
  return startForCustomAudienceThirdPartyID(activeRequestSessionIfOpen(), std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startForDeleteObject(const platform::Value& object,
                                                                               PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestForDeleteObject(object), std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startForPostWithGraphPath(
    std::string graphPath, std::shared_ptr<PZGraphObject> graphObject, PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestForPostWithGraphPath(std::move(graphPath), std::move(graphObject)),
                        std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startWithGraphPath(std::string graphPath,
                                                                             const platform::Dictionary& parameters,
                                                                             std::optional<std::string> httpMethod,
                                                                             PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestWithGraphPath(std::move(graphPath), parameters, std::move(httpMethod)),
                        std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startWithGraphPath(std::string graphPath,
                                                                             PZRequestResultBlock handler) {
  return startWithGraphPath(std::move(graphPath), {}, std::nullopt, std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startForPostOpenGraphObject(
    const std::shared_ptr<PZGraphObject>& object, PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestForPostOpenGraphObject(object), std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startForPostOpenGraphObject(
    platform::Value type, platform::Value title, platform::Value image, platform::Value url,
    platform::Value description, const platform::Value& objectProperties, PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestForPostOpenGraphObject(std::move(type), std::move(title), std::move(image),
                                                                 std::move(url), std::move(description),
                                                                 objectProperties),
                        std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startForUpdateOpenGraphObject(
    const std::shared_ptr<PZGraphObject>& object, PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestForUpdateOpenGraphObject(object), std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startForUpdateOpenGraphObject(
    const platform::Value& objectId, platform::Value title, platform::Value image, platform::Value url,
    platform::Value description, const platform::Value& objectProperties, PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestForUpdateOpenGraphObject(objectId, std::move(title), std::move(image),
                                                                   std::move(url), std::move(description),
                                                                   objectProperties),
                        std::move(handler));
}

std::shared_ptr<PZRequestConnection> PZRequestConnection::startForUploadStagingResource(const platform::Image& image,
                                                                                        PZRequestResultBlock handler) {
  return startedRequest(PZRequest::requestForUploadStagingResource(image), std::move(handler));
}

// --- Completion.

namespace {

// Any 2xx status counts as success.
bool isSuccessfulStatus(int status) { return status >= 200 && status < 300; }

bool isServerErrorObject(const platform::Dictionary& entry) {
  // Any one of these keys marks a server error, even inside a 200 reply.
  for (const char* key : {"error", "error_code", "error_msg", "error_reason"}) {
    if (entry.contains(key)) return true;
  }
  return false;
}

// Text that is no JSON object or array ("true", a bare number) is handed on
// inside a dictionary under kNonJsonResultKey.
platform::Value parseJSONOrOtherwise(const std::string& text, const std::optional<platform::Error>& error) {
  // No parsing happens once an error is known; the result is null.
  if (error) return platform::Value();
  if (auto parsed = PZUtility::simpleJSONDecode(text)) return *parsed;
  // Text that fails to decode is kept, wrapped under kNonJsonResultKey, so handlers still get the
  // raw text.
  return platform::Dictionary{{kNonJsonResultKey, text}};
}

struct CodeAndSubcode {
  long code = 0;
  long subcode = 0;
};

CodeAndSubcode codesAt(const platform::Error& error, std::size_t index) {
  // Both codes start at zero and keep that value unless the error utility writes them.
  CodeAndSubcode codes;
  PZErrorUtility::pzerrorGetCodeValueForError(error, index, &codes.code, &codes.subcode);
  return codes;
}

bool isInsufficientPermissionError(const platform::Error& error, std::size_t index) {
  return codesAt(error, index).code == 200;
}

bool isInvalidSessionError(const platform::Error& error, std::size_t index) {
  const CodeAndSubcode codes = codesAt(error, index);
  // Only the ReopenSession category counts as an invalid session.
  return PZErrorUtility::pzerrorCategoryFromError(error, codes.code, codes.subcode).kind ==
         PZErrorCategoryKind::ReopenSession;
}

bool isPasswordChangeError(const platform::Error& error, std::size_t index) {
  return codesAt(error, index).subcode == kPZErrorSubcodePasswordChanged;
}

bool isExpiredTokenError(const platform::Error& error, std::size_t index) {
  return codesAt(error, index).subcode == kPZErrorSubcodeExpiredToken;
}

bool hasSystemAccountToken(const std::shared_ptr<PZRequestSession>& session) {
  return session && session->hasSystemAccountToken();
}

}  // namespace

platform::Error PZRequestConnection::errorWithCode(long code, int statusCode, const platform::Value& parsed,
                                                   const std::optional<platform::Error>& innerError,
                                                   const std::optional<std::string>& message) const {
  // The HTTP status is always stored; the parsed reply, inner error and message are stored only
  // when given.
  platform::Dictionary userInfo{{kPZErrorHTTPStatusCodeKey, statusCode}};
  if (!parsed.isNull()) userInfo.set(kPZErrorParsedJSONResponseKey, parsed);
  if (innerError) userInfo.set(kPZErrorInnerErrorKey, platform::errorValue(*innerError));
  if (message) userInfo.set(platform::kLocalizedDescriptionKey, *message);
  std::shared_ptr<PZRequestSession> shared;
  bool oneSession = true;
  // The session is attached only when every request that has one shares it: sessions A, A and none
  // attach A; A and B attach nothing.
  for (const auto& metadata : requests_) {
    const auto& session = metadata->request()->session();
    if (!session) continue;
    if (shared && shared != session) oneSession = false;
    shared = session;
  }
  if (shared && oneSession) {
    userInfo.set(kPZErrorSessionKey, platform::Value(std::dynamic_pointer_cast<platform::Object>(shared)));
  }
  return platform::Error(kPZErrorDomain, code, std::move(userInfo));
}

std::optional<platform::Error> PZRequestConnection::checkConnectionError(const std::optional<platform::Error>& error,
                                                                         int statusCode,
                                                                         const platform::Value& parsed) const {
  // Errors already in this domain pass through unchanged.
  if (error && error->domain() == kPZErrorDomain) return error;
  if (!error && isSuccessfulStatus(statusCode)) return std::nullopt;
  PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorPZRequests, "Error: HTTP status code: %lu",
                                     static_cast<unsigned long>(statusCode));
  // Any other error, or a status outside 2xx, becomes an HTTPError that keeps the status, the
  // parsed reply and the original error: a 404 with no error gives HTTPError with status 404.
  return errorWithCode(static_cast<long>(PZRequestConnectionErrorCode::HTTPError), statusCode, parsed, error,
                       std::nullopt);
}

std::optional<platform::Error> PZRequestConnection::errorFromResult(const platform::Value& result) const {
  // Only dictionaries can carry an entry's error; arrays, strings and nulls give none.
  if (!result.isDictionary()) return std::nullopt;
  const platform::Dictionary& entry = result.asDictionary();
  if (isServerErrorObject(entry)) {
    return errorWithCode(static_cast<long>(PZRequestConnectionErrorCode::ServerErrorObject), 200, result,
                         std::nullopt, std::nullopt);
  }
  // An entry's "code" is checked as an HTTP status: {"code":400,"body":{…}} gives HTTPError with
  // status 400 and the entry as parsed reply.
  const platform::Value& code = entry.get("code");
  if (code.isNull()) return std::nullopt;
  return checkConnectionError(std::nullopt, static_cast<int>(code.asInt()), result);
}

platform::Error PZRequestConnection::unpackIndividualJSONResponseError(const platform::Error& error) const {
  const platform::Value& parsed = error.userInfo().get(kPZErrorParsedJSONResponseKey);
  // When the attached reply is an array (the whole batch, as attached in completeWithResponse), it
  // is replaced by its first element, or null for an empty array; code, status, inner error and
  // message are kept.
  if (!parsed.isArray()) return error;
  const platform::Value first = parsed.asArray().empty() ? platform::Value() : parsed.asArray().front();
  const platform::Value& description = error.userInfo().get(platform::kLocalizedDescriptionKey);
  return errorWithCode(error.code(), static_cast<int>(error.userInfo().get(kPZErrorHTTPStatusCodeKey).asInt()), first,
                       platform::errorFromValue(error.userInfo().get(kPZErrorInnerErrorKey)),
                       description.isString() ? std::optional<std::string>(description.asString()) : std::nullopt);
}

platform::Array PZRequestConnection::parseJSONResponse(const Body& data, std::optional<platform::Error>& error,
                                                       int statusCode) {
  const platform::Value parsed = parseJSONOrOtherwise(replyText(data), error);
  // A single request's whole reply becomes one entry {"code": status, "body": reply}, the same
  // shape a batch reply has per element.
  if (requests_.size() == 1) return platform::Array{platform::Dictionary{{"code", statusCode}, {"body", parsed}}};
  // A batch reply that is not an array sets ResultCountMismatch and gives no results.
  if (!parsed.isArray()) {
    error = errorWithCode(static_cast<long>(PZRequestConnectionErrorCode::ResultCountMismatch), statusCode,
                          platform::Value(), std::nullopt, std::nullopt);
    return {};
  }
  platform::Array results;
  for (const auto& entry : parsed.asArray()) {
    // Non-dictionary elements, such as null for an entry with no answer, are kept as they are so
    // results stay aligned with requests.
    if (!entry.isDictionary()) {
      results.push_back(entry);
      continue;
    }
    platform::Dictionary copy;
    for (const auto& [key, value] : entry.asDictionary()) {
      // An entry's "body" string is decoded here; other members are copied as they are.
      copy.set(key, key == "body" && value.isString() ? parseJSONOrOtherwise(value.asString(), error) : value);
    }
    results.push_back(std::move(copy));
  }
  return results;
}

void PZRequestConnection::registerRepliedTokens(const platform::Array& results) const {
  // With access-token logging enabled, replied tokens are left readable.
  if (PZSettings::isLoggingBehaviorEnabled(kPZLoggingBehaviorAccessTokens)) return;
  for (const auto& entry : results) {
    if (!entry.isDictionary()) continue;
    const platform::Value& body = entry.asDictionary().get("body");
    if (!body.isDictionary()) continue;
    const platform::Value& token = body.asDictionary().get(kConnectionAccessTokenKey);
    if (token.isString() && !token.asString().empty()) {
      PZLogger::registerStringToReplace(token.asString(), kPZAccessTokenReplacement);
    }
  }
}

void PZRequestConnection::completeWithResponse(const std::optional<platform::HttpResponse>& response,
                                               const Body& data, std::optional<platform::Error> error) {
  auto keepAlive = shared_from_this();
  // A cancelled connection stays Cancelled but still parses the reply and delivers results; any
  // other state than Started here throws.
  if (state_ != PZRequestConnectionState::Cancelled) {
    checkState(state_ == PZRequestConnectionState::Started,
               platform::format("Unexpected state %d in completeWithResponse", static_cast<int>(state_)));
    state_ = PZRequestConnectionState::Completed;
  }
  // A cached answer has no response, so it is treated as status 200.
  int statusCode = 200;
  if (response) {
    urlResponse_ = response;
    statusCode = response->statusCode();
    // An image MIME type becomes a NonTextResponse error with status 0, and the body is not
    // parsed.
    if (!error && platform::startsWith(response->mimeType(), "image")) {
      error = errorWithCode(static_cast<long>(PZRequestConnectionErrorCode::NonTextResponse), 0, platform::Value(),
                            std::nullopt,
                            std::string("Response is a non-text MIME type; endpoints that return images and other "
                                        "binary data should be fetched using NSURLRequest and NSURLConnection"));
    }
  }
  platform::Array results;
  if (!error) results = parseJSONResponse(data, error, statusCode);
  // A cached answer (data without a response) has no status to check.
  if (response || !data) {
    // With no response and no data (a failed transfer) the check still runs; an error with the
    // default 200 status then becomes an HTTPError.
    error = checkConnectionError(error, statusCode, results.empty() ? platform::Value() : platform::Value(results));
  }
  // A successful reply must give exactly one result per request; the parsed results travel with
  // the mismatch error.
  if (!error && results.size() != requests_.size()) {
    PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorPZRequests, "Expected %lu results, got %lu",
                                       requests_.size(), results.size());
    error = errorWithCode(static_cast<long>(PZRequestConnectionErrorCode::ResultCountMismatch), statusCode,
                          platform::Value(results), std::nullopt, std::nullopt);
  }
  // A token in a reply (a token extension's) is masked before any line can
  // show it.
  registerRepliedTokens(results);
  if (error) {
    PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorPZRequests, "Response <#%lu> <Error>:\n%@\n%@\n",
                                       logger_->loggerSerialNumber(), error->localizedDescription(),
                                       platform::Value(error->userInfo()));
  } else {
    // The duration is measured from requestStartTime_, set in start; the size is in whole
    // kilobytes.
    PZLogger::singleShotLogEntryFormat(
        kPZLoggingBehaviorPZRequests, "Response <#%lu>\nDuration: %lu msec\nSize: %lu kB\nResponse Body:\n%@\n\n",
        logger_->loggerSerialNumber(),
        static_cast<unsigned long>(PZUtility::currentTimeInMilliseconds() - requestStartTime_),
        data ? data->size() / 1024 : 0, platform::Value(results));
  }
  // The delegate path and the handler chains are exclusive; exactly one of them reports.
  if (deprecatedRequest_) {
    completeDeprecatedWithData(data, results, error);
  } else {
    completeWithResults(results, error);
  }
  // Dropping the URL connection releases its handler and, with it, that handler's reference to
  // this connection.
  connection_.reset();
}

bool PZRequestConnection::shouldCloseRequestSession(const PZRequest& request) {
  // A session is closed on error only if one exists, the request allows it and the session is not
  // repairing.
  return request.canCloseSessionOnError() && request.session() && !request.session()->isRepairing();
}

void PZRequestConnection::completeWithResults(const platform::Array& results,
                                              const std::optional<platform::Error>& error) {
  // A new retry manager is made for each completion; it holds only a weak reference to this
  // connection.
  retryManager_ = std::make_shared<PZRequestConnectionRetryManager>(weak_from_this());
  std::vector<std::shared_ptr<PZTask>> chains;
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    const platform::Value result = i < results.size() ? results[i] : platform::Value();
    // A connection-wide error replaces every entry's own error, so all handlers then receive it.
    const std::optional<platform::Error> entryError = error ? error : errorFromResult(result);
    std::optional<platform::Error> delivered;
    if (entryError) delivered = unpackIndividualJSONResponseError(*entryError);
    platform::Value deliveredResult;
    // Results are delivered only without an error; a dictionary body is wrapped as a graph object
    // when possible, any other body is passed raw.
    if (!delivered && result.isDictionary()) {
      const platform::Value& body = result.asDictionary().get("body");
      if (auto object = PZGraphObject::graphObjectWrappingDictionary(body)) {
        deliveredResult = platform::Value(std::static_pointer_cast<platform::Object>(object));
      } else {
        deliveredResult = body;
      }
    }
    // The index is the entry's own position only for a connection-wide error, whose parsed reply
    // holds every entry; an entry's own error is read at index 0.
    chains.push_back(deliveryChain(requests_[i], deliveredResult, delivered, entryError, error, error ? i : 0));
  }
  auto self = shared_from_this();
  // Retries run on the main queue only after every request's chain has finished.
  PZTask::taskDependentOnTasks(chains)->dependentTaskWithBlock(
      [self](const std::shared_ptr<PZTask>&) {
        if (self->retryManager_) self->retryManager_->performRetries();
        return platform::Value();
      },
      platform::DispatchQueue::main());
}

std::shared_ptr<PZTask> PZRequestConnection::deliveryChain(const std::shared_ptr<PZRequestMetadata>& metadata,
                                                           const platform::Value& result,
                                                           const std::optional<platform::Error>& delivered,
                                                           const std::optional<platform::Error>& entryError,
                                                           const std::optional<platform::Error>& connectionError,
                                                           std::size_t index) {
  const auto main = platform::DispatchQueue::main();
  auto self = shared_from_this();
  auto request = metadata->request();
  auto session = request->session();
  // Decided once, before any task runs, from the session as it is now.
  const bool systemAccount = hasSystemAccountToken(session);
  // Set once a renewed token has answered the handler already.
  auto answered = std::make_shared<bool>(false);
  using Antecedent = std::shared_ptr<PZTask>;
  std::shared_ptr<PZTask> task = PZTask::taskWithResult(platform::Value());

  // A system-account session with insufficient permission renews its system authorization before
  // the handler runs.
  if (systemAccount && connectionError && isInsufficientPermissionError(*connectionError, index)) {
    task = task->dependentTaskWithBlock(
        [session](const Antecedent&) { return platform::Value(session->renewSystemAuthorizationAsTask()); }, main);
  } else if (entryError && isInvalidSessionError(*entryError, index)) {
    if (systemAccount) {
      // An expired token that can be renewed without UI goes through renewal, then access; the
      // handler is answered early with a retry error only when a string token comes back.
      if (isExpiredTokenError(*entryError, index) && session->canRequestSystemAccessWithoutUI()) {
        task = task->dependentTaskWithBlock(
                       [session](const Antecedent&) {
                         return platform::Value(session->renewSystemAuthorizationAsTask());
                       },
                       main)
                   ->dependentTaskWithBlock(
                       [session](const Antecedent& renewal) {
                         const platform::Value renewed = renewal->result();
                         // Access is requested only when the renewal finished without error and
                         // returned the number 0; otherwise the chain continues with no token, and
                         // the session may then be closed.
                         if (renewal->error() || !renewed.isNumber() || renewed.asInt() != 0) return platform::Value();
                         return platform::Value(session->requestSystemAccessAsTask());
                       },
                       main)
                   ->dependentTaskWithBlock(
                       [self, metadata, session, result, delivered, answered](const Antecedent& access) {
                         const platform::Value token = access->error() ? platform::Value() : access->result();
                         if (!token.isString()) return platform::Value();
                         // The new token gets a distant-future expiry; marking the request
                         // answered stops both the session close and the final handler call.
                         session->refreshAccessToken(token.asString(), platform::kDistantFuture);
                         metadata->invokeCompletionHandlerForConnection(self, result,
                                                                        PZErrorUtility::pzerrorForRetry(delivered));
                         *answered = true;
                         return platform::Value();
                       },
                       main);
      } else if (isPasswordChangeError(*entryError, index)) {
        // A changed password forces a blocking renewal of the system account and does not answer
        // the handler.
        task = task->dependentTaskWithBlock(
            [session](const Antecedent&) {
              session->forceBlockingSystemRenew();
              return platform::Value();
            },
            main);
      } else {
        task = task->dependentTaskWithBlock(
            [session](const Antecedent&) { return platform::Value(session->renewSystemAuthorizationAsTask()); }, main);
      }
    }
    // Every invalid-session chain ends here; the session is closed with the delivered error unless
    // the handler was already answered or shouldCloseRequestSession refuses.
    task = task->dependentTaskWithBlock(
        [request, session, delivered, answered](const Antecedent&) {
          if (!*answered && shouldCloseRequestSession(*request)) session->closeAndClearTokenInformation(delivered);
          return platform::Value();
        },
        main);
  } else if (session && session->shouldExtendAccessToken()) {
    task = task->dependentTaskWithBlock(
        [session](const Antecedent&) {
          auto extension = PZRequestConnection::create();
          addRequestToExtendTokenForSession(session, *extension);
          extension->start();
          return platform::Value();
        },
        main);
  }
  // Every chain ends by calling the handler once, unless the renewed-token path already did.
  return task->dependentTaskWithBlock(
      [self, metadata, result, delivered, answered](const Antecedent&) {
        if (!*answered) metadata->invokeCompletionHandlerForConnection(self, result, delivered);
        return platform::Value();
      },
      main);
}

void PZRequestConnection::completeDeprecatedWithData(const Body& data, const platform::Array& results,
                                                     std::optional<platform::Error> error) {
  auto request = deprecatedRequest_;
  // The delegate sees only the first entry's "body", not the {"code","body"} wrapper.
  platform::Value body = results.empty() ? platform::Value() : results.front();
  if (body.isDictionary()) body = platform::Value(body.asDictionary().get("body"));
  auto response = urlResponse_;
  auto self = shared_from_this();
  // The captured connection stays alive until the delegate has been told.
  platform::DispatchQueue::main()->async([self, request, body, data, response, error]() mutable {
    auto delegate = request->delegate();
    // The response and raw bytes are reported before the body's own error keys are checked, so a
    // delegate may receive raw data and then a failure.
    if (!error) {
      if (delegate && response) delegate->didReceiveResponse(*request, *response);
      if (delegate) delegate->didLoadRawResponse(*request, data ? *data : platform::Bytes());
      error = self->errorFromResult(body);
      if (!error && delegate) delegate->didLoad(*request, body);
    }
    if (error) {
      // An invalid session marks the request's session as expired and closes it, if there is one.
      if (isInvalidSessionError(*error, 0)) {
        request->setSessionDidExpire(true);
        if (request->session()) request->session()->close();
      }
      request->setError(error);
      if (delegate) delegate->didFailWithError(*request, *error);
    }
    // The request ends Complete whether it loaded or failed.
    request->setState(PZRequestState::Complete);
  });
}

}  // namespace fv
