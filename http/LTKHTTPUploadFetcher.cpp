#include "http/LTKHTTPUploadFetcher.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "http/LTKHTTPFetcherService.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

using platform::Bytes;
using platform::Dictionary;
using platform::Error;
using platform::Url;
using platform::UrlRequest;
using platform::Value;

namespace {

// A chunk's fetcher: a 308 is the server's answer to the chunk ("resume
// incomplete"), never a redirect to follow with the body.
class UploadChunkFetcher final : public LTKHTTPFetcher {
 public:
  // The constructor is private, so chunk fetchers are only created here, already owned by a
  // shared_ptr.
  static std::shared_ptr<UploadChunkFetcher> make(UrlRequest request) {
    return std::shared_ptr<UploadChunkFetcher>(new UploadChunkFetcher(std::move(request)));
  }

  std::optional<UrlRequest> willSendRequest(platform::UrlConnection& connection, UrlRequest request,
                                            const platform::HttpResponse& redirectResponse) override {
    // Returning nullopt declines the redirect, so the 308 response stays the chunk's answer and
    // its Range header can be read.
    if (redirectResponse.statusCode() == 308) return std::nullopt;
    return LTKHTTPFetcher::willSendRequest(connection, std::move(request), redirectResponse);
  }

 private:
  explicit UploadChunkFetcher(UrlRequest request) : LTKHTTPFetcher(std::move(request)) {}
};

// Builds a status-domain error with the given HTTP code and attaches the response body under the
// status data key, but only when there is a non-empty body.
Error uploadStatusError(long code, const LTKData& body) {
  Dictionary userInfo;
  if (body && !body->empty()) userInfo.set(kLTKHTTPFetcherStatusDataKey, Value(*body));
  return Error(kLTKHTTPFetcherStatusDomain, code, std::move(userInfo));
}

bool isResumeIncomplete(const Error& error) {
  // Matches only a 308 in the status domain, so a transport error with code 308 in another domain
  // is not taken as "resume incomplete".
  return error.domain() == kLTKHTTPFetcherStatusDomain && error.code() == 308;
}

// The next offset a "Range: bytes=first-last" names (last + 1); nullopt
// when the header does not read so, runs backwards or overflows.
std::optional<std::uint64_t> nextOffsetFromRange(std::string_view text) {
  constexpr std::string_view prefix = "bytes=";
  // Example: "bytes=0-262143" passes this check, while "Bytes=0-1" and "0-1" return nullopt.
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  text.remove_prefix(prefix.size());
  std::uint64_t first = 0, last = 0;
  const char* end = text.data() + text.size();
  auto [afterFirst, e1] = std::from_chars(text.data(), end, first);
  // from_chars must read at least one digit, and the next character must be '-'. "bytes=-5" and
  // "bytes=7" both fail here.
  if (e1 != std::errc() || afterFirst == text.data() || afterFirst == end || *afterFirst != '-') return std::nullopt;
  auto [afterLast, e2] = std::from_chars(afterFirst + 1, end, last);
  // Trailing text after the last number, as in "bytes=0-9,20-29", is refused rather than ignored.
  if (e2 != std::errc() || afterLast == afterFirst + 1 || afterLast != end) return std::nullopt;
  // Example: "bytes=0-262143" yields 262144. "bytes=10-5" runs backwards and a last of 2^64-1
  // would wrap to 0, so both give nullopt.
  if (last < first || last == ~std::uint64_t{0}) return std::nullopt;
  return last + 1;
}

// 308 answers in a row that may move nothing forward before the upload ends.
constexpr int kMaxAnswersWithoutProgress = 3;

}  // namespace

// What the base fetcher tells its delegate during the first request, turned
// into the upload's own reports.
class LTKHTTPUploadFetcher::FirstRequestRelay final : public LTKHTTPFetcherDelegate {
 public:
  // Holds the upload weakly, so every relayed call first checks that the upload still exists.
  explicit FirstRequestRelay(std::weak_ptr<LTKHTTPUploadFetcher> owner) : owner_(std::move(owner)) {}

  void fetcherSentData(LTKHTTPFetcher&, std::int64_t bytesSent, std::int64_t totalBytesSent, std::int64_t) override {
    // Progress from the first request goes through reportProgress, which adds the chunk offsets
    // and reports against the whole upload.
    if (auto owner = owner_.lock()) owner->reportProgress(bytesSent, totalBytesSent);
  }
  void fetcherReceivedData(LTKHTTPFetcher&, const Bytes* dataSoFar) override {
    auto owner = owner_.lock();
    if (!owner) return;
    // The user's delegate is told of this call with the upload itself as the fetcher, not the base
    // object that received the data.
    if (auto delegate = owner->userDelegate()) delegate->fetcherReceivedData(*owner, dataSoFar);
  }
  bool fetcherWillRetry(LTKHTTPFetcher&, bool suggestedWillRetry, const Error& error) override {
    auto owner = owner_.lock();
    // With no upload left, the base fetcher's own suggestion stands unchanged.
    if (!owner) return suggestedWillRetry;
    auto delegate = owner->userDelegate();
    // When no user delegate is set, the suggestion is returned untouched.
    return delegate ? delegate->fetcherWillRetry(*owner, suggestedWillRetry, error) : suggestedWillRetry;
  }

 private:
  std::weak_ptr<LTKHTTPUploadFetcher> owner_;
};

// --- Creation.

LTKHTTPUploadFetcher::LTKHTTPUploadFetcher(std::optional<UrlRequest> request) : LTKHTTPFetcher(std::move(request)) {}

std::shared_ptr<LTKHTTPUploadFetcher> LTKHTTPUploadFetcher::fetcherWithRequest(std::optional<UrlRequest> request) {
  // The constructor is private; this keeps every instance under a shared_ptr, which self() and
  // shared_from_this() rely on.
  return std::shared_ptr<LTKHTTPUploadFetcher>(new LTKHTTPUploadFetcher(std::move(request)));
}

std::shared_ptr<LTKHTTPUploadFetcher> LTKHTTPUploadFetcher::uploadFetcherWithRequest(
    std::optional<UrlRequest> request, const std::shared_ptr<LTKHTTPFetcherService>& service) {
  // With a service, the service creates and tracks the fetcher; without one, a standalone fetcher
  // is made.
  if (service) return service->fetcherOfClassWithRequest<LTKHTTPUploadFetcher>(std::move(request));
  return fetcherWithRequest(std::move(request));
}

std::shared_ptr<LTKHTTPUploadFetcher> LTKHTTPUploadFetcher::uploadFetcherWithRequest(
    UrlRequest request, Bytes uploadData, std::string uploadMIMEType, std::uint64_t chunkSize,
    const std::shared_ptr<LTKHTTPFetcherService>& service) {
  auto fetcher = uploadFetcherWithRequest(std::optional<UrlRequest>(std::move(request)), service);
  // In-memory data is held behind a shared pointer so chunk bodies can be sliced from it without
  // copying the whole buffer each time.
  fetcher->setLocationURL(std::nullopt, std::make_shared<const Bytes>(std::move(uploadData)), nullptr,
                          std::move(uploadMIMEType), chunkSize);
  return fetcher;
}

std::shared_ptr<LTKHTTPUploadFetcher> LTKHTTPUploadFetcher::uploadFetcherWithRequest(
    UrlRequest request, std::shared_ptr<platform::FileHandle> uploadFileHandle, std::string uploadMIMEType,
    std::uint64_t chunkSize, const std::shared_ptr<LTKHTTPFetcherService>& service) {
  auto fetcher = uploadFetcherWithRequest(std::optional<UrlRequest>(std::move(request)), service);
  fetcher->setLocationURL(std::nullopt, nullptr, std::move(uploadFileHandle), std::move(uploadMIMEType), chunkSize);
  return fetcher;
}

std::shared_ptr<LTKHTTPUploadFetcher> LTKHTTPUploadFetcher::uploadFetcherWithLocation(
    Url location, std::shared_ptr<platform::FileHandle> uploadFileHandle, std::string uploadMIMEType,
    std::uint64_t chunkSize, const std::shared_ptr<LTKHTTPFetcherService>& service) {
  // No first request is made: the given location is the upload URL, and setLocationURL marks the
  // upload as restarted.
  auto fetcher = uploadFetcherWithRequest(std::optional<UrlRequest>(), service);
  fetcher->setLocationURL(std::move(location), nullptr, std::move(uploadFileHandle), std::move(uploadMIMEType),
                          chunkSize);
  return fetcher;
}

void LTKHTTPUploadFetcher::setLocationURL(std::optional<Url> location, std::shared_ptr<const Bytes> uploadData,
                                          std::shared_ptr<platform::FileHandle> uploadFileHandle,
                                          std::string uploadMIMEType, std::uint64_t chunkSize) {
  auto request = mutableRequest();
  // The scheme of the location, or else of the first request, decides whether the upload began on
  // https. acceptableLocation later uses that to refuse a step down to http.
  const Url& origin = location ? *location : (request ? request->url() : Url());
  {
    platform::MutexLock lock(uploadMutex_);
    locationURL_ = location;
    uploadData_ = std::move(uploadData);
    uploadFileHandle_ = std::move(uploadFileHandle);
    // Resetting the cached length makes the next uploadFileHandleLength call measure the new file
    // again.
    uploadFileHandleLength_ = kUnknownFileLength;
    uploadMIMEType_ = std::move(uploadMIMEType);
    chunkSize_ = chunkSize;
    // -1 means no chunk has answered yet, so statusCode falls back to the base fetcher's status.
    chunkStatusCode_ = -1;
    isRestartedUpload_ = location.has_value();
    beganOnHttps_ = platform::equalsIgnoringCase(origin.scheme(), "https");
  }
  if (request) {
    // fullUploadLength runs after the block above because it reads uploadData_ and the file handle
    // that were just set. It locks uploadMutex_ itself, so it cannot run inside that block.
    request->setHeader("X-Upload-Content-Length", std::to_string(fullUploadLength()));
    request->setHeader("X-Upload-Content-Type", this->uploadMIMEType());
  }
}

std::shared_ptr<LTKHTTPUploadFetcher> LTKHTTPUploadFetcher::self() {
  // Valid only while a shared_ptr owns the object, which the factory functions ensure.
  return std::static_pointer_cast<LTKHTTPUploadFetcher>(shared_from_this());
}

std::shared_ptr<LTKHTTPFetcherDelegate> LTKHTTPUploadFetcher::userDelegate() const {
  platform::MutexLock lock(uploadMutex_);
  return user_.delegate;
}

// --- Beginning.

bool LTKHTTPUploadFetcher::beginFetchWithDelegate(std::shared_ptr<LTKHTTPFetcherDelegate> delegate,
                                                  LTKFinishedCall finishedCall) {
  // The user's delegate hears of the end only when the caller asked for the delegate call.
  // beginFetchWithCompletionHandler passes None, so there only the handler hears of it.
  const bool hearsOfEnd = finishedCall == LTKFinishedCall::ToDelegate;
  bool restarted = false;
  bool busy = isFetching();
  {
    platform::MutexLock lock(uploadMutex_);
    // A running chunk fetcher also counts as busy, since between chunks the base fetcher itself is
    // idle.
    busy = busy || chunkFetcher_ != nullptr;
  }
  if (busy) {
    refuseBusyBegin(hearsOfEnd ? std::move(delegate) : nullptr, nullptr);
    return false;
  }

  const auto post = postData();
  const auto stream = postStream();
  // The first request's body length counts toward progress totals. Example: a 200-byte post body
  // with a 1,000-byte upload gives an expected total of 1,200.
  const std::uint64_t initialLength =
      post ? post->size() : (stream && stream->length > 0 ? static_cast<std::uint64_t>(stream->length) : 0);
  SentDataHandler sent = sentDataBlock();
  // Taken from the base fetcher so it does not report raw per-request bytes. When none is set
  // here, a previously stored progress block is kept.
  setSentDataBlock(nullptr);  // the upload reports its own totals
  bool paused = false;
  {
    platform::MutexLock lock(uploadMutex_);
    user_.delegate = delegate;
    user_.hearsOfEnd = hearsOfEnd;
    if (sent) user_.sentData = std::move(sent);
    initialBodyLength_ = initialLength;
    initialBodySent_ = 0;
    acknowledgedOffset_ = 0;
    answersWithoutProgress_ = 0;
    restarted = isRestartedUpload_;
    paused = isPaused_;
  }
  if (restarted) {
    // A restarted upload does not know where the server stands, so it begins with a query. When
    // paused, resumeFetching sends that query later.
    if (!paused) uploadNextChunkWithOffset(kQueryOffset, {});
    return true;
  }

  auto relay = std::make_shared<FirstRequestRelay>(self());
  {
    platform::MutexLock lock(uploadMutex_);
    // Stored so that the relay, and with it the user's delegate, lives until
    // invokeFinalCallbacksWithData or stopFetching releases it.
    relay_ = relay;
  }
  // The completion block holds the upload weakly, so the base fetcher keeping this block does not
  // keep the upload alive.
  setCompletionBlock([weak = std::weak_ptr<LTKHTTPUploadFetcher>(self())](const LTKData& data,
                                                                         const std::optional<Error>& error) {
    if (auto owner = weak.lock()) owner->firstRequestFinished(data, error);
  });
  // None stops the base fetcher from calling a finished method; the end is reported once, by
  // invokeFinalCallbacksWithData.
  return LTKHTTPFetcher::beginFetchWithDelegate(std::move(relay), LTKFinishedCall::None);
}

bool LTKHTTPUploadFetcher::beginFetchWithCompletionHandler(CompletionHandler handler) {
  bool busy = isFetching();
  {
    platform::MutexLock lock(uploadMutex_);
    busy = busy || chunkFetcher_ != nullptr;
    // The handler is stored only when the begin will go ahead, so a refused call never replaces
    // the running upload's handler.
    if (!busy) user_.completion = handler;
  }
  if (busy) {
    refuseBusyBegin(nullptr, std::move(handler));
    return false;
  }
  // The base fetcher's current delegate is passed with None, so that delegate gets progress but
  // the end goes only to the stored handler.
  return beginFetchWithDelegate(delegate(), LTKFinishedCall::None);
}

void LTKHTTPUploadFetcher::refuseBusyBegin(std::shared_ptr<LTKHTTPFetcherDelegate> delegate,
                                           CompletionHandler handler) {
  // The running upload keeps its callbacks; only this call hears of -1,
  // after it has returned.
  auto refused = [self = self(), delegate = std::move(delegate), handler = std::move(handler)] {
    // The refusal is reported as a DownloadFailed error in the fetcher error domain.
    const Error error(kLTKHTTPFetcherErrorDomain, static_cast<long>(LTKHTTPFetcherErrorCode::DownloadFailed));
    if (delegate) delegate->fetcherFinished(*self, nullptr, error);
    if (handler) handler(nullptr, error);
  };
  // The call is queued on the delegate queue, or else on the current run loop, so the caller sees
  // false returned before any callback runs.
  if (auto queue = delegateQueue()) {
    queue->async(std::move(refused));
  } else {
    platform::RunLoop::current()->post(std::move(refused));
  }
}

void LTKHTTPUploadFetcher::firstRequestFinished(const LTKData& data, const std::optional<Error>& error) {
  {
    platform::MutexLock lock(uploadMutex_);
    // Cleared so statusCode and the error paths below report the first request's own status.
    chunkStatusCode_ = -1;
  }
  if (error) {
    // A failed first request passes no data to the completion handler and forgets any upload
    // location.
    invokeFinalCallbacksWithData(data, error, Invalidate::Location, FirstRequestFailure::NoDataToCompletion);
    return;
  }
  const auto answered = response();
  const std::string locationText = answered ? answered->header("Location").value_or("") : "";
  // The first request is expected to answer with an empty body. Any body means the server did not
  // start an upload, and it is reported as a 501 carrying that body.
  if (data && !data->empty()) {
    invokeFinalCallbacksWithData(data, uploadStatusError(501, data), Invalidate::Location,
                                 FirstRequestFailure::NoDataToCompletion);
    return;
  }
  // A relative Location is resolved against the current location or the request URL before it is
  // checked.
  const auto location = acceptableLocation(locationText);
  if (!location) {
    // The URL itself stays out of the log: it may carry the upload's token.
    if (!locationText.empty()) platform::log("Upload location refused: not http or https, or a step down from https");
    invokeFinalCallbacksWithData(data, uploadStatusError(501, nullptr), Invalidate::Location,
                                 FirstRequestFailure::NoDataToCompletion);
    return;
  }
  // This setter fires the location change block, if set, with the new URL.
  setLocationURL(*location);
  bool paused = false;
  {
    platform::MutexLock lock(uploadMutex_);
    // From here on, progress counts the first request's whole body as sent and adds chunk bytes on
    // top.
    initialBodySent_ = initialBodyLength_;
    paused = isPaused_;
  }
  // If paused, the upload waits. resumeFetching sees the location now set and sends a query.
  if (!paused) uploadNextChunkWithOffset(0, {});
}

// --- Chunks.

LTKHTTPUploadFetcher::ChunkSpan LTKHTTPUploadFetcher::chunkSpanAt(std::uint64_t offset) {
  const std::uint64_t full = fullUploadLength();
  ChunkSpan span;
  if (offset == kQueryOffset) {
    span.range = "bytes */" + std::to_string(full);
    offset = 0;
  } else if (full == 0) {
    // An empty upload sends one empty chunk that only states the total of 0.
    span.range = "bytes */0";
  } else {
    // Example: with 1,000 bytes, a chunk size of 300 and offset 600, remaining is 400. The chunk
    // is 300 long with range "bytes 600-899/1000", unless the 100-byte tail is below
    // kMinimumFinalChunk, in which case all 400 bytes go at once.
    const std::uint64_t remaining = offset < full ? full - offset : 0;
    std::uint64_t length = chunkSize();
    // The last chunk takes the rest when the rest would leave a tail
    // shorter than the minimum; a chunk size of 0 sends everything at once.
    if (length == 0 || remaining <= length || remaining - length < kMinimumFinalChunk) length = remaining;
    span.length = length;
    span.range =
        "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "/" + std::to_string(full);
  }
  span.offset = offset;
  return span;
}

std::optional<LTKHTTPUploadFetcher::ChunkBody> LTKHTTPUploadFetcher::chunkBody(const ChunkSpan& span) const {
  const std::uint64_t offset = span.offset;
  const std::uint64_t length = span.length;
  ChunkBody body;
  // Zero-length spans, such as queries and empty uploads, carry an empty body even when there is
  // no data or file.
  if (length == 0) {
    body.bytes = Bytes();
  } else if (auto data = uploadData()) {
    // A span past the end of the in-memory data yields nullopt, which the caller reports as
    // ChunkUploadFailed.
    if (offset + length > data->size()) return std::nullopt;
    body.bytes = Bytes(data->begin() + static_cast<std::ptrdiff_t>(offset),
                       data->begin() + static_cast<std::ptrdiff_t>(offset + length));
  } else if (auto file = uploadFileHandle()) {
    // File bodies are streamed from the file's path over the span, so a large chunk is not read
    // into memory here.
    body.stream = platform::BodyStream::fromFile(file->path(), offset, length);
    if (!body.stream) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return body;
}

std::shared_ptr<LTKHTTPFetcher> LTKHTTPUploadFetcher::makeChunkFetcher(const UrlRequest& request,
                                                                       const std::string& range,
                                                                       Dictionary properties, ChunkBody body) {
  auto chunk = UploadChunkFetcher::make(request);
  // Each chunk copies the upload's queue, run loop modes, cookie method and retry settings, so it
  // behaves like the upload's own request would.
  chunk->setDelegateQueue(delegateQueue());
  chunk->setRunLoopModes(runLoopModes());
  // The chunk's comment adds its range, for example "backup (bytes 0-299/1000)".
  if (auto comment = this->comment()) chunk->setComment(platform::format("%@ (%@)", *comment, range));
  chunk->setProperties(std::move(properties));
  if (body.stream) {
    chunk->setPostStream(std::move(body.stream));
  } else {
    chunk->setPostData(std::move(body.bytes));
  }
  const bool retries = isRetryEnabled();
  chunk->setRetryEnabled(retries);
  if (retries) {
    chunk->setMinRetryInterval(minRetryInterval());
    chunk->setMaxRetryInterval(maxRetryInterval());
    chunk->setRetryFactor(retryFactor());
  }
  chunk->setCookieStorageMethod(cookieStorageMethod());
  const std::weak_ptr<LTKHTTPUploadFetcher> weakSelf = self();
  const std::weak_ptr<LTKHTTPFetcher> weakChunk = chunk;
  // Chunk progress is reported weakly and rebased by reportProgress onto the chunk's offset in the
  // whole upload.
  chunk->setSentDataBlock([weakSelf](std::int64_t bytesSent, std::int64_t totalBytesSent, std::int64_t) {
    if (auto owner = weakSelf.lock()) owner->reportProgress(bytesSent, totalBytesSent);
  });
  if (retries) {
    // Retry decisions go through chunkFetcherWillRetry, which also turns a retry into a query.
    // Neither fetcher is kept alive by this block, and false is returned if either is gone.
    chunk->setRetryBlock([weakSelf, weakChunk](bool suggested, const Error& error) {
      auto owner = weakSelf.lock();
      auto fetcher = weakChunk.lock();
      return owner && fetcher ? owner->chunkFetcherWillRetry(fetcher, suggested, error) : false;
    });
  }
  return chunk;
}

void LTKHTTPUploadFetcher::uploadNextChunkWithOffset(std::uint64_t offset, Dictionary properties) {
  const ChunkSpan span = chunkSpanAt(offset);
  std::optional<Url> location;
  std::string mimeType;
  {
    platform::MutexLock lock(uploadMutex_);
    // currentOffset_ is set before the chunk starts, so progress from the chunk counts from the
    // right base.
    currentOffset_ = span.offset;
    location = locationURL_;
    mimeType = uploadMIMEType_;
  }
  std::optional<ChunkBody> body = chunkBody(span);
  // With no upload location or no readable body, the upload ends with ChunkUploadFailed but keeps
  // the location, so it can be resumed later.
  if (!location || !body) {
    invokeFinalCallbacksWithData(
        nullptr, Error(kLTKHTTPFetcherErrorDomain, static_cast<long>(LTKHTTPFetcherErrorCode::ChunkUploadFailed)),
        Invalidate::KeepLocation);
    return;
  }

  auto own = mutableRequest();
  // Each chunk gets a new request to the upload URL. Only the timeout, cache policy and User-Agent
  // come from the upload's own request; other headers are not copied.
  UrlRequest request(*location);
  if (own) {
    request.setTimeout(own->timeout());
    request.setCachePolicy(own->cachePolicy());
    if (auto agent = own->header("User-Agent")) request.setHeader("User-Agent", *agent);
  }
  request.setMethod("PUT");
  request.setHeader("Content-Range", span.range);
  request.setHeader("Content-Length", std::to_string(span.length));
  request.setHeader("Content-Type", mimeType);

  auto chunk = makeChunkFetcher(request, span.range, std::move(properties), std::move(*body));
  // The upload's own request now mirrors the current chunk's request.
  setMutableRequest(request);
  {
    platform::MutexLock lock(uploadMutex_);
    // chunkFetcher_ marks the chunk whose answer counts. Chunks dropped by pause, stop or a later
    // chunk are ignored in chunkFetcherFinished.
    chunkFetcher_ = chunk;
  }
  // The chunk's fetcher keeps the upload alive until it has answered.
  const std::weak_ptr<LTKHTTPFetcher> weakChunk = chunk;
  // The handler captures the upload strongly and the chunk weakly, so the chunk does not own
  // itself through its own handler.
  const bool begun = chunk->beginFetchWithCompletionHandler(
      [owner = self(), weakChunk](const LTKData& data, const std::optional<Error>& error) {
        if (auto fetcher = weakChunk.lock()) owner->chunkFetcherFinished(fetcher, data, error);
      });
  if (!begun) {
    bool current = false;
    {
      platform::MutexLock lock(uploadMutex_);
      current = chunkFetcher_ == chunk;
    }
    if (!current) return;  // already reported
    // The refused chunk is stopped and forgotten before the failure is reported.
    dropChunkFetcher(StopChunk::Yes);
    invokeFinalCallbacksWithData(
        nullptr, Error(kLTKHTTPFetcherErrorDomain, static_cast<long>(LTKHTTPFetcherErrorCode::ChunkUploadFailed)),
        Invalidate::KeepLocation);
  }
}

void LTKHTTPUploadFetcher::chunkFetcherFinished(const std::shared_ptr<LTKHTTPFetcher>& chunk, const LTKData& data,
                                                const std::optional<Error>& error) {
  {
    platform::MutexLock lock(uploadMutex_);
    if (chunkFetcher_ != chunk) return;  // dropped by a pause or a stop
  }
  // The chunk's status and headers are stored so that statusCode and responseHeaders on the upload
  // show the latest chunk's answer.
  const int status = chunk->statusCode();
  const auto headers = chunk->responseHeaders();
  {
    platform::MutexLock lock(uploadMutex_);
    chunkStatusCode_ = status;
    chunkResponseHeaders_ = headers;
  }
  if (error && isResumeIncomplete(*error)) {
    handleResumeIncompleteStatusForChunkFetcher(chunk);
    return;
  }
  // Dropped without stopping, since this chunk has already finished.
  dropChunkFetcher(StopChunk::No);
  if (error) {
    // The upload can be finished later from where the server stands.
    invokeFinalCallbacksWithData(data, error, Invalidate::KeepLocation);
    return;
  }
  // Only a successful final chunk supplies the upload's downloaded data, and the location is then
  // cleared because the upload is complete.
  setDownloadedData(data);
  invokeFinalCallbacksWithData(data, std::nullopt, Invalidate::Location);
}

void LTKHTTPUploadFetcher::handleResumeIncompleteStatusForChunkFetcher(const std::shared_ptr<LTKHTTPFetcher>& chunk) {
  const auto headers = chunk->responseHeaders();
  const LTKData data = chunk->downloadedData();
  const std::uint64_t full = fullUploadLength();
  const auto rangeText = headers.value("Range");
  // A missing or unreadable Range header means the server holds nothing, so the next offset is 0.
  const std::uint64_t next = rangeText ? nextOffsetFromRange(*rangeText).value_or(0) : 0;
  // Bytes past the end cannot be held: the server is confused.
  if (next > full) {
    failResumeIncomplete(data);
    return;
  }
  bool stalled = false;
  {
    // Progress is measured against the highest offset acknowledged so far. Example: answers of
    // 262144, then 262144 and 262144 again leave the counter at 2; one more gives 3 and the upload
    // fails.
    platform::MutexLock lock(uploadMutex_);
    if (next > acknowledgedOffset_) {
      acknowledgedOffset_ = next;
      answersWithoutProgress_ = 0;
    } else {
      stalled = ++answersWithoutProgress_ >= kMaxAnswersWithoutProgress;
    }
    // currentOffset_ follows the server's answer even when it moves backwards, so the next chunk
    // resends from there.
    currentOffset_ = next;
  }
  if (stalled) {
    failResumeIncomplete(data);
    return;
  }
  // A 308 may move the upload to a new URL. The same scheme and https rules as for the first
  // Location apply, and a refused URL ends the upload.
  if (const auto locationText = headers.value("Location"); locationText && !locationText->empty()) {
    const auto location = acceptableLocation(*locationText);
    if (!location) {
      platform::log("Upload location refused: not http or https, or a step down from https");
      failResumeIncomplete(data);
      return;
    }
    setLocationURL(*location);
  }
  // The chunk's properties carry over to the next chunk.
  Dictionary properties = chunk->properties();
  dropChunkFetcher(StopChunk::No);
  // The server holds everything but has not given the final answer: ask.
  uploadNextChunkWithOffset(next == full ? kQueryOffset : next, std::move(properties));
}

void LTKHTTPUploadFetcher::failResumeIncomplete(const LTKData& data) {
  dropChunkFetcher(StopChunk::No);
  // The failure keeps the location, so the upload can be resumed from where the server stands.
  invokeFinalCallbacksWithData(data, uploadStatusError(308, data), Invalidate::KeepLocation);
}

bool LTKHTTPUploadFetcher::chunkFetcherWillRetry(const std::shared_ptr<LTKHTTPFetcher>& chunk, bool suggestedWillRetry,
                                                 const Error& error) {
  // A 308 is the protocol's answer, not a failure.
  if (isResumeIncomplete(error)) return false;
  bool willRetry = suggestedWillRetry;
  // The user's delegate is asked only when the retry selector names the delegate. The retry block,
  // if set, then has the last word.
  if (retrySelector() == LTKRetryCall::ToDelegate) {
    if (auto delegate = userDelegate()) willRetry = delegate->fetcherWillRetry(*this, willRetry, error);
  }
  if (auto block = retryBlock()) willRetry = block(willRetry, error);
  if (willRetry) {
    // What the server got of the failed chunk is unknown: the retry asks.
    if (auto request = chunk->mutableRequest()) {
      request->setHeader("Content-Range", "bytes */" + std::to_string(fullUploadLength()));
      request->setHeader("Content-Length", "0");
      request->clearBody();
    }
    chunk->setPostStream(std::nullopt);
    chunk->setPostData(Bytes());
    platform::MutexLock lock(uploadMutex_);
    // The query sends no body, and progress falls back to the first request's bytes until the
    // server's Range sets the offset again.
    currentOffset_ = 0;
  }
  return willRetry;
}

void LTKHTTPUploadFetcher::reportProgress(std::int64_t bytesSent, std::int64_t totalBytesSentInChunk) {
  const std::uint64_t full = fullUploadLength();
  UserCallbacks callbacks;
  std::int64_t total = 0;
  std::int64_t expected = 0;
  {
    platform::MutexLock lock(uploadMutex_);
    callbacks = user_;
    // Example: a 200-byte first body already sent, a chunk at offset 1,000 and 500 bytes of it
    // sent gives 1,700 out of 200 plus the full upload length.
    total = static_cast<std::int64_t>(currentOffset_ + initialBodySent_) + totalBytesSentInChunk;
    expected = static_cast<std::int64_t>(initialBodyLength_ + full);
  }
  // Both receivers are called with copies taken under the lock, so they may call back into the
  // upload.
  if (callbacks.delegate) callbacks.delegate->fetcherSentData(*this, bytesSent, total, expected);
  if (callbacks.sentData) callbacks.sentData(bytesSent, total, expected);
}

void LTKHTTPUploadFetcher::invokeFinalCallbacksWithData(const LTKData& data, const std::optional<Error>& error,
                                                        Invalidate invalidate, FirstRequestFailure failure) {
  // Keeps the upload alive while user callbacks run, since they may release the last outside
  // reference.
  auto keep = self();
  // Clearing the location first means the location change block, if set, hears of it before the
  // end is reported.
  if (invalidate == Invalidate::Location) setLocationURL(std::nullopt);
  UserCallbacks callbacks;
  {
    platform::MutexLock lock(uploadMutex_);
    callbacks = user_;
  }
  if (callbacks.delegate && callbacks.hearsOfEnd) callbacks.delegate->fetcherFinished(*this, data, error);
  if (callbacks.completion) {
    // NoDataToCompletion passes nullptr to the completion handler even when data arrived. The
    // delegate above always gets the data.
    callbacks.completion(failure == FirstRequestFailure::NoDataToCompletion ? nullptr : data, error);
  }
  LocationChangeHandler block;
  std::shared_ptr<FirstRequestRelay> relay;
  {
    platform::MutexLock lock(uploadMutex_);
    // Moving the callbacks, the location block and the relay into locals releases them when this
    // function returns, outside the lock. Later calls find them empty.
    block = std::move(locationChangeBlock_);
    locationChangeBlock_ = nullptr;
    callbacks = std::move(user_);
    user_ = UserCallbacks{};
    relay = std::move(relay_);
  }
  // The base fetcher's callbacks are released too, so the upload reports its end once.
  releaseCallbacks();
}

// --- Control.

void LTKHTTPUploadFetcher::pauseFetching() {
  {
    platform::MutexLock lock(uploadMutex_);
    isPaused_ = true;
  }
  // The running chunk is stopped and forgotten; its late answer, if any, is ignored because
  // chunkFetcher_ no longer matches.
  dropChunkFetcher(StopChunk::Yes);
}

void LTKHTTPUploadFetcher::resumeFetching() {
  bool resume = false;
  {
    platform::MutexLock lock(uploadMutex_);
    if (!isPaused_) return;
    isPaused_ = false;
    // Without an upload URL the first request is still under way and goes
    // on to the chunks by itself.
    resume = locationURL_.has_value() && !chunkFetcher_;
  }
  // A paused chunk may have reached the server in part, so resuming asks the server for its
  // position rather than resending from currentOffset_.
  if (resume) uploadNextChunkWithOffset(kQueryOffset, {});
}

bool LTKHTTPUploadFetcher::isPaused() const {
  platform::MutexLock lock(uploadMutex_);
  return isPaused_;
}

void LTKHTTPUploadFetcher::stopFetching() {
  auto keep = self();
  // The chunk is dropped before the base fetcher is stopped, so no chunk answer is processed
  // afterwards.
  dropChunkFetcher(StopChunk::Yes);
  LTKHTTPFetcher::stopFetching();
  UserCallbacks released;
  std::shared_ptr<FirstRequestRelay> relay;
  {
    platform::MutexLock lock(uploadMutex_);
    // The user callbacks and relay are released without being called, when this function returns
    // and outside the lock. The location is left as it is.
    released = std::move(user_);
    user_ = UserCallbacks{};
    relay = std::move(relay_);
  }
}

void LTKHTTPUploadFetcher::dropChunkFetcher(StopChunk stop) {
  std::shared_ptr<LTKHTTPFetcher> chunk;
  {
    platform::MutexLock lock(uploadMutex_);
    // The pointer is moved out under the lock and stopped outside it, since stopping may call back
    // into the upload.
    chunk = std::move(chunkFetcher_);
  }
  if (chunk && stop == StopChunk::Yes) chunk->stopFetching();
}

std::shared_ptr<LTKHTTPFetcher> LTKHTTPUploadFetcher::activeFetcher() {
  {
    platform::MutexLock lock(uploadMutex_);
    // While a chunk runs, it is the fetcher doing network work; otherwise the upload itself is,
    // for example during the first request.
    if (chunkFetcher_) return chunkFetcher_;
  }
  return shared_from_this();
}

// --- State.

std::optional<Url> LTKHTTPUploadFetcher::acceptableLocation(std::string_view text) const {
  // An empty Location header is refused at once, before any parsing.
  if (text.empty()) return std::nullopt;
  std::optional<Url> base;
  bool fromHttps = false;
  {
    platform::MutexLock lock(uploadMutex_);
    base = locationURL_;
    fromHttps = beganOnHttps_;
  }
  if (!base) {
    // Before any upload location exists, relative URLs resolve against the first request's URL.
    if (auto request = mutableRequest()) base = request->url();
  }
  auto location = base ? Url::parse(text, *base) : Url::parse(text);
  if (!location) return std::nullopt;
  const bool https = platform::equalsIgnoringCase(location->scheme(), "https");
  const bool http = platform::equalsIgnoringCase(location->scheme(), "http");
  // Only the web's own schemes, and never from https down to http: the rest
  // of the body must not go where the upload did not start.
  if (!https && !(http && !fromHttps)) return std::nullopt;
  // URLs that parse but have no host, such as "https:path", are refused.
  if (location->host().empty()) return std::nullopt;
  return location;
}

std::optional<Url> LTKHTTPUploadFetcher::locationURL() const {
  platform::MutexLock lock(uploadMutex_);
  return locationURL_;
}

void LTKHTTPUploadFetcher::setLocationURL(std::optional<Url> location) {
  LocationChangeHandler block;
  {
    platform::MutexLock lock(uploadMutex_);
    const bool same = location.has_value() == locationURL_.has_value() &&
                      (!location || location->absoluteString() == locationURL_->absoluteString());
    if (same) return;
    locationURL_ = location;
    block = locationChangeBlock_;
  }
  // The block is called outside the lock with the new value, which is nullopt when the location is
  // cleared.
  if (block) block(location);
}

std::shared_ptr<const Bytes> LTKHTTPUploadFetcher::uploadData() const {
  platform::MutexLock lock(uploadMutex_);
  return uploadData_;
}

std::shared_ptr<platform::FileHandle> LTKHTTPUploadFetcher::uploadFileHandle() const {
  platform::MutexLock lock(uploadMutex_);
  return uploadFileHandle_;
}

std::uint64_t LTKHTTPUploadFetcher::uploadFileHandleLength() {
  platform::MutexLock lock(uploadMutex_);
  // The length is measured once per setLocationURL and cached. Seeking to the end moves the
  // handle's position, so readers must seek before reading.
  if (uploadFileHandleLength_ == kUnknownFileLength && uploadFileHandle_) {
    if (auto end = uploadFileHandle_->seekToEnd()) uploadFileHandleLength_ = *end;
  }
  // An unmeasurable file counts as 0 bytes, so chunkSpanAt then treats the upload as empty.
  return uploadFileHandleLength_ == kUnknownFileLength ? 0 : uploadFileHandleLength_;
}

std::string LTKHTTPUploadFetcher::uploadMIMEType() const {
  platform::MutexLock lock(uploadMutex_);
  return uploadMIMEType_;
}

std::uint64_t LTKHTTPUploadFetcher::chunkSize() const {
  platform::MutexLock lock(uploadMutex_);
  return chunkSize_;
}

void LTKHTTPUploadFetcher::setChunkSize(std::uint64_t size) {
  platform::MutexLock lock(uploadMutex_);
  chunkSize_ = size;
}

std::uint64_t LTKHTTPUploadFetcher::currentOffset() const {
  platform::MutexLock lock(uploadMutex_);
  return currentOffset_;
}

bool LTKHTTPUploadFetcher::isRestartedUpload() const {
  platform::MutexLock lock(uploadMutex_);
  return isRestartedUpload_;
}

std::uint64_t LTKHTTPUploadFetcher::fullUploadLength() {
  // In-memory data takes precedence when both data and a file handle are set.
  if (auto data = uploadData()) return data->size();
  return uploadFileHandleLength();
}

Bytes LTKHTTPUploadFetcher::uploadSubdataWithOffset(std::uint64_t offset, std::uint64_t length) {
  if (auto data = uploadData()) {
    // Checked as length > size - offset so that a huge length cannot overflow offset + length.
    // Out-of-range requests return empty bytes.
    if (offset > data->size() || length > data->size() - offset) return {};
    return Bytes(data->begin() + static_cast<std::ptrdiff_t>(offset),
                 data->begin() + static_cast<std::ptrdiff_t>(offset + length));
  }
  // The lock is held across seek and reads so another caller's seek, such as the seekToEnd in
  // uploadFileHandleLength, cannot interleave.
  platform::MutexLock lock(uploadMutex_);
  if (!uploadFileHandle_ || !uploadFileHandle_->seek(offset)) return {};
  Bytes out;
  while (out.size() < length) {
    // Reads at most 1,048,576 bytes per call. A read that fails or ends early returns empty bytes
    // rather than a partial slice.
    auto piece = uploadFileHandle_->read(static_cast<std::size_t>(std::min<std::uint64_t>(length - out.size(), 1 << 20)));
    if (!piece || piece->empty()) return {};
    out.insert(out.end(), piece->begin(), piece->end());
  }
  return out;
}

int LTKHTTPUploadFetcher::statusCode() const {
  {
    platform::MutexLock lock(uploadMutex_);
    // -1 means no chunk has answered since the last setLocationURL or first request finish, so the
    // base fetcher's status is used.
    if (chunkStatusCode_ != -1) return chunkStatusCode_;
  }
  return LTKHTTPFetcher::statusCode();
}

platform::HttpHeaders LTKHTTPUploadFetcher::responseHeaders() const {
  {
    platform::MutexLock lock(uploadMutex_);
    // Once any chunk has answered, its headers hide those of the first request.
    if (chunkResponseHeaders_) return *chunkResponseHeaders_;
  }
  return LTKHTTPFetcher::responseHeaders();
}

LTKHTTPUploadFetcher::LocationChangeHandler LTKHTTPUploadFetcher::locationChangeBlock() const {
  platform::MutexLock lock(uploadMutex_);
  return locationChangeBlock_;
}

void LTKHTTPUploadFetcher::setLocationChangeBlock(LocationChangeHandler handler) {
  platform::MutexLock lock(uploadMutex_);
  // The block is called by setLocationURL on each change and cleared by
  // invokeFinalCallbacksWithData when the upload ends.
  locationChangeBlock_ = std::move(handler);
}

}  // namespace fv
