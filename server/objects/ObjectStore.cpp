#include "server/objects/ObjectStore.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "platform/core/Data.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/security/Digest.h"

namespace fvserver {
namespace {

// The most of an answer kept in memory (an error, a listing's page of at
// most 1,000 names, a multipart upload's answers): past it the call fails.
constexpr size_t kMaxAnswerBytes = 8 << 20;
// What an answer's error code may be called in an error text.
constexpr size_t kMaxErrorCodeBytes = 64;
// Pages of a listing at most, so that a store that answers "more" forever
// ends the call.
constexpr int kMaxListPages = 100'000;
// The hash of no bytes, which a bodiless request carries.
constexpr const char* kEmptyPayloadHash = "e3b0c44298fc1c149afbfc8c996fb92427ae41e4649b934ca495991b7852b855";
// Streamed bodies are not hashed beforehand (they would be read twice).
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

platform::Error failure(ObjectStoreFailure kind, std::string text) {
  return platform::Error(kObjectStoreErrorDomain, static_cast<long>(kind),
                         {{platform::kLocalizedDescriptionKey, "object store: " + std::move(text)}});
}

// URI encoding as the signature's canonical form wants it: every byte but
// the unreserved ones as %XX, capitals.
std::string uriEncoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// A query in the signature's canonical form (names sorted, each encoded,
// "name=" for a name without a value): sent as it is signed, so that the
// store's canonical form of it and libcurl's are the same text.
std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> parameters) {
  std::sort(parameters.begin(), parameters.end());
  std::string query;
  for (const auto& [name, value] : parameters) {
    if (!query.empty()) query += '&';
    query += uriEncoded(name) + "=" + uriEncoded(value);
  }
  return query;
}

// --- The answers' XML ------------------------------------------------------
// S3's answers are flat records of known elements; they are read by finding
// elements by name, without a parser (no entities, no nesting to follow).

std::string unescapedXml(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool known = false;
    for (const auto& [entity, character] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        out += character;
        i += entity.size() - 1;
        known = true;
        break;
      }
    }
    if (!known) out += '&';
  }
  return out;
}

// The contents of each <name>...</name> in `xml`, in order.
std::vector<std::string_view> xmlElements(std::string_view xml, std::string_view name) {
  std::vector<std::string_view> found;
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  size_t at = 0;
  while ((at = xml.find(open, at)) != std::string_view::npos) {
    const size_t start = at + open.size();
    const size_t end = xml.find(close, start);
    if (end == std::string_view::npos) break;
    found.push_back(xml.substr(start, end - start));
    at = end + close.size();
  }
  return found;
}

// The text of the first <name> in `xml`, unescaped; "" when there is none.
std::string xmlText(std::string_view xml, std::string_view name) {
  auto elements = xmlElements(xml, name);
  return elements.empty() ? std::string() : unescapedXml(elements.front());
}

std::optional<uint64_t> xmlNumber(std::string_view xml, std::string_view name) {
  auto value = platform::parseInt64(xmlText(xml, name));
  if (!value || *value < 0) return std::nullopt;
  return static_cast<uint64_t>(*value);
}

std::string unquoted(std::string text) {
  text = platform::trim(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

// The store's error code of an error answer (letters and digits only, so
// that nothing else of the answer, which may echo what was signed, reaches
// an error text or a log).
std::string errorCodeOf(std::string_view body) {
  std::string code = xmlText(body, "Code");
  if (code.size() > kMaxErrorCodeBytes ||
      code.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") != std::string::npos) {
    return "";
  }
  return code;
}

// --- One exchange ----------------------------------------------------------

struct Request {
  const char* verb = "GET";  // as the error texts name the call
  const char* method = "GET";
  std::string path;  // "/bucket" or "/bucket/name", characters that need no encoding
  std::string query;
  // A body from memory...
  std::optional<std::string> body;
  // ...or `length` bytes of `fd` from `offset`.
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  // A GET's body goes here when the answer is a success.
  const ObjectSink* sink = nullptr;
  std::vector<std::string> headers;
  // Bytes the call moves, for its deadline.
  uint64_t bytes = 0;
};

struct Answer {
  long status = 0;
  std::string body;
  std::string etag;
  std::string contentRange;
  std::optional<uint64_t> contentLength;
  uint64_t sunkBytes = 0;
};

// What the callbacks share, on the calling thread only.
struct Transfer {
  const Request* request = nullptr;
  CURL* curl = nullptr;
  Answer answer;
  uint64_t sent = 0;
  bool fileFailed = false;
  bool fileShort = false;
  bool sinkStopped = false;
  bool answerTooLarge = false;
  // A read to the object's end learns its length from the answer: its
  // deadline is set then (seconds from the start; 0 until known).
  std::chrono::steady_clock::time_point started;
  double requestSeconds = 0;
  uint64_t leastBytesPerSecond = 1;
  bool deadlinePassed = false;
};

size_t readBody(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const Request& request = *transfer.request;
  const uint64_t left = request.length - transfer.sent;
  if (left == 0) return 0;
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(left, size * count));
  ssize_t got;
  do {
    got = ::pread(request.fd, buffer, wanted, static_cast<off_t>(request.offset + transfer.sent));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    transfer.fileFailed = true;
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) {
    transfer.fileShort = true;
    return CURL_READFUNC_ABORT;
  }
  transfer.sent += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

// libcurl goes back to the start of the body when it must send it again on
// the same call (a redirect is never followed; an answer before 100-continue
// may ask it).
int seekBody(void* user, curl_off_t offset, int origin) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > transfer.request->length) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  transfer.sent = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t writeAnswer(char* bytes, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (transfer.request->sink != nullptr && status / 100 == 2) {
    if (!(*transfer.request->sink)(bytes, length)) {
      transfer.sinkStopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    transfer.answer.sunkBytes += length;
    return length;
  }
  if (transfer.answer.body.size() + length > kMaxAnswerBytes) {
    transfer.answerTooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.answer.body.append(bytes, length);
  return length;
}

int watchDeadline(void* user, curl_off_t downloadTotal, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  const double bytesSeconds =
      static_cast<double>(std::max<curl_off_t>(downloadTotal, 0)) / static_cast<double>(transfer.leastBytesPerSecond);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - transfer.started).count();
  if (elapsed <= transfer.requestSeconds + bytesSeconds) return 0;
  transfer.deadlinePassed = true;
  return 1;
}

size_t readHeader(char* bytes, size_t size, size_t count, void* user) {
  auto& answer = static_cast<Transfer*>(user)->answer;
  const std::string_view line(bytes, size * count);
  // A new status line (after "100 Continue") starts the headers over.
  if (line.starts_with("HTTP/")) {
    answer.etag.clear();
    answer.contentRange.clear();
    answer.contentLength.reset();
    return line.size();
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  const std::string name = platform::toLowerAscii(std::string(line.substr(0, colon)));
  const std::string value = platform::trim(std::string(line.substr(colon + 1)));
  if (name == "etag") {
    answer.etag = unquoted(value);
  } else if (name == "content-range") {
    answer.contentRange = value;
  } else if (name == "content-length") {
    if (auto length = platform::parseInt64(value); length && *length >= 0) {
      answer.contentLength = static_cast<uint64_t>(*length);
    }
  }
  return line.size();
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

long milliseconds(double seconds) {
  return static_cast<long>(std::clamp(seconds * 1000.0, 1.0, 1e9));
}

// What a libcurl failure says of the call: no connection at all is
// Unreachable; anything after the request may have left is Failed.
platform::Error transportFailure(const Request& request, const std::string& name, CURLcode code, CURL* curl,
                                 const Transfer& transfer, const char* detail) {
  const std::string call = std::string(request.verb) + (name.empty() ? "" : " " + name) + ": ";
  if (transfer.fileFailed) return failure(ObjectStoreFailure::Failed, call + "the file could not be read");
  if (transfer.fileShort) return failure(ObjectStoreFailure::Failed, call + "the file is shorter than its length");
  if (transfer.sinkStopped) return failure(ObjectStoreFailure::Failed, call + "stopped by its reader");
  if (transfer.answerTooLarge) return failure(ObjectStoreFailure::Failed, call + "the answer is too large");
  if (transfer.deadlinePassed) return failure(ObjectStoreFailure::Failed, call + "no whole answer in time");
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') text = detail;
  text = platform::escapeControlCharacters(text);
  curl_off_t connectTime = 0;
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connectTime);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return failure(ObjectStoreFailure::Unreachable, call + "unreachable: " + text);
    case CURLE_OPERATION_TIMEDOUT:
      if (connectTime == 0) return failure(ObjectStoreFailure::Unreachable, call + "unreachable: " + text);
      return failure(ObjectStoreFailure::Failed, call + "no answer in time: " + text);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return failure(ObjectStoreFailure::Refused, call + "refused: " + text);
    default:
      return failure(ObjectStoreFailure::Failed, call + text);
  }
}

// The failure an HTTP status that is not a success stands for.
platform::Error statusFailure(const Request& request, const std::string& name, const Answer& answer) {
  const std::string code = errorCodeOf(answer.body);
  const std::string call = std::string(request.verb) + (name.empty() ? "" : " " + name) + ": ";
  const std::string said = "HTTP " + std::to_string(answer.status) + (code.empty() ? "" : " " + code);
  if (answer.status == 404 && code != "NoSuchBucket") {
    return failure(ObjectStoreFailure::Missing, call + "not found (" + said + ")");
  }
  // The store cannot serve now and did nothing: as good as unreachable.
  if (answer.status == 503) return failure(ObjectStoreFailure::Unreachable, call + "unavailable (" + said + ")");
  if (answer.status / 100 == 4 && answer.status != 408 && answer.status != 416) {
    return failure(ObjectStoreFailure::Refused, call + "refused (" + said + ")");
  }
  return failure(ObjectStoreFailure::Failed, call + "failed (" + said + ")");
}

std::once_flag curlStarted;

// The request's URL at the store's endpoint.
std::string urlOf(const ObjectStoreSettings& settings, const Request& request) {
  std::string endpoint = settings.endpoint;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint + request.path + (request.query.empty() ? "" : "?" + request.query);
}

// The headers the request goes with: the hash of its payload (what the
// signature covers of the body), then its own.
std::unique_ptr<curl_slist, HeaderListDeleter> headersOf(const Request& request) {
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  auto addHeader = [&](const std::string& header) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  std::string payloadHash = kEmptyPayloadHash;
  if (request.body) {
    payloadHash = platform::hexEncode(platform::sha256(*request.body));
  } else if (request.fd >= 0) {
    payloadHash = kUnsignedPayload;
  }
  addHeader("x-amz-content-sha256: " + payloadHash);
  for (const auto& header : request.headers) addHeader(header);
  return headers;
}

// Where the call goes and as whom: the URL, the store's signature and
// credentials, the CA it is trusted by. `errorText` is libcurl's to fill
// until the call is over.
void setEndpoint(CURL* handle, const ObjectStoreSettings& settings, const std::string& url,
                 const std::string& signature, char* errorText) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, signature.c_str());
  curl_easy_setopt(handle, CURLOPT_USERNAME, settings.accessKeyId.c_str());
  curl_easy_setopt(handle, CURLOPT_PASSWORD, settings.secretAccessKey.c_str());
  if (!settings.caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, settings.caFile.c_str());
}

// How long the call may take: to connect, in all (the request's time and
// its bytes at the least pace), and at the lowest speed.
void setDeadlines(CURL* handle, const ObjectStoreSettings& settings, const Request& request, Transfer& transfer) {
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(settings.connectTimeoutSeconds));
  const double bytesSeconds =
      static_cast<double>(request.bytes) / static_cast<double>(std::max<uint64_t>(settings.leastBytesPerSecond, 1));
  if (request.sink != nullptr && request.bytes == 0) {
    // A read to the end: its length, and so its deadline, comes with the
    // answer.
    transfer.started = std::chrono::steady_clock::now();
    transfer.requestSeconds = settings.requestTimeoutSeconds;
    transfer.leastBytesPerSecond = std::max<uint64_t>(settings.leastBytesPerSecond, 1);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watchDeadline);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  } else {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds(settings.requestTimeoutSeconds + bytesSeconds));
  }
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings.lowSpeedBytesPerSecond));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(settings.lowSpeedSeconds)));
}

// The answer's body and headers go into `transfer`.
void setAnswerInto(CURL* handle, Transfer& transfer) {
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeAnswer);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
}

// The request's method, and the body it sends: a file read through
// `transfer`, or the bytes in hand.
void setMethod(CURL* handle, const Request& request, Transfer& transfer) {
  const std::string_view method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.fd >= 0) {
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, seekBody);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.length));
  } else if (method == "PUT" || method == "POST") {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (method == "PUT") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
  } else if (method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method);
  }
}

platform::Result<Answer> perform(const ObjectStoreSettings& settings, const Request& request,
                                 const std::string& name) {
  if (!isValidBucketName(settings.bucket)) {
    return failure(ObjectStoreFailure::Refused, std::string(request.verb) + ": the bucket's name is not valid");
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failure(ObjectStoreFailure::Failed, std::string(request.verb) + ": no libcurl handle");
  CURL* handle = curl.get();
  const std::string url = urlOf(settings, request);
  const std::string signature = "aws:amz:" + settings.region + ":s3";

  Transfer transfer;
  transfer.request = &request;
  transfer.curl = handle;
  // Both are libcurl's to read until the call is over.
  const auto headers = headersOf(request);
  char errorText[CURL_ERROR_SIZE] = {};
  setEndpoint(handle, settings, url, signature, errorText);
  setDeadlines(handle, settings, request, transfer);
  setAnswerInto(handle, transfer);
  setMethod(handle, request, transfer);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) return transportFailure(request, name, code, handle, transfer, errorText);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
  return std::move(transfer.answer);
}

std::string objectPath(const ObjectStoreSettings& settings, const std::string& name) {
  return "/" + settings.bucket + "/" + name;
}

platform::Status checkedName(const char* verb, const std::string& name) {
  if (isValidObjectName(name)) return {};
  return failure(ObjectStoreFailure::Refused, std::string(verb) + ": not an object name the server makes");
}

platform::Status checkedPrefix(const char* verb, const std::string& prefix) {
  if (prefix.empty() || isValidObjectName(prefix) || (prefix.ends_with('/') && isValidObjectName(prefix.substr(0, prefix.size() - 1)))) {
    return {};
  }
  return failure(ObjectStoreFailure::Refused, std::string(verb) + ": not a prefix of names the server makes");
}

// Where a listing goes on from: a name an earlier listing gave (any
// object in the bucket, the server's or not), sent encoded in the query.
platform::Status checkedMarker(const char* verb, const std::string& afterName) {
  if (afterName.size() <= 1024) return {};
  return failure(ObjectStoreFailure::Refused, std::string(verb) + ": not a name a listing gives");
}

// A call that must answer 2xx: its answer, or the failure its status says.
platform::Result<Answer> performExpectingSuccess(const ObjectStoreSettings& settings, const Request& request,
                                                 const std::string& name) {
  auto answer = FERRO_TRY(perform(settings, request, name));
  if (answer.status / 100 != 2) return statusFailure(request, name, answer);
  return answer;
}

// A request without a body.
Request bodiless(const char* verb, const char* method, std::string path, std::string query = "") {
  Request request;
  request.verb = verb;
  request.method = method;
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

// A PUT of `length` bytes of `fd` from `offset`, streamed.
Request filePut(const char* verb, std::string path, int fd, uint64_t offset, uint64_t length) {
  Request request;
  request.verb = verb;
  request.method = "PUT";
  request.path = std::move(path);
  request.fd = fd;
  request.offset = offset;
  request.length = length;
  request.bytes = length;
  return request;
}

// One page of a listing: a GET whose answer is XML.
platform::Result<Answer> listingPage(const ObjectStoreSettings& settings, const char* verb, std::string path,
                                     std::vector<std::pair<std::string, std::string>> query, const std::string& name) {
  Request request;
  request.verb = verb;
  request.path = std::move(path);
  request.query = canonicalQuery(std::move(query));
  return performExpectingSuccess(settings, request, name);
}

}  // namespace

std::string describe(const ObjectStoreSettings& settings) {
  if (!settings.enabled()) return "object store: none (parked files on the local disk)";
  return "object store: endpoint=" + settings.endpoint + " bucket=" + settings.bucket + " region=" +
         settings.region + " access key id " + (settings.accessKeyId.empty() ? "unset" : "set") +
         ", secret access key " + (settings.secretAccessKey.empty() ? "unset" : "set");
}

std::optional<ObjectStoreFailure> objectStoreFailureOf(const platform::Error& error) {
  if (error.domain() != kObjectStoreErrorDomain) return std::nullopt;
  switch (error.code()) {
    case static_cast<long>(ObjectStoreFailure::Unreachable):
    case static_cast<long>(ObjectStoreFailure::Refused):
    case static_cast<long>(ObjectStoreFailure::Failed):
    case static_cast<long>(ObjectStoreFailure::Missing):
      return static_cast<ObjectStoreFailure>(error.code());
    default:
      return std::nullopt;
  }
}

const char* nameOf(ObjectStoreFailure failure) {
  switch (failure) {
    case ObjectStoreFailure::Unreachable: return "unreachable";
    case ObjectStoreFailure::Refused: return "refused";
    case ObjectStoreFailure::Failed: return "failed";
    case ObjectStoreFailure::Missing: return "missing";
  }
  return "?";
}

bool isValidObjectName(std::string_view name) {
  if (name.empty() || name.size() > kMaxObjectNameBytes) return false;
  if (name.find_first_not_of(kObjectNameCharacters) != std::string_view::npos) return false;
  for (const auto& part : platform::split(std::string(name), "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

bool isValidBucketName(std::string_view name) {
  return name.size() >= 3 && name.size() <= 63 &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string_view::npos &&
         name.front() != '.' && name.front() != '-' && name.back() != '.' && name.back() != '-';
}

ObjectStore::ObjectStore(ObjectStoreSettings settings) : settings_(std::move(settings)) {
  std::call_once(curlStarted, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

platform::Result<bool> ObjectStore::ensureBucket() {
  const Request head = bodiless("bucket", "HEAD", "/" + settings_.bucket);
  auto found = FERRO_TRY(perform(settings_, head, ""));
  if (found.status / 100 == 2) return false;
  if (found.status != 404) return statusFailure(head, "", found);

  Request make;
  make.verb = "make bucket";
  make.method = "PUT";
  make.path = head.path;
  // Outside the first region, the region the bucket is made in is named.
  if (settings_.region != "us-east-1") {
    make.body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
                settings_.region + "</LocationConstraint></CreateBucketConfiguration>";
  }
  auto made = FERRO_TRY(perform(settings_, make, ""));
  if (made.status / 100 == 2) return true;
  // Another instance made it in between.
  if (made.status == 409 && errorCodeOf(made.body) == "BucketAlreadyOwnedByYou") return false;
  return statusFailure(make, "", made);
}

platform::Status ObjectStore::putObject(const std::string& name, int fd, uint64_t offset, uint64_t length) {
  FERRO_TRY(checkedName("put", name));
  FERRO_TRY(performExpectingSuccess(settings_, filePut("put", objectPath(settings_, name), fd, offset, length), name));
  return {};
}

platform::Result<std::string> ObjectStore::createMultipartUpload(const std::string& name) {
  FERRO_TRY(checkedName("create upload", name));
  Request request;
  request.verb = "create upload";
  request.method = "POST";
  request.path = objectPath(settings_, name);
  request.query = canonicalQuery({{"uploads", ""}});
  auto answer = FERRO_TRY(performExpectingSuccess(settings_, request, name));
  std::string uploadId = xmlText(answer.body, "UploadId");
  if (uploadId.empty()) return failure(ObjectStoreFailure::Failed, "create upload " + name + ": no upload id in the answer");
  return uploadId;
}

platform::Result<UploadedPart> ObjectStore::uploadPart(const std::string& name, const std::string& uploadId,
                                                       int partNumber, int fd, uint64_t offset, uint64_t length) {
  FERRO_TRY(checkedName("upload part", name));
  if (partNumber < 1 || partNumber > 10'000) {
    return failure(ObjectStoreFailure::Refused, "upload part " + name + ": part numbers run from 1 to 10000");
  }
  Request request = filePut("upload part", objectPath(settings_, name), fd, offset, length);
  request.query = canonicalQuery({{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}});
  auto answer = FERRO_TRY(performExpectingSuccess(settings_, request, name));
  if (answer.etag.empty())
    return failure(ObjectStoreFailure::Failed, "upload part " + name + ": no ETag in the answer");
  return UploadedPart{partNumber, answer.etag, length};
}

platform::Status ObjectStore::completeMultipartUpload(const std::string& name, const std::string& uploadId,
                                                      const std::vector<UploadedPart>& parts) {
  FERRO_TRY(checkedName("complete upload", name));
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  uint64_t bytes = 0;
  for (const auto& part : parts) {
    if (part.etag.find_first_of("<>&\"") != std::string::npos) {
      return failure(ObjectStoreFailure::Refused, "complete upload " + name + ": a part's ETag is not one the store gave");
    }
    body += "<Part><PartNumber>" + std::to_string(part.number) + "</PartNumber><ETag>\"" + part.etag +
            "\"</ETag></Part>";
    bytes += part.size;
  }
  body += "</CompleteMultipartUpload>";
  Request request;
  request.verb = "complete upload";
  request.method = "POST";
  request.path = objectPath(settings_, name);
  request.query = canonicalQuery({{"uploadId", uploadId}});
  request.body = std::move(body);
  request.headers = {"Content-Type: application/xml"};
  // The store may copy the parts together before it answers.
  request.bytes = bytes;
  auto answer = FERRO_TRY(performExpectingSuccess(settings_, request, name));
  // A completion can fail after its 200 has started (the store keeps the
  // connection alive while it works): the error is then in the body.
  if (answer.body.find("<Error>") != std::string::npos ||
      answer.body.find("CompleteMultipartUploadResult") == std::string::npos) {
    const std::string code = errorCodeOf(answer.body);
    return failure(ObjectStoreFailure::Failed,
                   "complete upload " + name + ": failed (" + (code.empty() ? "no result" : code) + ")");
  }
  return {};
}

platform::Status ObjectStore::abortMultipartUpload(const std::string& name, const std::string& uploadId) {
  FERRO_TRY(checkedName("abort upload", name));
  const Request request =
      bodiless("abort upload", "DELETE", objectPath(settings_, name), canonicalQuery({{"uploadId", uploadId}}));
  auto answer = performExpectingSuccess(settings_, request, name);
  // An upload already gone is what an abort wants.
  if (!answer && objectStoreFailureOf(answer.error()) == ObjectStoreFailure::Missing) return {};
  if (!answer) return answer.error();
  return {};
}

platform::Result<std::vector<UploadedPart>> ObjectStore::listParts(const std::string& name,
                                                                   const std::string& uploadId) {
  FERRO_TRY(checkedName("list parts", name));
  std::vector<UploadedPart> parts;
  std::string marker;
  for (int page = 0; page < kMaxListPages; ++page) {
    std::vector<std::pair<std::string, std::string>> query = {{"uploadId", uploadId}};
    if (!marker.empty()) query.emplace_back("part-number-marker", marker);
    auto answer = FERRO_TRY(listingPage(settings_, "list parts", objectPath(settings_, name), std::move(query), name));
    for (auto part : xmlElements(answer.body, "Part")) {
      auto number = xmlNumber(part, "PartNumber");
      auto size = xmlNumber(part, "Size");
      std::string etag = unquoted(xmlText(part, "ETag"));
      if (!number || *number < 1 || *number > 10'000 || !size || etag.empty()) {
        return failure(ObjectStoreFailure::Failed, "list parts " + name + ": a part the answer lists makes no sense");
      }
      parts.push_back({static_cast<int>(*number), std::move(etag), *size});
    }
    if (xmlText(answer.body, "IsTruncated") != "true") break;
    std::string next = xmlText(answer.body, "NextPartNumberMarker");
    if (next.empty() || next == marker) {
      return failure(ObjectStoreFailure::Failed, "list parts " + name + ": a truncated answer without a next marker");
    }
    marker = std::move(next);
  }
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return parts;
}

platform::Result<std::vector<MultipartUpload>> ObjectStore::listMultipartUploads(const std::string& prefix) {
  std::vector<MultipartUpload> uploads;
  FERRO_TRY(listMultipartUploads(prefix, "", [&](const MultipartUpload& upload) {
    uploads.push_back(upload);
    return true;
  }));
  return uploads;
}

platform::Status ObjectStore::listMultipartUploads(const std::string& prefix, const std::string& afterName,
                                                   const std::function<bool(const MultipartUpload&)>& visit) {
  FERRO_TRY(checkedPrefix("list uploads", prefix));
  FERRO_TRY(checkedMarker("list uploads", afterName));
  std::string keyMarker = afterName;
  std::string uploadMarker;
  for (int page = 0; page < kMaxListPages; ++page) {
    std::vector<std::pair<std::string, std::string>> query = {{"uploads", ""}, {"prefix", prefix}};
    if (!keyMarker.empty()) query.emplace_back("key-marker", keyMarker);
    if (!uploadMarker.empty()) query.emplace_back("upload-id-marker", uploadMarker);
    auto answer = FERRO_TRY(listingPage(settings_, "list uploads", "/" + settings_.bucket, std::move(query), ""));
    for (auto upload : xmlElements(answer.body, "Upload")) {
      MultipartUpload listed{xmlText(upload, "Key"), xmlText(upload, "UploadId")};
      // A Ceph gateway lists the marker's own uploads too (S3 starts after
      // them): they are passed over here, so that a listing that goes on
      // after a name never sees that name again.
      if (!afterName.empty() && listed.name <= afterName) continue;
      if (!visit(listed)) return {};
    }
    if (xmlText(answer.body, "IsTruncated") != "true") return {};
    std::string nextKey = xmlText(answer.body, "NextKeyMarker");
    std::string nextUpload = xmlText(answer.body, "NextUploadIdMarker");
    if (nextKey.empty() || (nextKey == keyMarker && nextUpload == uploadMarker)) {
      return failure(ObjectStoreFailure::Failed, "list uploads: a truncated answer without a next marker");
    }
    keyMarker = std::move(nextKey);
    uploadMarker = std::move(nextUpload);
  }
  return failure(ObjectStoreFailure::Failed, "list uploads: more pages than any listing has");
}

platform::Status ObjectStore::getObject(const std::string& name, uint64_t offset, uint64_t length,
                                        const ObjectSink& sink) {
  return getObject(name, offset, length, "", sink);
}

platform::Status ObjectStore::getObject(const std::string& name, uint64_t offset, uint64_t length,
                                        const std::string& ifMatch, const ObjectSink& sink) {
  FERRO_TRY(checkedName("get", name));
  if (ifMatch.find_first_of("\"\r\n") != std::string::npos) {
    return failure(ObjectStoreFailure::Refused, "get " + name + ": not an ETag the store gave");
  }
  Request request;
  request.verb = "get";
  request.path = objectPath(settings_, name);
  request.sink = &sink;
  request.bytes = length;
  const bool ranged = offset > 0 || length > 0;
  if (ranged) {
    request.headers.push_back("Range: bytes=" + std::to_string(offset) + "-" +
                              (length > 0 ? std::to_string(offset + length - 1) : std::string()));
  }
  if (!ifMatch.empty()) request.headers.push_back("If-Match: \"" + ifMatch + "\"");
  auto answer = FERRO_TRY(perform(settings_, request, name));
  if (answer.status == 412) return failure(ObjectStoreFailure::Missing, "get " + name + ": the object has changed");
  if (answer.status / 100 != 2) return statusFailure(request, name, answer);
  // Exactly the bytes asked for, or the call fails: a store that ignored the
  // range (200), answered another one, or ended early must not pass for
  // the range's bytes.
  if (ranged) {
    const std::string expected = "bytes " + std::to_string(offset) + "-";
    if (answer.status != 206 || !answer.contentRange.starts_with(expected)) {
      return failure(ObjectStoreFailure::Failed, "get " + name + ": the store did not answer the range asked for");
    }
  }
  if (answer.contentLength && *answer.contentLength != answer.sunkBytes) {
    return failure(ObjectStoreFailure::Failed, "get " + name + ": the answer ended before its length");
  }
  if (length > 0 && answer.sunkBytes != length) {
    return failure(ObjectStoreFailure::Failed, "get " + name + ": the object is shorter than the range asked for");
  }
  return {};
}

platform::Result<std::optional<ObjectInfo>> ObjectStore::headObject(const std::string& name) {
  FERRO_TRY(checkedName("head", name));
  const Request request = bodiless("head", "HEAD", objectPath(settings_, name));
  auto answer = FERRO_TRY(perform(settings_, request, name));
  if (answer.status == 404) {
    // A HEAD's answer has no body to tell a missing object from a missing
    // bucket: the bucket is asked, so that a wrong bucket is not taken for
    // an empty one.
    const Request bucket = bodiless("head", "HEAD", "/" + settings_.bucket);
    auto found = FERRO_TRY(perform(settings_, bucket, name));
    if (found.status == 404) return failure(ObjectStoreFailure::Refused, "head " + name + ": refused (no such bucket)");
    if (found.status / 100 != 2) return statusFailure(bucket, name, found);
    return std::optional<ObjectInfo>();
  }
  if (answer.status / 100 != 2) return statusFailure(request, name, answer);
  if (!answer.contentLength) return failure(ObjectStoreFailure::Failed, "head " + name + ": no length in the answer");
  return std::optional<ObjectInfo>(ObjectInfo{name, *answer.contentLength, answer.etag});
}

platform::Status ObjectStore::deleteObject(const std::string& name) {
  FERRO_TRY(checkedName("delete", name));
  auto answer = performExpectingSuccess(settings_, bodiless("delete", "DELETE", objectPath(settings_, name)), name);
  if (!answer && objectStoreFailureOf(answer.error()) == ObjectStoreFailure::Missing) return {};
  if (!answer) return answer.error();
  return {};
}

platform::Status ObjectStore::listObjects(const std::string& prefix,
                                          const std::function<bool(const ObjectInfo&)>& visit) {
  return listObjects(prefix, "", visit);
}

platform::Status ObjectStore::listObjects(const std::string& prefix, const std::string& afterName,
                                          const std::function<bool(const ObjectInfo&)>& visit) {
  FERRO_TRY(checkedPrefix("list", prefix));
  FERRO_TRY(checkedMarker("list", afterName));
  std::string token;
  for (int page = 0; page < kMaxListPages; ++page) {
    std::vector<std::pair<std::string, std::string>> query = {{"list-type", "2"}, {"prefix", prefix}};
    if (!token.empty()) query.emplace_back("continuation-token", token);
    if (token.empty() && !afterName.empty()) query.emplace_back("start-after", afterName);
    auto answer = FERRO_TRY(listingPage(settings_, "list", "/" + settings_.bucket, std::move(query), ""));
    for (auto contents : xmlElements(answer.body, "Contents")) {
      auto size = xmlNumber(contents, "Size");
      ObjectInfo info{xmlText(contents, "Key"), size.value_or(0), unquoted(xmlText(contents, "ETag"))};
      if (info.name.empty() || !size) return failure(ObjectStoreFailure::Failed, "list: an object the answer lists makes no sense");
      if (!visit(info)) return {};
    }
    if (xmlText(answer.body, "IsTruncated") != "true") return {};
    std::string next = xmlText(answer.body, "NextContinuationToken");
    if (next.empty() || next == token) return failure(ObjectStoreFailure::Failed, "list: a truncated answer without a next token");
    token = std::move(next);
  }
  return failure(ObjectStoreFailure::Failed, "list: more pages than any listing has");
}

}  // namespace fvserver
