#include "platform/net/NetworkThread.h"

#include <curl/curl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/net/NetworkSettings.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/Thread.h"

namespace platform::net_detail {

namespace {

// libcurl's buffers. Larger ones move big bodies with fewer socket calls,
// callbacks and progress events per byte; the upload buffer exists only for
// requests with a body.
constexpr long kReceiveBufferSize = 256 * 1024;
constexpr long kUploadBufferSize = 512 * 1024;
constexpr int kLongestWaitMs = 1000;
// Upload progress alone is handed over at most this often: a body sent
// in many rounds (or a small one, whose response follows at once) does not
// wake the caller's thread for each. Anything else goes at the end of its
// round, and the end of a load takes held progress with it.
constexpr Duration kProgressInterval{0.05};
// Transfer handles kept for the next transfers once theirs end, reset to
// no options: a handle made afresh costs more than the setting up of a
// small request (1,000 small files make 1,000 transfers).
constexpr std::size_t kSpareHandles = 8;
// Connections to one host at a time; further loads wait for one to free
// up, as on the platform (a burst of hundreds would overrun the server's
// queue of new connections).
constexpr long kMaxConnectionsPerHost = 6;
// OpenSSL's verification results that have a code of their own.
constexpr long kX509CertNotYetValid = 9;
constexpr long kX509CertHasExpired = 10;

bool sameOrigin(const Url& a, const Url& b) {
  return equalsIgnoringCase(a.scheme(), b.scheme()) && equalsIgnoringCase(a.host(), b.host()) && a.port() == b.port();
}

bool hasLineBreakOrNul(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// The URL as sent (`absolute`, the whole of it): without its fragment,
// which never leaves the client.
std::string wireUrl(std::string_view absolute) { return std::string(absolute.substr(0, absolute.find('#'))); }

struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* connectTo = nullptr;
  std::shared_ptr<TransferListener> listener;
  UrlRequest request;
  std::string url;
  BodyReader reader;
  std::int64_t bodyLength = 0;  // -1 when unknown
  std::int64_t sent = 0;
  HttpHeaders responseHeaders;
  bool headersDone = false;
  std::optional<Error> failure;
  Duration timeout{UrlRequest::kDefaultTimeout};
  MonoTime lastActivity;
  // Until connected, libcurl's own connect timeout applies: a load that
  // waits for a free connection is not idle. Set once libcurl is about to
  // send the request on a connection (made, its TLS handshake done, or
  // reused): until then no byte of it has left.
  bool connected = false;
  // libcurl sends a request again, on a fresh connection, when a kept-alive
  // one closed under it before any answer. Only a request that may be
  // repeated (its method is idempotent) or one of which no byte reached the
  // dead connection goes again: a POST the server may have read and applied
  // is never sent twice (see mayGoAgain).
  bool idempotent = false;
  int attempts = 0;
  bool paused = false;
  // Since the listener's last flushData(): reports or body bytes went to it
  // (unflushed), or only upload progress (unflushedProgress).
  bool unflushed = false;
  bool unflushedProgress = false;
  MonoTime lastFlush;
  char errorText[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
    curl_slist_free_all(connectTo);
  }

  void touch() { lastActivity = Clock::system()->monotonicNow(); }
  void fail(long code, const std::string& detail = {}) {
    if (!failure) failure = makeUrlError(code, url, detail);
  }
};

long errorCodeFor(CURLcode result, CURL* easy) {
  namespace C = UrlErrorCode;
  switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL: return C::UnsupportedUrl;
    case CURLE_URL_MALFORMAT: return C::BadUrl;
    case CURLE_COULDNT_RESOLVE_HOST: return C::CannotFindHost;
    case CURLE_COULDNT_CONNECT: {
      long osError = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
      return osError == ENETUNREACH ? C::NotConnectedToInternet : C::CannotConnectToHost;
    }
    case CURLE_OPERATION_TIMEDOUT: return C::TimedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return C::NetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY: return C::CannotParseResponse;
    case CURLE_BAD_CONTENT_ENCODING: return C::CannotDecodeContentData;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (verify == kX509CertHasExpired) return C::ServerCertificateHasBadDate;
      if (verify == kX509CertNotYetValid) return C::ServerCertificateNotYetValid;
      return C::ServerCertificateUntrusted;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return C::SecureConnectionFailed;
    case CURLE_READ_ERROR: return C::RequestBodyStreamExhausted;
    default: return C::Unknown;
  }
}

// --- libcurl callbacks, on the network thread.

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.touch();
  if (t.headersDone) return length;  // trailers of a chunked body
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    t.responseHeaders = HttpHeaders();
    return length;
  }
  if (!line.empty()) {
    // A folded continuation line (long obsolete) is dropped.
    auto colon = line.find(':');
    if (line.front() != ' ' && line.front() != '\t' && colon != std::string_view::npos) {
      t.responseHeaders.add(trimView(line.substr(0, colon)), trimView(line.substr(colon + 1)));
    }
    return length;
  }

  // The blank line: the head of a response is complete.
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return length;  // an interim response; the real one follows
  t.headersDone = true;
  const Url& url = t.request.url();
  // The fields go with the response: nothing is added to them after this.
  TransferEvent event;
  event.transfer = t.id;
  event.response = HttpResponse(url, static_cast<int>(status), std::exchange(t.responseHeaders, {}));
  event.kind = TransferEvent::Kind::Response;
  const HttpHeaders& fields = event.response.headers();
  if (t.request.shouldHandleCookies()) {
    auto cookies = HttpCookie::fromResponseHeaders(fields, url, Clock::current()->now());
    if (!cookies.empty()) HttpCookieStorage::shared().setCookies(cookies);
  }
  const bool isRedirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (auto location = fields.value("Location"); isRedirect && location) {
    // A redirect to another scheme is proposed too: the delegate hears of
    // it (a web view's page may be waiting for just that), and following
    // it fails without a load (see UrlConnection::Core::redirect).
    if (auto target = Url::parse(trimView(*location), url)) {
      event.kind = TransferEvent::Kind::Redirect;
      event.proposed = redirectedRequest(t.request, static_cast<int>(status), *target);
    }
  }
  t.unflushed = true;
  t.listener->transferEvent(std::move(event));
  return length;
}

// Whether `t` may be sent once more, its last attempt having ended without
// an answer. Bytes handed to the connection may have reached the server and
// been acted on; only when neither head nor body left is a repeat safe for
// any method.
bool mayGoAgain(Transfer& t) {
  if (t.idempotent) return true;
  long headBytes = 0;
  curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &headBytes);
  return headBytes == 0 && t.sent == 0;
}

constexpr const char* kNotRepeated = "the connection closed before an answer, and a request that may have arrived "
                                     "is not sent twice";

// Before each attempt at the request, on a new or a reused connection.
int onConnected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  if (++t.attempts > 1 && !mayGoAgain(t)) {
    t.fail(UrlErrorCode::NetworkConnectionLost, kNotRepeated);
    return CURL_PREREQFUNC_ABORT;
  }
  t.connected = true;
  t.touch();
  return CURL_PREREQFUNC_OK;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!t.listener->transferData(t.id, ByteView(reinterpret_cast<const std::uint8_t*>(data), length))) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.unflushed = true;
  t.touch();
  return length;
}

size_t onReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t capacity = size * count;
  if (t.bodyLength >= 0) capacity = std::min<size_t>(capacity, static_cast<size_t>(t.bodyLength - t.sent));
  if (capacity == 0) return 0;
  std::int64_t n = t.reader(reinterpret_cast<std::uint8_t*>(buffer), capacity);
  if (n < 0 || (n == 0 && t.bodyLength >= 0)) {
    t.fail(UrlErrorCode::RequestBodyStreamExhausted,
           n < 0 ? "the body stream failed to read" : "the body stream ended before its length");
    return CURL_READFUNC_ABORT;
  }
  n = std::min<std::int64_t>(n, static_cast<std::int64_t>(capacity));
  t.sent += n;
  t.touch();
  TransferEvent event;
  event.kind = TransferEvent::Kind::SentData;
  event.transfer = t.id;
  event.bytesSent = n;
  event.totalSent = t.sent;
  event.totalExpected = t.bodyLength;
  t.unflushedProgress = true;
  t.listener->transferEvent(std::move(event));
  return static_cast<size_t>(n);
}

// A reader at the first byte of `request`'s body; an empty function when
// its stream cannot be opened.
BodyReader openBody(const UrlRequest& request) {
  if (const auto& stream = request.bodyStream()) return stream->open ? stream->open() : BodyReader{};
  const Bytes& body = request.body();
  return [&body, offset = std::size_t(0)](std::uint8_t* buffer, std::size_t capacity) mutable {
    std::size_t n = std::min(capacity, body.size() - offset);
    std::copy_n(body.data() + offset, n, buffer);
    offset += n;
    return static_cast<std::int64_t>(n);
  };
}

// libcurl sends a body again from its start when a kept-alive connection
// turns out closed under the request: without a way back to the start an
// idempotent request fails although a fresh connection would carry it. A
// body that may have been taken in by a request that must not repeat is
// never sent a second time.
int onRewindBody(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (!mayGoAgain(t)) {
    t.fail(UrlErrorCode::NetworkConnectionLost, kNotRepeated);
    return CURL_SEEKFUNC_FAIL;
  }
  BodyReader reader = openBody(t.request);
  if (!reader) return CURL_SEEKFUNC_FAIL;
  t.reader = std::move(reader);
  t.sent = 0;
  return CURL_SEEKFUNC_OK;
}

// --- Setting up one transfer.

// The options every transfer has: where it goes, what it trusts, and the
// callbacks that carry its bytes.
void setCommonOptions(Transfer& t) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(e, CURLOPT_URL, wireUrl(t.url).c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy picked up from the environment
  // Nor the hosts exempt from one: without a list libcurl reads two
  // variables from the environment for every transfer.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  if (auto ca = NetworkSettings::trustedCertificatesFile(); !ca.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  }
  if (auto directory = NetworkSettings::trustedCertificatesDirectory(); !directory.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, directory.c_str());
  }
  for (const auto& o : NetworkSettings::connectOverrides()) {
    std::string entry = o.host + ':' + std::to_string(o.port) + ':' + o.targetHost + ':' + std::to_string(o.targetPort);
    t.connectTo = curl_slist_append(t.connectTo, entry.c_str());
  }
  if (t.connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connectTo);
}

// Method and body (when `sendsBody`).
std::optional<Error> setMethodAndBody(Transfer& t, bool sendsBody) {
  const UrlRequest& request = t.request;
  const std::string& method = request.method();
  CURL* e = t.easy;
  if (sendsBody) {
    t.bodyLength = request.bodyLength();
    t.reader = openBody(request);
    if (!t.reader) return makeUrlError(UrlErrorCode::RequestBodyStreamExhausted, t.url, "the body stream cannot be opened");
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onReadBody);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onRewindBody);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    if (t.bodyLength >= 0) curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.bodyLength));
    if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return std::nullopt;
}

// Header fields: in the caller's order, the "Cookie" fields (the caller's
// and the stored cookies) as one.
std::optional<Error> setHeaderFields(Transfer& t, bool sendsBody) {
  const UrlRequest& request = t.request;
  CURL* e = t.easy;
  std::vector<std::string> cookieParts;
  for (const auto& [name, value] : request.headers()) {
    if (equalsIgnoringCase(name, "Cookie")) cookieParts.push_back(value);
  }
  if (request.shouldHandleCookies()) {
    auto stored = HttpCookie::requestHeaderValue(HttpCookieStorage::shared().cookiesForUrl(request.url()));
    if (!stored.empty()) cookieParts.push_back(std::move(stored));
  }
  bool cookiesAdded = false;
  auto appendLine = [&t](const std::string& name, const std::string& value) {
    // "Name;" is how libcurl is told to send a field with an empty value.
    std::string line = value.empty() ? name + ';' : name + ": " + value;
    t.headerList = curl_slist_append(t.headerList, line.c_str());
  };
  for (const auto& [name, value] : request.headers()) {
    if (name.empty() || hasLineBreakOrNul(name) || hasLineBreakOrNul(value) ||
        name.find_first_of(": \t") != std::string::npos) {
      return makeUrlError(UrlErrorCode::BadUrl, t.url, "malformed header field \"" + name + "\"");
    }
    if (equalsIgnoringCase(name, "Content-Length")) continue;
    if (equalsIgnoringCase(name, "Cookie")) {
      if (!cookiesAdded) appendLine(name, join(cookieParts, "; "));
      cookiesAdded = true;
      continue;
    }
    appendLine(name, value);
  }
  if (!cookiesAdded && !cookieParts.empty()) appendLine("Cookie", join(cookieParts, "; "));
  // Without this libcurl holds a large body back for a "100 Continue" that
  // not every server sends.
  if (sendsBody && !request.headers().contains("Expect")) t.headerList = curl_slist_append(t.headerList, "Expect:");
  if (t.headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
  return std::nullopt;
}

// `t.easy` is a fresh or reset handle, or none yet.
std::optional<Error> setUp(Transfer& t) {
  const UrlRequest& request = t.request;
  const Url& url = request.url();
  t.url = url.absoluteString();
  if (url.scheme().empty() || !isHttpScheme(url.scheme())) return makeUrlError(UrlErrorCode::UnsupportedUrl, t.url);
  if (url.host().empty()) return makeUrlError(UrlErrorCode::BadUrl, t.url);
  const std::string& method = request.method();
  if (method.empty() || hasLineBreakOrNul(method) || method.find(' ') != std::string::npos) {
    return makeUrlError(UrlErrorCode::BadUrl, t.url, "malformed method");
  }
  t.idempotent = request.hasIdempotentMethod();
  t.attempts = 0;

  if (!t.easy) t.easy = curl_easy_init();
  if (!t.easy) return makeUrlError(UrlErrorCode::Unknown, t.url, "no transfer handle");
  setCommonOptions(t);
  // A POST, PUT or PATCH without a body still says "Content-Length: 0", as
  // servers expect.
  const bool sendsBody = request.hasBody() || method == "POST" || method == "PUT" || method == "PATCH";
  if (auto error = setMethodAndBody(t, sendsBody)) return error;
  if (auto error = setHeaderFields(t, sendsBody)) return error;

  t.timeout = request.timeout() > Duration(0) ? request.timeout() : UrlRequest::kDefaultTimeout;
  curl_easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(t.timeout).count()));
  t.touch();
  t.lastFlush = t.lastActivity;
  return std::nullopt;
}

// --- The thread.

// Set once the thread has been stopped at process exit. Objects destroyed
// after it (a static made before the first transfer, whose tasks cancel
// their connections as they go) may still ask it for something: those
// requests are dropped. Trivially destructible, so it outlives every static.
std::atomic<bool> networkThreadGone{false};

class NetworkThread {
 public:
  static NetworkThread& shared() {
    static NetworkThread thread;
    return thread;
  }

  enum class Command { Start, Cancel, Resume };

  void submit(Command command, std::uint64_t id, std::optional<UrlRequest> request = std::nullopt,
              std::shared_ptr<TransferListener> listener = nullptr) {
    bool wake = false;
    {
      MutexLock lock(mutex_);
      pending_.push_back({command, id, std::move(request), std::move(listener)});
      wake = std::exchange(sleeping_, false);
    }
    if (wake) wakeUp();
  }

 private:
  struct Pending {
    Command command;
    std::uint64_t id;
    std::optional<UrlRequest> request;
    std::shared_ptr<TransferListener> listener;
  };

  NetworkThread() {
    // What the thread uses at the very end must outlive it: statics made
    // before this one are destroyed after it.
    HttpCookieStorage::shared();
    Clock::system();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }

  ~NetworkThread() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    wakeUp();
    thread_.join();
    if (wakeFd_ >= 0) close(wakeFd_);
    for (auto& [id, t] : transfers_) curl_multi_remove_handle(multi_, t->easy);
    transfers_.clear();
    for (CURL* easy : spareHandles_) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi_);
    networkThreadGone = true;
  }

  void run() {
    Thread::setCurrentName("ferro.network");
    // Swapped with the queue each turn, so that both keep their room.
    std::vector<Pending> work;
    for (;;) {
      {
        MutexLock lock(mutex_);
        if (stopping_) return;
        work.swap(pending_);
      }
      for (auto& p : work) apply(p);
      work.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      // Finished loads first: their last report hands over whatever the
      // round brought them with it, in one go.
      collectFinished();
      flushData();
      expireIdle();
      waitForWork(nextWaitMs());
    }
  }

  // Sleeps in libcurl's poll until a socket is ready, `waitMs` pass or
  // work is submitted. Only a thread that said it sleeps is woken: a submit
  // made while the thread runs is seen before its next wait, and costs no
  // wake-up (with one file after another, the next request comes while the
  // thread still tidies up after the last).
  void waitForWork(int waitMs) {
    {
      MutexLock lock(mutex_);
      if (!pending_.empty() || stopping_) return;
      sleeping_ = true;
    }
    curl_waitfd wake{};
    wake.fd = wakeFd_;
    wake.events = CURL_WAIT_POLLIN;
    const bool ownWake = wakeFd_ >= 0;
    curl_multi_poll(multi_, ownWake ? &wake : nullptr, ownWake ? 1 : 0, waitMs, nullptr);
    {
      MutexLock lock(mutex_);
      sleeping_ = false;
    }
    if (ownWake && (wake.revents & CURL_WAIT_POLLIN)) {
      std::uint64_t count = 0;
      while (read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
  }

  // Any thread. An eventfd costs the waker far less than libcurl's own
  // wake-up (a socket pair), which is only the stand-in when no eventfd
  // could be made.
  void wakeUp() {
    if (wakeFd_ < 0) {
      curl_multi_wakeup(multi_);
      return;
    }
    const std::uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void apply(Pending& p) {
    switch (p.command) {
      case Command::Start: {
        auto t = std::make_unique<Transfer>();
        if (!spareHandles_.empty()) {
          t->easy = spareHandles_.back();
          spareHandles_.pop_back();
        }
        t->id = p.id;
        t->listener = std::move(p.listener);
        t->request = std::move(*p.request);
        if (auto error = setUp(*t)) {
          report(*t, std::move(*error));
          return;
        }
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          report(*t, makeUrlError(UrlErrorCode::Unknown, t->url, "cannot add the transfer"));
          return;
        }
        transfers_[p.id] = std::move(t);
        break;
      }
      case Command::Cancel: remove(p.id); break;
      case Command::Resume: {
        auto it = transfers_.find(p.id);
        if (it == transfers_.end() || !it->second->paused) return;
        it->second->paused = false;
        it->second->touch();
        // May call onBody at once with what libcurl held back.
        curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
        break;
      }
    }
  }

  void flushData() {
    const MonoTime now = Clock::system()->monotonicNow();
    for (auto& [id, t] : transfers_) {
      if (!t->unflushed && !(t->unflushedProgress && now - t->lastFlush >= kProgressInterval)) continue;
      t->unflushed = t->unflushedProgress = false;
      t->lastFlush = now;
      t->listener->flushData(id);
    }
  }

  void collectFinished() {
    std::vector<std::pair<std::uint64_t, CURLcode>> done;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      done.emplace_back(t->id, msg->data.result);
    }
    for (auto [id, result] : done) {
      auto it = transfers_.find(id);
      if (it == transfers_.end()) continue;
      Transfer& t = *it->second;
      if (t.failure) {
        report(t, *t.failure);
      } else if (result != CURLE_OK) {
        std::string detail = t.errorText[0] ? t.errorText : curl_easy_strerror(result);
        report(t, makeUrlError(errorCodeFor(result, t.easy), t.url, detail));
      } else if (!t.headersDone) {
        report(t, makeUrlError(UrlErrorCode::BadServerResponse, t.url, "no response head"));
      } else {
        TransferEvent event;
        event.kind = TransferEvent::Kind::Finish;
        event.transfer = id;
        finishWith(id, std::move(event));
      }
    }
  }

  void expireIdle() {
    MonoTime now = Clock::system()->monotonicNow();
    std::vector<std::uint64_t> expired;
    for (auto& [id, t] : transfers_) {
      if (t->connected && !t->paused && now - t->lastActivity >= t->timeout) expired.push_back(id);
    }
    for (auto id : expired) {
      Transfer& t = *transfers_[id];
      report(t, makeUrlError(UrlErrorCode::TimedOut, t.url));
    }
  }

  int nextWaitMs() const {
    MonoTime now = Clock::system()->monotonicNow();
    double wait = kLongestWaitMs;
    for (const auto& [id, t] : transfers_) {
      if (t->unflushedProgress) {
        wait = std::min(wait, std::chrono::duration<double, std::milli>(t->lastFlush + kProgressInterval - now).count());
      }
      if (!t->connected || t->paused) continue;
      double left = std::chrono::duration<double, std::milli>(t->lastActivity + t->timeout - now).count();
      wait = std::min(wait, left);
    }
    // Rounded up by <chrono> rather than std::ceil, as the time-out above:
    // the command loads no libm for these (docs/benchmarks.md, cli_bench).
    return std::max(0, std::chrono::ceil<std::chrono::duration<int, std::milli>>(
                           std::chrono::duration<double, std::milli>(wait)).count());
  }

  // Reports the failure of a transfer that is registered or about to be.
  void report(Transfer& t, Error error) {
    // Before its first connection was made (TLS included) no byte of the
    // request can have left: the one thing a caller needs to know before
    // it sends again a request that must not be applied twice.
    if (!t.connected) error.mutableUserInfo().set(kUrlErrorRequestNotSentKey, true);
    TransferEvent event;
    event.kind = TransferEvent::Kind::Fail;
    event.transfer = t.id;
    event.error = std::move(error);
    if (transfers_.count(t.id)) {
      finishWith(t.id, std::move(event));
    } else {
      t.listener->transferEvent(std::move(event));
    }
  }

  // Hands the transfer's last event to its listener, then removes it: the
  // listener's thread goes on with the news while this one tidies up. A
  // request the listener starts on it is applied only after that, in the
  // next turn of this thread, so it finds the handle and the connection
  // back in their caches.
  void finishWith(std::uint64_t id, TransferEvent event) {
    transfers_[id]->listener->transferEvent(std::move(event));
    remove(id);
  }

  void remove(std::uint64_t id) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    Transfer& t = *it->second;
    curl_multi_remove_handle(multi_, t.easy);
    if (t.easy && spareHandles_.size() < kSpareHandles) {
      // Options go, with every pointer into the transfer; the connection
      // stays in the multi handle's cache, where it was before.
      curl_easy_reset(t.easy);
      spareHandles_.push_back(std::exchange(t.easy, nullptr));
    }
    transfers_.erase(it);
  }

  CURLM* multi_ = nullptr;
  // Written to wake the thread from its poll; -1 when none could be made.
  int wakeFd_ = -1;
  std::thread thread_;
  Mutex mutex_;
  std::vector<Pending> pending_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // The thread is in (or about to enter) its poll and must be woken for
  // what is submitted.
  bool sleeping_ GUARDED_BY(mutex_) = false;
  // Touched by the network thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::vector<CURL*> spareHandles_;
};

}  // namespace

bool isHttpScheme(std::string_view scheme) {
  return equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https");
}

std::uint64_t newTransferId() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

void startTransfer(std::uint64_t id, UrlRequest request, std::shared_ptr<TransferListener> listener) {
  if (networkThreadGone) return;
  NetworkThread::shared().submit(NetworkThread::Command::Start, id, std::move(request), std::move(listener));
}

void cancelTransfer(std::uint64_t id) {
  if (networkThreadGone) return;
  NetworkThread::shared().submit(NetworkThread::Command::Cancel, id);
}

void resumeTransfer(std::uint64_t id) {
  if (networkThreadGone) return;
  NetworkThread::shared().submit(NetworkThread::Command::Resume, id);
}

UrlRequest redirectedRequest(const UrlRequest& original, int status, const Url& target) {
  UrlRequest next = original;
  next.setUrl(target);
  const std::string& method = original.method();
  const bool toGet = (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
  if (toGet) {
    next.setMethod("GET");
    next.clearBody();
    next.headers().remove("Content-Type");
    next.headers().remove("Content-Length");
  }
  if (!sameOrigin(original.url(), target)) {
    // Credentials the caller set for one server are not handed to another.
    next.headers().remove("Authorization");
    next.headers().remove("Cookie");
  }
  return next;
}

}  // namespace platform::net_detail
