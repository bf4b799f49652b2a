#pragma once
// LTKHTTPFetcher performs one HTTP request over a platform UrlConnection and
// hands the whole body (in memory, or in a file at downloadPath) or an
// error, once, to its delegate and its completion handler. Around that it
// adds an authorizer that signs the request first, a service that may hold
// the fetch back, cookies kept by the fetcher library itself
// (cookieStorageMethod), conditional GETs answered from a fetch history,
// credentials for Basic challenges, progress callbacks and a background
// task, and retries after growing, randomised delays.
//
// Threads: the fetch runs on the run loop of the thread that began it, or,
// when a delegate queue is set, on that queue: the connection callbacks,
// the progress callbacks and the final callbacks all arrive there. State is
// guarded by the fetcher's own re-entrant lock; progress callbacks run
// while it is held, the final callbacks, the service and the notifications
// outside it. Setters and getters are safe from any thread.
//
// Easy to get wrong:
// - Make fetchers with fetcherWithRequest (or the URL forms): a fetcher is
//   always owned by a shared_ptr. A running fetch keeps itself alive, so a
//   caller may let go of it; stopFetching() ends it.
// - A fetcher runs one fetch at a time: a begin while it is fetching is
//   refused (-1 to that call's callbacks only) and the running fetch goes
//   on untouched.
// - A failure to begin is reported after the begin call has returned, on
//   the starting thread's run loop, unless a delegate queue is set.
// - A stopped fetch calls nothing back. The delegate and the handlers are
//   held until the fetch has ended and called them, then released.
// - credential answers only challenges from the host and port of the
//   request the caller gave; proxyCredential answers only proxy challenges.
// - Turn retries on before setting the retry parameters: turning them on
//   resets the parameters. A retry delay runs on the thread that began the
//   fetch, or on the main run loop when a delegate queue is set; a fetch
//   stopped meanwhile is never begun again by it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/LTKHTTPFetcherProtocols.h"
#include "http/LTKWaiters.h"
#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/core/OptionalText.h"
#include "platform/core/Value.h"
#include "platform/net/UrlAuthenticationChallenge.h"
#include "platform/net/UrlConnection.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileHandle.h"
#include "platform/ui/views/Application.h"

namespace fv {

class LTKCookieStorage;
// The start of a streamed request body, kept for the fetch log.
struct LTKLoggedStream;
struct LTKHTTPFetchLogEntry;

inline constexpr const char* kLTKHTTPFetcherErrorDomain = "com.lumo.LTKHTTPFetcher";
inline constexpr const char* kLTKHTTPFetcherStatusDomain = "com.lumo.HTTPStatus";
// User-info keys: the challenge that could not be answered, and the body of
// a status error.
inline constexpr const char* kLTKHTTPFetcherErrorChallengeKey = "challenge";
inline constexpr const char* kLTKHTTPFetcherStatusDataKey = "data";

// Codes of kLTKHTTPFetcherErrorDomain.
enum class LTKHTTPFetcherErrorCode : long {
  DownloadFailed = -1,                 // the fetch could not begin
  AuthenticationChallengeFailed = -2,  // a challenge could not be answered
  ChunkUploadFailed = -3,              // an upload chunk could not start
  BackgroundExpiration = -6,           // the fetch's background time ran out
};
// The code of kLTKHTTPFetcherStatusDomain when the download file could not
// be written (any other code there is the HTTP status).
inline constexpr long kLTKHTTPFetcherStatusDataWriteFailed = -4;

// Posted on the default notification center, the fetcher as sender, no
// user info: started when a connection is made, stopped once for every
// start, when that fetch ends, fails or is stopped.
inline constexpr const char* kLTKHTTPFetcherStartedNotification = "kLTKHTTPFetcherStartedNotification";
inline constexpr const char* kLTKHTTPFetcherStoppedNotification = "kLTKHTTPFetcherStoppedNotification";
inline constexpr const char* kLTKHTTPFetcherRetryDelayStartedNotification =
    "kLTKHTTPFetcherRetryDelayStartedNotification";
inline constexpr const char* kLTKHTTPFetcherRetryDelayStoppedNotification =
    "kLTKHTTPFetcherRetryDelayStoppedNotification";

// Where the fetcher keeps its cookies.
enum class LTKCookieStorageMethod {
  StaticCookieStorage = 0,  // the class-wide LTKCookieStorage
  FetchHistory = 1,         // the fetch history's cookie storage (none without a history)
  SystemDefault = 2,        // the platform's shared store; the fetcher does nothing with cookies
  None = 3,                 // no cookies are sent or kept
};

// Whether the delegate hears of the end of a fetch (fetcherFinished).
enum class LTKFinishedCall { ToDelegate, None };
// Whether the delegate is asked about retries (fetcherWillRetry).
enum class LTKRetryCall { None, ToDelegate };

// Receives what one fetch reports, on the fetch's thread or queue. Every
// method has a default that does nothing.
class LTKHTTPFetcherDelegate {
 public:
  virtual ~LTKHTTPFetcherDelegate() = default;

  // The end: the body (null for a download into a file, and for failures
  // without a body) and the error. Called once per fetch.
  virtual void fetcherFinished(LTKHTTPFetcher& fetcher, const LTKData& data, const std::optional<platform::Error>& error);
  // The request body went out: this much now, so far, and in all (-1 when
  // unknown). Under the fetcher's lock.
  virtual void fetcherSentData(LTKHTTPFetcher& fetcher, std::int64_t bytesSent, std::int64_t totalBytesSent,
                               std::int64_t totalBytesExpected);
  // More of the body arrived: all of it so far, or null when it goes to a
  // file (downloadedLength() counts it). Under the fetcher's lock.
  virtual void fetcherReceivedData(LTKHTTPFetcher& fetcher, const platform::Bytes* dataSoFar);
  // A failed fetch may be tried again: answers whether it is, given the
  // fetcher's suggestion. Asked only with LTKRetryCall::ToDelegate, outside
  // the fetcher's lock. By default the suggestion stands.
  virtual bool fetcherWillRetry(LTKHTTPFetcher& fetcher, bool suggestedWillRetry, const platform::Error& error);
};

// Where a connection delivers its callbacks: the fetcher's delegate queue
// when it has one, else the run loop of the thread that began the fetch.
struct LTKConnectionTarget {
  std::shared_ptr<platform::RunLoop> loop;
  std::shared_ptr<platform::DispatchQueue> queue;
};
// Makes (and starts) the connection of a fetch; null when it cannot.
using LTKConnectionFactory = std::function<std::shared_ptr<platform::UrlConnection>(
    platform::UrlRequest request, std::weak_ptr<platform::UrlConnectionDelegate> delegate,
    const LTKConnectionTarget& target)>;

class LTKHTTPFetcher : public platform::UrlConnectionDelegate, public std::enable_shared_from_this<LTKHTTPFetcher> {
 public:
  using CompletionHandler = std::function<void(const LTKData& data, const std::optional<platform::Error>& error)>;
  using SentDataHandler =
      std::function<void(std::int64_t bytesSent, std::int64_t totalBytesSent, std::int64_t totalBytesExpected)>;
  using ReceivedDataHandler = std::function<void(const platform::Bytes* dataSoFar)>;
  // Answers whether a failed fetch is tried again, given the suggestion.
  using RetryHandler = std::function<bool(bool suggestedWillRetry, const platform::Error& error)>;
  // 32 random bits a call.
  using RandomSource = std::function<std::uint32_t()>;

  // --- Creation.

  // A fetcher for a copy of `request` (none: every begin fails). Cookies
  // go to the class-wide storage; the comment is "(No fetcher comment set)".
  static std::shared_ptr<LTKHTTPFetcher> fetcherWithRequest(std::optional<platform::UrlRequest> request);
  static std::shared_ptr<LTKHTTPFetcher> fetcherWithURL(const platform::Url& url);
  // Text that is not a URL gives a fetcher without one.
  static std::shared_ptr<LTKHTTPFetcher> fetcherWithURLString(std::string_view url);

  ~LTKHTTPFetcher() override;
  LTKHTTPFetcher(const LTKHTTPFetcher&) = delete;
  LTKHTTPFetcher& operator=(const LTKHTTPFetcher&) = delete;

  // --- Fetching.

  // Keeps `delegate` (and whether it hears of the end) and begins. True
  // when the fetch runs or waits for its service or authorizer; false when
  // it could not begin, which the callbacks are still told.
  virtual bool beginFetchWithDelegate(std::shared_ptr<LTKHTTPFetcherDelegate> delegate,
                                      LTKFinishedCall finishedCall = LTKFinishedCall::ToDelegate);
  // Keeps `handler` and begins with the current delegate, which then hears
  // of progress only.
  virtual bool beginFetchWithCompletionHandler(CompletionHandler handler);
  // The begin behind the two above, with the callbacks already kept:
  // MayDelay::Yes asks the service for admission first, MayAuthorize::Yes
  // lets the authorizer sign the request first. A service starts a fetcher
  // it held back with (No, Yes).
  enum class MayDelay { No, Yes };
  enum class MayAuthorize { No, Yes };
  bool beginFetch(MayDelay mayDelay, MayAuthorize mayAuthorize);
  // Stops the fetch and releases the callbacks; nothing is called back.
  // A retry delay or a service start under way does not begin it again;
  // only the public begins above do.
  virtual void stopFetching();
  // A connection runs, a retry delay is pending, or the authorizer or the
  // service holds the fetch.
  bool isFetching() const;
  // Blocks until the fetch has ended and its callbacks are released, or
  // `timeout` has passed on the current clock. On the main thread, or
  // without a delegate queue, the calling thread's run loop runs meanwhile.
  void waitForCompletionWithTimeout(platform::Duration timeout);

  // The failure to begin: the callbacks get `error` (-1 when none) after
  // the current call has returned, on the delegate queue or the calling
  // thread's run loop; then they are released and the service is told the
  // fetcher stopped. For a fetch that has not begun, such as one that its
  // service cannot start.
  void failToBegin(std::optional<platform::Error> error = std::nullopt);

  // --- Retries.
  //
  // A fetch that ends with status 408, 503 or 504, or whose connection
  // times out or is lost, is tried again after a delay: first the minimum,
  // then growing by the factor, as long as the next delay stays below the
  // maximum and no more than three times the maximum has passed since the
  // first request. The retry selector and block may overrule each decision
  // within those limits. Once per fetcher, a 401 is retried whenever the
  // authorizer can refresh its credentials (primeForRefresh), also with
  // retries off.

  bool isRetryEnabled() const;
  // Turning retries on (from off) resets the parameters: a random minimum
  // from 1 to 2 s, the maximum unset, factor 2. Set them afterwards.
  void setRetryEnabled(bool enabled);
  LTKRetryCall retrySelector() const;
  void setRetrySelector(LTKRetryCall call);
  RetryHandler retryBlock() const;
  void setRetryBlock(RetryHandler handler);
  // -1 s while unset; a fetch then sets 60 s for a GET or HEAD and 600 s
  // for anything else. Zero or less unsets it.
  platform::Duration maxRetryInterval() const;
  void setMaxRetryInterval(platform::Duration interval);
  // The first delay, and the least of any. Zero or less picks a random
  // value from 1 to 2 s, so that clients that failed together do not all
  // come back at once.
  platform::Duration minRetryInterval() const;
  void setMinRetryInterval(platform::Duration interval);
  double retryFactor() const;
  void setRetryFactor(double factor);
  // Retries begun so far.
  unsigned retryCount() const;
  // The delay the next retry would wait: the last one times the factor,
  // no more than the maximum, no less than the minimum.
  platform::Duration nextRetryInterval() const;
  // Whether `error` is one of the transient failures retried by default.
  static bool isRetryError(const platform::Error& error);
  // The decision after a status of 300 or more (with no error) or a failed
  // connection (status 0 and its error). May use up the 401 refresh retry
  // and take "Authorization" off the request.
  bool shouldRetryNowForStatus(int status, const std::optional<platform::Error>& error);
  // A retry was decided and its delay has not yet ended.
  bool isRetryDelayPending() const;
  // Where every fetcher takes the randomness of its minimum retry interval;
  // an empty source restores the platform's secure random bytes.
  static void setRetryRandomSource(RandomSource source);

  // --- The request and its body.

  // The request the fetch sends; null when none. Changed in place by the
  // fetch (body, cookies, conditions, redirects) and by the authorizer.
  LTKMutableRequest mutableRequest() const;
  void setMutableRequest(std::optional<platform::UrlRequest> request);
  std::optional<platform::Bytes> postData() const;
  void setPostData(std::optional<platform::Bytes> data);
  // Used when there is no postData. The stream is opened afresh whenever
  // the request goes out again (redirect, challenge, retry); one that
  // cannot be reopened fails the fetch with -1021.
  std::optional<platform::BodyStream> postStream() const;
  void setPostStream(std::optional<platform::BodyStream> stream);

  // --- Settings.

  std::optional<platform::UrlCredential> credential() const;
  void setCredential(std::optional<platform::UrlCredential> credential);
  std::optional<platform::UrlCredential> proxyCredential() const;
  void setProxyCredential(std::optional<platform::UrlCredential> credential);
  LTKCookieStorageMethod cookieStorageMethod() const;
  // Also sets the request's own cookie handling (on for SystemDefault only)
  // and cookieStorage.
  void setCookieStorageMethod(LTKCookieStorageMethod method);
  std::shared_ptr<LTKCookieStorageProtocol> cookieStorage() const;
  void setCookieStorage(std::shared_ptr<LTKCookieStorageProtocol> storage);
  std::shared_ptr<LTKHTTPFetchHistoryProtocol> fetchHistory() const;
  // A history selects its cookie storage (method FetchHistory); removing it
  // goes back to the class-wide storage when that was the method.
  void setFetchHistory(std::shared_ptr<LTKHTTPFetchHistoryProtocol> history);
  std::shared_ptr<LTKFetcherAuthorizationProtocol> authorizer() const;
  void setAuthorizer(std::shared_ptr<LTKFetcherAuthorizationProtocol> authorizer);
  std::shared_ptr<LTKHTTPFetcherServiceProtocol> service() const;
  void setService(std::shared_ptr<LTKHTTPFetcherServiceProtocol> service);
  platform::OptionalText serviceHost() const;
  void setServiceHost(platform::OptionalText host);
  // Order among the delayed fetchers of one host; lower starts first.
  int servicePriority() const;
  void setServicePriority(int priority);
  // The run loop of the thread on which the service admitted the fetcher.
  std::shared_ptr<platform::RunLoop> thread() const;
  void setThread(std::shared_ptr<platform::RunLoop> loop);
  std::shared_ptr<LTKHTTPFetcherDelegate> delegate() const;
  void setDelegate(std::shared_ptr<LTKHTTPFetcherDelegate> delegate);
  // Runs the fetch under a platform background task; when its time runs
  // out the fetch fails with BackgroundExpiration.
  bool shouldFetchInBackground() const;
  void setShouldFetchInBackground(bool inBackground);
  std::shared_ptr<platform::DispatchQueue> delegateQueue() const;
  void setDelegateQueue(std::shared_ptr<platform::DispatchQueue> queue);
  // Kept for callers that set them; every fetch runs in the loop's one mode.
  std::vector<std::string> runLoopModes() const;
  void setRunLoopModes(std::vector<std::string> modes);

  CompletionHandler completionBlock() const;
  void setCompletionBlock(CompletionHandler handler);
  SentDataHandler sentDataBlock() const;
  void setSentDataBlock(SentDataHandler handler);
  ReceivedDataHandler receivedDataBlock() const;
  void setReceivedDataBlock(ReceivedDataHandler handler);

  // --- Download into a file.

  // Where the body goes instead of memory: received into a temporary file
  // of the sandbox, which replaces the file at this path in one rename when
  // the fetch succeeds. A failed fetch leaves the path untouched.
  platform::OptionalText downloadPath() const;
  void setDownloadPath(platform::OptionalText path);
  platform::OptionalText temporaryDownloadPath() const;

  // --- What came back.

  // The last response, or the last redirect response.
  std::optional<platform::HttpResponse> response() const;
  void setResponse(std::optional<platform::HttpResponse> response);
  // The response's status; 0 without one.
  int statusCode() const;
  // The response's header fields; empty without one.
  platform::HttpHeaders responseHeaders() const;
  // Body bytes of the current attempt, in memory or in the file.
  std::uint64_t downloadedLength() const;
  // The body in memory; null for a download into a file.
  LTKData downloadedData() const;
  void setDownloadedData(LTKData data);
  // When the fetcher first made a connection; never reset.
  std::optional<platform::Date> initialRequestDate() const;

  // --- Caller's values, under the fetcher's lock.

  platform::Value userData() const;
  void setUserData(platform::Value value);
  platform::Dictionary properties() const;
  void setProperties(platform::Dictionary properties);
  // A null value removes the key.
  void setProperty(const std::string& key, platform::Value value);
  platform::Value propertyForKey(std::string_view key) const;
  void addPropertiesFromDictionary(const platform::Dictionary& properties);

  // A description of the fetch for the log; nullopt clears it.
  platform::OptionalText comment() const;
  void setComment(platform::OptionalText comment);
  template <class... Args>
  void setCommentWithFormat(std::string_view formatString, const Args&... args) {
    setComment(platform::format(formatString, args...));
  }
  platform::OptionalText log() const;
  void setLog(platform::OptionalText log);

  // "LTKHTTPFetcher 0x... (url)"
  std::string description() const;

  // --- Fetch log (LTKHTTPFetcherLogging.cpp): a debugging aid, off by default.
  //
  // With logging on, every finished, failed or redirected fetch adds an
  // entry to an HTML page in a folder per run of the process, a text file
  // per fetch and copies of XML and image responses, with secrets replaced
  // by "_snip_". Entries may come from any thread: numbers are taken and
  // each entry is written under one class-wide lock.

  static void setLoggingEnabled(bool enabled);
  static bool isLoggingEnabled();
  // On by default; off, entries still become the fetcher's log.
  static void setLoggingToFileEnabled(bool enabled);
  static bool isLoggingToFileEnabled();
  // Unset: "LTKHTTPDebugLogs" in the current sandbox's Documents, made
  // (0700) when missing; nullopt when it cannot be made.
  static void setLoggingDirectory(platform::OptionalText directory);
  static platform::OptionalText loggingDirectory();
  // Unset: the process's name with every blank as "_".
  static void setLoggingProcessName(platform::OptionalText name);
  static std::string loggingProcessName();
  // Unset: the clock's time at the first entry, as "M-dd_hh-mm-ssa".
  static void setLoggingDateStamp(platform::OptionalText stamp);
  static std::string loggingDateStamp();
  // The process name followed by "_log_": the start of every run folder.
  static std::string processNameLogPrefix();
  static std::string symlinkNameSuffix();
  static std::string htmlFileName();
  // Forgets the settings, the run folder and the fetch count, as at the
  // start of a process.
  static void resetLogging();

  // Writes one entry (nothing when logging is off); the text becomes log().
  void logFetchWithError(const std::optional<platform::Error>& error);
  // Text logged in place of the request or response body, used once.
  platform::OptionalText logRequestBody() const;
  void setLogRequestBody(platform::OptionalText body);
  platform::OptionalText logResponseBody() const;
  void setLogResponseBody(platform::OptionalText body);
  // While set, the end of a fetch is not logged; clearing it logs the end
  // not yet logged, on the main run loop.
  bool shouldDeferResponseBodyLogging() const;
  void setShouldDeferResponseBodyLogging(bool defer);

  // The body as text for the log: JSON pretty-printed with its tokens
  // snipped (the parsed object through `json`), else UTF-8 text; nullopt
  // without data or when it is not text.
  platform::OptionalText formattedStringFromData(const platform::Bytes* data, std::string_view contentType,
                                                 platform::Value* json = nullptr) const;
  // A request body as text: formatted, or a multipart body part by part
  // with binary parts as their headers and size, or "<<N bytes>>".
  platform::OptionalText stringFromStreamData(const platform::Bytes* data, std::string_view contentType) const;
  // `text` with what follows the first `start` up to the next `end` (or the
  // end) replaced by "_snip_"; unchanged without `start`.
  static platform::OptionalText snipSubstringOfString(platform::OptionalText text, std::string_view start,
                                                      std::string_view end);
  // One "  Name: value\n" line per header, sorted by name, secrets snipped.
  static std::string headersStringForDictionary(const platform::HttpHeaders& headers);
  static std::optional<platform::Value> JSONObjectWithData(platform::ByteView data);
  static platform::OptionalText stringWithJSONObject(const platform::Value& object);
  static bool fileOrDirExistsAtPath(const std::string& path);
  // Makes the missing folders of `path`, owner-only; true when it exists.
  static bool makeDirectoryUpToPath(const std::string& path);
  static bool removeItemAtPath(const std::string& path);
  static bool createSymbolicLinkAtPath(const std::string& path, const std::string& destination);

  // --- Class-wide.

  // The cookie storage of method StaticCookieStorage, made once.
  static std::shared_ptr<LTKCookieStorage> staticCookieStorage();
  // Upload progress is reported.
  static bool doesSupportSentDataCallback() { return true; }
  static LTKConnectionFactory connectionClass();
  // Replaces how every fetcher makes its connection; an empty factory
  // restores UrlConnection::start.
  static void setConnectionClass(LTKConnectionFactory factory);

  // --- Connection callbacks, on the fetch's thread or queue.
  std::optional<platform::UrlRequest> willSendRequest(platform::UrlConnection& connection,
                                                      platform::UrlRequest request,
                                                      const platform::HttpResponse& redirectResponse) override;
  platform::UrlChallengeAnswer didReceiveAuthenticationChallenge(
      platform::UrlConnection& connection,
      const std::shared_ptr<platform::UrlAuthenticationChallenge>& challenge) override;
  void didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) override;
  void didReceiveData(platform::UrlConnection& connection, platform::ByteView data) override;
  void didSendBodyData(platform::UrlConnection& connection, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                       std::int64_t totalBytesExpected) override;
  void didFinishLoading(platform::UrlConnection& connection) override;
  void didFail(platform::UrlConnection& connection, const platform::Error& error) override;

 protected:
  explicit LTKHTTPFetcher(std::optional<platform::UrlRequest> request);

  // Stops the connection, tells the service and ends the background task;
  // with Release::Yes also drops the delegate, the handlers and the
  // authorizer. Nothing is called back.
  enum class Release { No, Yes };
  void stopFetch(Release release);
  // Whether the callbacks are released once the fetch has called them.
  virtual bool shouldReleaseCallbacksUponCompletion() const { return true; }
  void releaseCallbacks();
  // Calls the delegate (when it hears of the end), then the completion
  // handler, outside the lock, on the calling thread.
  void invokeFetchCallbacks(const LTKData& data, const std::optional<platform::Error>& error);
  // Passes a retry suggestion through the delegate (when it is asked) and
  // the retry block, outside the lock; answers the outcome.
  bool invokeRetryCallbacks(bool suggestedWillRetry, const platform::Error& error);
  // Once a retry delay has ended: stops without releasing the callbacks
  // and begins again through the service and the authorizer. An override
  // begins with beginFetch, not with the public begins, which would undo a
  // stopFetching made meanwhile.
  virtual void retryFetch();

 private:
  // What a fetch calls back at its end, taken from the fetcher at once.
  struct Callbacks {
    std::shared_ptr<LTKHTTPFetcherDelegate> delegate;
    CompletionHandler completion;
    void call(LTKHTTPFetcher& fetcher, const LTKData& data, const std::optional<platform::Error>& error) const;
  };

  Callbacks takeCallbacksLocked() const REQUIRES(mutex_);
  void refuseBegin(Callbacks callbacks);
  bool authorize();
  void authorizerFinished(const std::optional<platform::Error>& error);
  // Calls `callbacks` with `error` on `queue` (on the calling thread's run
  // loop when there is none), then `then`; until then the fetch counts as
  // not yet released.
  void reportLater(Callbacks callbacks, platform::Error error, std::shared_ptr<platform::DispatchQueue> queue,
                   std::function<void()> then = {});
  void backgroundFetchExpired();
  void endBackgroundTask();
  void connectionFailed(const platform::Error& error);
  bool isCurrentConnectionLocked(const platform::UrlConnection& connection) const REQUIRES(mutex_);
  platform::Status openTemporaryDownloadFileLocked() REQUIRES(mutex_);
  void deleteTemporaryDownloadFileLocked() REQUIRES(mutex_);
  platform::Status moveDownloadIntoPlaceLocked() REQUIRES(mutex_);
  void addHistoryConditionLocked(platform::UrlRequest& request, LTKRequestKind kind) REQUIRES(mutex_);
  void addCookiesLocked(platform::UrlRequest& request) REQUIRES(mutex_);
  // Puts the post data or stream into the request (a GET with a body goes
  // as a POST); answers whether the request still reads only.
  bool attachPostBodyLocked(bool isGet) REQUIRES(mutex_);
  // Begins the platform's background task that lets the fetch finish, when
  // the fetch asked for one.
  void beginBackgroundTaskLocked() REQUIRES(mutex_);
  void takeCookiesLocked(const platform::HttpResponse& response) REQUIRES(mutex_);
  void postStopNotificationIfNeeded();
  bool callbacksReleased() const;
  // Backs out of a begin that a stopFetching on another thread overtook,
  // leaving the service's tables if it was admitted.
  bool abandonStoppedBegin(bool admitted);
  void beginRetryTimer();
  void startRetryTimer();
  void retryTimerFired(std::uint64_t serial);
  void destroyRetryTimer();
  // Hooks of the fetch log (LTKHTTPFetcherLogging.cpp). With logging on,
  // the post stream is wrapped so that the bytes it sends are kept (up to a
  // limit) for the log; each time the body is sent again, afresh.
  void setupStreamLogging();
  bool logCapturePostStream();
  void logNowWithError(const std::optional<platform::Error>& error);
  // One entry: gathered, rendered as HTML and as text, written, remembered.
  void writeFetchLogEntryLocked(const std::optional<platform::Error>& error, int number,
                                  const std::string& runFolder, bool toFile) REQUIRES(mutex_);
  LTKHTTPFetchLogEntry fetchLogEntryLocked(const std::optional<platform::Error>& error, int number) const REQUIRES(mutex_);
  void addRequestBodyToFetchLogEntryLocked(LTKHTTPFetchLogEntry& entry) const REQUIRES(mutex_);
  void addResponseToFetchLogEntryLocked(LTKHTTPFetchLogEntry& entry) const REQUIRES(mutex_);
  // What the entry changes in the fetcher: the host a next entry was
  // redirected from, the logged bodies it used up, and log().
  void rememberFetchLogEntryLocked(const LTKHTTPFetchLogEntry& entry, const std::string& text) REQUIRES(mutex_);

  mutable platform::RecursiveMutex mutex_;
  // --- Settings.
  LTKMutableRequest request_ GUARDED_BY(mutex_);
  // The URL of the request as the caller gave it: the server credentials
  // are for its host and port only.
  std::optional<platform::Url> callerUrl_ GUARDED_BY(mutex_);
  std::optional<platform::UrlCredential> credential_ GUARDED_BY(mutex_);
  std::optional<platform::UrlCredential> proxyCredential_ GUARDED_BY(mutex_);
  std::optional<platform::Bytes> postData_ GUARDED_BY(mutex_);
  std::optional<platform::BodyStream> postStream_ GUARDED_BY(mutex_);
  std::shared_ptr<LTKHTTPFetcherDelegate> delegate_ GUARDED_BY(mutex_);
  bool delegateHearsOfEnd_ GUARDED_BY(mutex_) = false;
  CompletionHandler completionBlock_ GUARDED_BY(mutex_);
  SentDataHandler sentDataBlock_ GUARDED_BY(mutex_);
  ReceivedDataHandler receivedDataBlock_ GUARDED_BY(mutex_);
  bool shouldFetchInBackground_ GUARDED_BY(mutex_) = false;
  platform::Value userData_ GUARDED_BY(mutex_);
  std::optional<platform::Dictionary> properties_ GUARDED_BY(mutex_);
  std::vector<std::string> runLoopModes_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::DispatchQueue> delegateQueue_ GUARDED_BY(mutex_);
  std::shared_ptr<LTKHTTPFetchHistoryProtocol> fetchHistory_ GUARDED_BY(mutex_);
  LTKCookieStorageMethod cookieStorageMethod_ GUARDED_BY(mutex_) = LTKCookieStorageMethod::StaticCookieStorage;
  std::shared_ptr<LTKCookieStorageProtocol> cookieStorage_ GUARDED_BY(mutex_);
  std::shared_ptr<LTKFetcherAuthorizationProtocol> authorizer_ GUARDED_BY(mutex_);
  std::shared_ptr<LTKHTTPFetcherServiceProtocol> service_ GUARDED_BY(mutex_);
  platform::OptionalText serviceHost_ GUARDED_BY(mutex_);
  int servicePriority_ GUARDED_BY(mutex_) = 0;
  std::shared_ptr<platform::RunLoop> thread_ GUARDED_BY(mutex_);
  platform::OptionalText downloadPath_ GUARDED_BY(mutex_);
  platform::OptionalText comment_ GUARDED_BY(mutex_);
  platform::OptionalText log_ GUARDED_BY(mutex_);

  // --- The fetch under way.
  std::shared_ptr<platform::UrlConnection> connection_ GUARDED_BY(mutex_);
  // The run loop of the thread that began the fetch.
  std::shared_ptr<platform::RunLoop> startLoop_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::Bytes> downloadedData_ GUARDED_BY(mutex_);
  platform::OptionalText temporaryDownloadPath_ GUARDED_BY(mutex_);
  std::optional<platform::FileHandle> downloadFile_ GUARDED_BY(mutex_);
  std::uint64_t downloadedLength_ GUARDED_BY(mutex_) = 0;
  std::optional<platform::HttpResponse> response_ GUARDED_BY(mutex_);
  bool hasConnectionEnded_ GUARDED_BY(mutex_) = false;
  bool awaitingAuthorization_ GUARDED_BY(mutex_) = false;
  // Set while a challenge the fetcher could not answer is being cancelled:
  // the connection's cancel failure stands for this error.
  std::optional<platform::Error> challengeFailure_ GUARDED_BY(mutex_);
  bool isStopNotificationNeeded_ GUARDED_BY(mutex_) = false;
  // Failures handed to a queue or run loop that have not been reported yet.
  int pendingReports_ GUARDED_BY(mutex_) = 0;
  platform::BackgroundTaskIdentifier backgroundTaskIdentifier_ GUARDED_BY(mutex_) = platform::kBackgroundTaskInvalid;
  std::optional<platform::Date> initialRequestDate_ GUARDED_BY(mutex_);
  bool hasLoggedError_ GUARDED_BY(mutex_) = false;
  // --- The fetch log.
  platform::OptionalText logRequestBody_ GUARDED_BY(mutex_);
  platform::OptionalText logResponseBody_ GUARDED_BY(mutex_);
  bool shouldDeferResponseBodyLogging_ GUARDED_BY(mutex_) = false;
  // The end of the fetch waits for shouldDeferResponseBodyLogging_ to clear.
  bool isEndLogDeferred_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<LTKLoggedStream> loggedStreamData_ GUARDED_BY(mutex_);
  std::optional<platform::Url> redirectedFromURL_ GUARDED_BY(mutex_);
  // The "Cookie" value the fetcher added from its storage, replaced (not
  // appended to) whenever cookies are added again.
  std::string addedCookieValue_ GUARDED_BY(mutex_);
  // The "If-None-Match" value the fetch history added, taken out again
  // before the history is asked on the next pass; none when the history
  // added nothing or the condition is the caller's own.
  std::optional<std::string> addedETagValue_ GUARDED_BY(mutex_);
  // The running fetch keeps its fetcher alive.
  std::shared_ptr<LTKHTTPFetcher> keepAlive_ GUARDED_BY(mutex_);
  // stopFetching was called after the last public begin: nothing but a
  // public begin starts the fetch again.
  bool stopRequested_ GUARDED_BY(mutex_) = false;

  // --- Retries.
  bool isRetryEnabled_ GUARDED_BY(mutex_) = false;
  LTKRetryCall retryCall_ GUARDED_BY(mutex_) = LTKRetryCall::None;
  RetryHandler retryBlock_ GUARDED_BY(mutex_);
  // From the decision to retry until the delay is over or stopped.
  bool retryScheduled_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<platform::Timer> retryTimer_ GUARDED_BY(mutex_);
  // Tells the current timer from one destroyed meanwhile.
  std::uint64_t retryTimerSerial_ GUARDED_BY(mutex_) = 0;
  unsigned retryCount_ GUARDED_BY(mutex_) = 0;
  platform::Duration maxRetryInterval_ GUARDED_BY(mutex_){0};
  platform::Duration minRetryInterval_ GUARDED_BY(mutex_){0};
  double retryFactor_ GUARDED_BY(mutex_) = 0;
  platform::Duration lastRetryInterval_ GUARDED_BY(mutex_){0};
  bool hasAttemptedAuthRefresh_ GUARDED_BY(mutex_) = false;

  // Wakes waitForCompletionWithTimeout.
  LTKWaiters waiters_;
};

}  // namespace fv
