// The fetch log of LTKHTTPFetcher: a debugging aid that writes, per run of
// the process, an HTML page with an entry per finished, failed or
// redirected fetch, a text file per fetch and copies of XML and image
// responses.
//
// Everything that reaches a log file passes through the snipping below,
// because the fetcher family carries tokens, client secrets, authorization
// codes and cookies. Every text put into the HTML page is escaped: it comes
// from servers and callers and must not become markup in the log browser.
// Entries may finish on several threads at once; the class-wide lock
// orders the numbering and the writing of each whole entry.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "http/LTKHTTPFetcher.h"
#include "http/TXJsonParser.h"
#include "http/TXJsonWriter.h"
#include "platform/core/Data.h"
#include "platform/core/Html.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileHandle.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"

namespace fv {

using platform::Bytes;
using platform::Error;
using platform::OptionalText;
using platform::Value;

namespace {

// The marker put in place of every snipped value. The name or lead-in before it is kept, so the
// log shows that a secret was there but not what it was.
constexpr std::string_view kFetchLogSnip = "_snip_";
// The most of a captured request body or of an error body in a download
// file that goes into a log; the rest is counted.
constexpr std::size_t kFetchLogBodyLimit = 1u << 20;
// Nesting past this depth is left as it is when tokens are snipped.
constexpr int kFetchLogJsonDepth = 64;

// Form and query pairs whose values are secrets.
constexpr std::string_view kFetchLogSecretPairs[] = {"client_secret", "refresh_token", "access_token", "id_token",
                                                     "Passwd",        "token",         "code",         "assertion"};
// JSON members whose values are secrets.
constexpr std::string_view kFetchLogSecretMembers[] = {"access_token", "refresh_token", "id_token"};

// Class-wide settings and counters shared by every fetcher. Every field is touched only under
// `mutex`. The empty optionals are filled on first use by the *Locked helpers below.
struct FetchLogState {
  platform::Mutex mutex;
  bool enabled GUARDED_BY(mutex) = false;
  bool toFile GUARDED_BY(mutex) = true;
  OptionalText directory GUARDED_BY(mutex);
  OptionalText processName GUARDED_BY(mutex);
  OptionalText dateStamp GUARDED_BY(mutex);
  // Chosen at the first entry written to files; kept for the process.
  OptionalText runFolder GUARDED_BY(mutex);
  // Numbers entries across all fetchers in this run. Because it is incremented under the lock, two
  // fetchers finishing together never share a fetch_N file name.
  int fetchCount GUARDED_BY(mutex) = 0;
};

// Never destroyed: entries may be written by threads that outlive statics.
FetchLogState& fetchLogState() {
  // A function-local static is initialised once, even when several threads call at the same
  // moment.
  static auto* state = new FetchLogState;
  return *state;
}

std::string defaultProcessName() {
  // The GNU short program name, with spaces turned into underscores so folder and link names carry
  // none. For example, "My App" becomes "My_App".
  std::string name = program_invocation_short_name ? program_invocation_short_name : "process";
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

std::string processNameLocked(FetchLogState& state) REQUIRES(state.mutex) {
  // Cached, so the name stays the same until setLoggingProcessName or resetLogging changes it.
  if (!state.processName) state.processName = defaultProcessName();
  return *state.processName;
}

// "M-dd_hh-mm-ssa" in local time.
std::string fetchLogDateStamp(platform::Date date) {
  // Fractions of a second are dropped. For example, 3 February at 14:05:09.7 local time gives
  // "2-03_02-05-09PM".
  const auto seconds = static_cast<std::time_t>(std::floor(date.secondsSince1970));
  std::tm local{};
  // If the time cannot be converted, a fixed stamp is used so a folder name can still be built.
  if (!localtime_r(&seconds, &local)) return "0-00_12-00-00AM";
  int hour = local.tm_hour % 12;
  // A 12-hour clock: hour 0 shows as 12AM and hour 12 as 12PM, since 12 % 12 is 0.
  if (hour == 0) hour = 12;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%d-%02d_%02d-%02d-%02d%s", local.tm_mon + 1, local.tm_mday, hour,
                local.tm_min, local.tm_sec, local.tm_hour < 12 ? "AM" : "PM");
  return buffer;
}

std::string dateStampLocked(FetchLogState& state) REQUIRES(state.mutex) {
  // Taken from the clock the first time it is needed and then kept, so every entry of a run uses
  // the same folder stamp.
  if (!state.dateStamp) state.dateStamp = fetchLogDateStamp(platform::Clock::current()->now());
  return *state.dateStamp;
}

OptionalText loggingDirectoryLocked(FetchLogState& state) REQUIRES(state.mutex) {
  // A directory set explicitly is returned as it is, without being created here.
  if (state.directory) return state.directory;
  auto sandbox = platform::Sandbox::current();
  // Without a sandbox or a documents path there is no log directory. Nothing is cached, so a later
  // call tries again.
  if (!sandbox) return std::nullopt;
  const std::string documents = sandbox->documentsDirectory();
  if (documents.empty()) return std::nullopt;
  std::string path = documents + "/LTKHTTPDebugLogs";
  // makeDirectoryUpToPath creates missing parents, owner-only. The path is cached only after it
  // exists as a directory.
  if (!LTKHTTPFetcher::makeDirectoryUpToPath(path)) return std::nullopt;
  state.directory = path;
  return path;
}

using platform::htmlEscaped;

// The whole name must match exactly and with the same case. "Token" or "my_token" is not treated
// as secret.
bool isFetchLogSecretPair(std::string_view name) {
  return std::find(std::begin(kFetchLogSecretPairs), std::end(kFetchLogSecretPairs), name) !=
         std::end(kFetchLogSecretPairs);
}

// Replaces the values of secret "name=value" pairs: a pair starts the text
// or follows "&" or "?", and its value runs to "&", "#", a line end or the
// end of the text.
std::string snipSecretPairs(std::string_view text) {
  // For example, "a=1&token=xyz#f" becomes "a=1&token=_snip_#f". "a=1" has no secret name and is
  // kept. The name "token" matches, so only its value is replaced. "f" has no '=' and is kept.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // `<=` lets empty text, and a text ending in a separator, still produce a final empty pair. The
  // break below is what ends the loop.
  while (pos <= text.size()) {
    const std::size_t pairEnd = std::min(text.find_first_of("&?#\r\n", pos), text.size());
    const std::string_view pair = text.substr(pos, pairEnd - pos);
    const std::size_t equals = pair.find('=');
    // The name is what comes before the first '=', so in "code=a=b" the name is "code" and all of
    // "a=b" is snipped.
    if (equals != std::string_view::npos && isFetchLogSecretPair(pair.substr(0, equals))) {
      out.append(pair.substr(0, equals + 1));
      out.append(kFetchLogSnip);
    } else {
      out.append(pair);
    }
    if (pairEnd == text.size()) break;
    // The separator itself is copied, so the output keeps the input's layout apart from the
    // snipped values.
    out += text[pairEnd];
    pos = pairEnd + 1;
  }
  return out;
}

// The whole absolute URL is scanned, so secret pairs in the fragment are snipped as well as those
// in the query.
std::string snippedUrl(const platform::Url& url) { return snipSecretPairs(url.absoluteString()); }

// A secret member's whole value is replaced, whatever its type. Any other member or array element
// is searched in turn. Nesting deeper than kFetchLogJsonDepth levels is left unchanged.
void snipJsonSecrets(Value& value, int depth) {
  if (depth > kFetchLogJsonDepth) return;
  if (value.isDictionary()) {
    auto& dict = value.mutableDictionary();
    for (const auto& key : dict.keys()) {
      Value* member = dict.find(key);
      // A key whose member cannot be found is skipped, not treated as an error.
      if (!member) continue;
      if (std::find(std::begin(kFetchLogSecretMembers), std::end(kFetchLogSecretMembers), key) !=
          std::end(kFetchLogSecretMembers)) {
        *member = Value(std::string(kFetchLogSnip));
      } else {
        snipJsonSecrets(*member, depth + 1);
      }
    }
  } else if (value.isArray()) {
    for (auto& element : value.mutableArray()) snipJsonSecrets(element, depth + 1);
  }
}

// "Authorization" with the credentials after the scheme snipped, whatever
// the scheme; the known forms keep their lead-in.
std::string snippedAuthorization(const std::string& value) {
  // Each call snips only the first match of its lead-in. With an empty end mark the snip runs to
  // the end of the text. For example, "Bearer abc" becomes "Bearer _snip_".
  OptionalText out = value;
  out = LTKHTTPFetcher::snipSubstringOfString(out, "oauth_token=\"", "\"");
  out = LTKHTTPFetcher::snipSubstringOfString(out, "Bearer ", "");
  out = LTKHTTPFetcher::snipSubstringOfString(out, "OAuth ", "");
  out = LTKHTTPFetcher::snipSubstringOfString(out, "LumoLogin auth=", "");
  // If any known form changed the text, that result is used. Otherwise everything after the first
  // space is snipped, so "Basic dXNl" becomes "Basic _snip_". A value with no space becomes just
  // "_snip_".
  if (*out != value) return *out;
  const std::size_t space = value.find(' ');
  if (space == std::string::npos) return std::string(kFetchLogSnip);
  return value.substr(0, space + 1) + std::string(kFetchLogSnip);
}

// "a=1; b=2" as "a=_snip_; b=_snip_".
std::string snippedCookies(std::string_view value) {
  // Tracing "a=1; b=2": the first piece "a=1" becomes "a=_snip_" and ';' is copied. The next piece
  // " b=2" keeps its leading space and becomes " b=_snip_". An empty value gives empty output.
  std::string out;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t end = std::min(value.find(';', pos), value.size());
    const std::string_view pair = value.substr(pos, end - pos);
    const std::size_t equals = pair.find('=');
    // A piece without '=' is copied whole.
    out.append(equals == std::string_view::npos ? pair : pair.substr(0, equals + 1));
    if (equals != std::string_view::npos) out.append(kFetchLogSnip);
    if (end == value.size()) break;
    out += ';';
    pos = end + 1;
  }
  return out;
}

// A cookie being set: its value snipped, its attributes kept.
std::string snippedSetCookie(const std::string& value) {
  // For example, "id=abc; Path=/; HttpOnly" becomes "id=_snip_; Path=/; HttpOnly". A value without
  // '=' is returned unchanged.
  const std::size_t equals = value.find('=');
  if (equals == std::string::npos) return value;
  const std::size_t end = std::min(value.find(';', equals), value.size());
  return value.substr(0, equals + 1) + std::string(kFetchLogSnip) + value.substr(end);
}

std::string snippedHeaderValue(const std::string& name, const std::string& value) {
  // Header names are compared ignoring case. Headers other than these four are logged as they are.
  if (platform::equalsIgnoringCase(name, "Authorization") || platform::equalsIgnoringCase(name, "Proxy-Authorization")) {
    return snippedAuthorization(value);
  }
  if (platform::equalsIgnoringCase(name, "Cookie")) return snippedCookies(value);
  if (platform::equalsIgnoringCase(name, "Set-Cookie")) return snippedSetCookie(value);
  return value;
}

// Writes (or appends) owner-only: log files hold request and response
// bodies. Errors are ignored, as logging never fails a fetch.
void writeFetchLogFile(const std::string& path, std::string_view bytes, bool append) {
  // O_TRUNC starts a fresh file, while O_APPEND adds to the run's page. Mode 0600 applies only
  // when open creates the file; an existing file keeps its mode.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return;
  std::size_t written = 0;
  // write may take fewer bytes than offered, so the loop goes on from where it stopped. It retries
  // when interrupted by a signal and gives up on any other error or on a zero-byte write.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The text of an error body in a download file, read no further than the
// limit; nullopt when it is not text.
OptionalText downloadFileText(const std::string& path) {
  const auto size = platform::FileManager::fileSize(path);
  if (!size) return std::nullopt;
  auto file = platform::FileHandle::openForReading(path);
  if (!file) return std::nullopt;
  // No more than the limit plus four bytes are read, however large the file is.
  const auto bytes = file->read(kFetchLogBodyLimit + 4);
  if (!bytes) return std::nullopt;
  const std::string_view head(reinterpret_cast<const char*>(bytes->data()),
                              std::min<std::size_t>(bytes->size(), kFetchLogBodyLimit + 4));
  // Only a file larger than the limit is cut, to a UTF-8 prefix of at most kFetchLogBodyLimit
  // bytes.
  const std::string_view kept = *size > kFetchLogBodyLimit ? platform::utf8Prefix(head, kFetchLogBodyLimit) : head;
  // Text that is not valid UTF-8 gives nullopt, and the caller then logs only the byte count.
  if (!platform::isValidUtf8(kept)) return std::nullopt;
  if (kept.size() == *size) return std::string(kept);
  // For example, a 1,048,600-byte ASCII file keeps its first 1,048,576 bytes and gets "<<24 more
  // bytes>>".
  return std::string(kept) + "<<" + std::to_string(*size - kept.size()) + " more bytes>>";
}

// A view over the bytes, not a copy. It is valid only while `bytes` lives and is unchanged.
std::string_view asText(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Filled on the network thread while the body goes out, read by the entry.
struct LTKLoggedStream {
  // The network thread appends while the log entry reads, so both sides take `mutex`.
  platform::Mutex mutex;
  Bytes head GUARDED_BY(mutex);
  std::uint64_t total GUARDED_BY(mutex) = 0;

  // Each new send clears the capture, so the log shows the body of the latest send only.
  void restart() {
    platform::MutexLock lock(mutex);
    head.clear();
    total = 0;
  }
  void append(const std::uint8_t* bytes, std::size_t length) {
    platform::MutexLock lock(mutex);
    total += length;
    // head stops growing at the limit, while total counts every byte sent. Two 800 KiB chunks
    // leave head at 1 MiB and total at 1600 KiB.
    const std::size_t room = kFetchLogBodyLimit - std::min(kFetchLogBodyLimit, head.size());
    head.insert(head.end(), bytes, bytes + std::min(room, length));
  }
};

// --- Class-wide settings.

void LTKHTTPFetcher::setLoggingEnabled(bool enabled) {
  auto& state = fetchLogState();
  platform::MutexLock lock(state.mutex);
  state.enabled = enabled;
}

bool LTKHTTPFetcher::isLoggingEnabled() {
  auto& state = fetchLogState();
  platform::MutexLock lock(state.mutex);
  return state.enabled;
}

void LTKHTTPFetcher::setLoggingToFileEnabled(bool enabled) {
  auto& state = fetchLogState();
  platform::MutexLock lock(state.mutex);
  state.toFile = enabled;
}

bool LTKHTTPFetcher::isLoggingToFileEnabled() {
  auto& state = fetchLogState();
  platform::MutexLock lock(state.mutex);
  return state.toFile;
}

void LTKHTTPFetcher::setLoggingDirectory(OptionalText directory) {
  auto& state = fetchLogState();
  platform::MutexLock lock(state.mutex);
  state.directory = std::move(directory);
}

// The first call creates the default directory; see loggingDirectoryLocked for how.
OptionalText LTKHTTPFetcher::loggingDirectory() {
  auto& state = fetchLogState();
  platform::MutexLock lock(state.mutex);
  return loggingDirectoryLocked(state);
}

void LTKHTTPFetcher::setLoggingProcessName(OptionalText name) {
  auto& state = fetchLogState();
  platform::MutexLock lock(state.mutex);
  state.processName = std::move(name);
}

std::string LTKHTTPFetcher::loggingProcessName() {
  auto& state = fetchLogState();
  platform::MutexLock lock(state.mutex);
  return processNameLocked(state);
}

void LTKHTTPFetcher::setLoggingDateStamp(OptionalText stamp) {
  auto& state = fetchLogState();
  platform::MutexLock lock(state.mutex);
  state.dateStamp = std::move(stamp);
}

std::string LTKHTTPFetcher::loggingDateStamp() {
  auto& state = fetchLogState();
  platform::MutexLock lock(state.mutex);
  return dateStampLocked(state);
}

// For process "App" this is "App_log_", the same prefix that run folder names get when the first
// entry is written.
std::string LTKHTTPFetcher::processNameLogPrefix() { return loggingProcessName() + "_log_"; }
// Joined to the process name, this names the link to the newest run's page in the log directory.
std::string LTKHTTPFetcher::symlinkNameSuffix() { return "_log_newest.html"; }
// The page's file name inside each run folder, used both when writing entries and when the browser
// opens a run.
std::string LTKHTTPFetcher::htmlFileName() { return "aper\xC3\xA7u_http_log.html"; }

// Restores the defaults. Clearing runFolder and fetchCount means the next entry picks a new run
// folder and is numbered 1.
void LTKHTTPFetcher::resetLogging() {
  auto& state = fetchLogState();
  platform::MutexLock lock(state.mutex);
  state.enabled = false;
  state.toFile = true;
  state.directory.reset();
  state.processName.reset();
  state.dateStamp.reset();
  state.runFolder.reset();
  state.fetchCount = 0;
}

// --- Per-fetcher fields.

OptionalText LTKHTTPFetcher::logRequestBody() const {
  // A caller's text that replaces the formatted request body in the next entry. It is cleared once
  // that entry has used it.
  platform::MutexLock lock(mutex_);
  return logRequestBody_;
}

void LTKHTTPFetcher::setLogRequestBody(OptionalText body) {
  platform::MutexLock lock(mutex_);
  logRequestBody_ = std::move(body);
}

// The same for the response body: used once by the next entry, then cleared.
OptionalText LTKHTTPFetcher::logResponseBody() const {
  platform::MutexLock lock(mutex_);
  return logResponseBody_;
}

void LTKHTTPFetcher::setLogResponseBody(OptionalText body) {
  platform::MutexLock lock(mutex_);
  logResponseBody_ = std::move(body);
}

bool LTKHTTPFetcher::shouldDeferResponseBodyLogging() const {
  platform::MutexLock lock(mutex_);
  return shouldDeferResponseBodyLogging_;
}

void LTKHTTPFetcher::setShouldDeferResponseBodyLogging(bool defer) {
  platform::MutexLock lock(mutex_);
  // Setting the value it already has changes nothing.
  if (defer == shouldDeferResponseBodyLogging_) return;
  shouldDeferResponseBodyLogging_ = defer;
  // The end log is posted only when deferring is switched off and an end log was held back while
  // it was on.
  if (defer || !isEndLogDeferred_) return;
  isEndLogDeferred_ = false;
  // Posted to the main run loop instead of logged here. shared_from_this keeps the fetcher alive
  // until the post runs, and requires the fetcher to be owned by a shared_ptr.
  platform::RunLoop::main()->post([self = shared_from_this()] { self->logFetchWithError(std::nullopt); });
}

void LTKHTTPFetcher::logNowWithError(const std::optional<Error>& error) {
  platform::MutexLock lock(mutex_);
  // Only a successful finish can be held back. A fetch that ends with an error is logged at once.
  if (shouldDeferResponseBodyLogging_ && !error) {
    isEndLogDeferred_ = true;
    return;
  }
  logFetchWithError(error);
}

// --- Capture of a streamed request body.

void LTKHTTPFetcher::setupStreamLogging() {
  platform::MutexLock lock(mutex_);
  // The body is captured at most once per fetcher, and only when logging is on and the body is a
  // stream.
  if (!isLoggingEnabled() || !postStream_ || loggedStreamData_) return;
  logCapturePostStream();
}

bool LTKHTTPFetcher::logCapturePostStream() {
  platform::MutexLock lock(mutex_);
  if (!postStream_) return false;
  auto capture = std::make_shared<LTKLoggedStream>();
  // The original stream is kept inside the wrapper, and the wrapper replaces it as the fetcher's
  // body.
  platform::BodyStream original = *postStream_;
  platform::BodyStream monitored;
  // The length is kept, so the request's declared body length is unchanged by the wrapping.
  monitored.length = original.length;
  monitored.open = [open = original.open, capture]() -> platform::BodyReader {
    platform::BodyReader reader = open ? open() : platform::BodyReader();
    // If opening the stream fails, the failure is passed on and the capture is not restarted.
    if (!reader) return reader;
    // Each send starts the body again.
    capture->restart();
    return [reader = std::move(reader), capture](std::uint8_t* buffer, std::size_t capacity) {
      const std::int64_t count = reader(buffer, capacity);
      // Only positive counts are copied. Zero (the end of the body) and negative counts (errors)
      // are returned without copying.
      if (count > 0) capture->append(buffer, static_cast<std::size_t>(count));
      return count;
    };
  };
  // The capture is shared between the wrapper and the fetcher, so it outlives whichever of them
  // goes first.
  loggedStreamData_ = std::move(capture);
  postStream_ = std::move(monitored);
  return true;
}

// --- Text helpers.

OptionalText LTKHTTPFetcher::formattedStringFromData(const Bytes* data, std::string_view contentType,
                                                     Value* json) const {
  if (!data) return std::nullopt;
  const bool isJson = contentType.starts_with("application/json");
  // Only JSON bodies longer than five bytes are parsed.
  if (isJson && data->size() > 5) {
    if (auto object = JSONObjectWithData(*data)) {
      // The caller receives the body before snipping, which is what the page's JSON error note
      // reads. The pretty-printed text that is returned has its secret members snipped.
      if (json) *json = *object;
      snipJsonSecrets(*object, 0);
      // If the writer fails, the code falls through and treats the bytes as text.
      if (auto text = stringWithJSONObject(*object)) return text;
    }
  }
  const std::string_view text = asText(*data);
  // Bytes that are not valid UTF-8 give nullopt, so callers show a byte count or an image instead.
  if (!platform::isValidUtf8(text)) return std::nullopt;
  if (isJson) {
    // Text that did not parse may still carry tokens.
    std::vector<std::string> names(std::begin(kFetchLogSecretMembers), std::end(kFetchLogSecretMembers));
    // JSON that did not parse is still redacted by member name before it is returned.
    return platform::redactJsonMembers(text, names);
  }
  // Any other text is returned as it is. The callers snip its secret pairs afterwards.
  return std::string(text);
}

OptionalText LTKHTTPFetcher::stringFromStreamData(const Bytes* data, std::string_view contentType) const {
  if (!data) return std::nullopt;
  // Text or JSON is returned as formatted. Only binary bodies go on to the checks below.
  if (auto formatted = formattedStringFromData(data, contentType)) return formatted;

  std::string printable(asText(*data));
  // Each byte is replaced by exactly one byte, so positions in `printable` match positions in the
  // original data.
  for (char& c : printable) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte >= 128) c = '_';
  }
  const std::size_t lineEnd = printable.find("\r\n");
  const std::string boundary = printable.substr(0, lineEnd);
  // A first line that does not begin with "--" is not a multipart boundary, so only the byte count
  // is shown.
  if (lineEnd == std::string::npos || !boundary.starts_with("--")) {
    return "<<" + std::to_string(data->size()) + " bytes>>";
  }

  // A multipart body: parts that are text as they are, others as their
  // headers and size.
  const std::string_view original = asText(*data);
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    // The body is split at each boundary. The first piece, before the opening boundary, is empty,
    // and the boundary is written again before every later piece.
    const std::size_t next = printable.find(boundary, pos);
    const std::size_t end = next == std::string::npos ? printable.size() : next;
    if (!first) out += boundary;
    const std::string_view piece = original.substr(pos, end - pos);
    if (platform::isValidUtf8(piece)) {
      out += piece;
    } else {
      const std::size_t headersEnd = piece.find("\r\n\r\n");
      const std::string_view headers = headersEnd == std::string_view::npos ? std::string_view{}
                                                                              : piece.substr(0, headersEnd);
      const std::size_t rest = piece.size() - headers.size();
      // A binary part shows only its headers and its remaining size, for example
      // "\r<headers>\r<<5120 bytes>>\r". The size counts the blank line before the data.
      out += "\r" + std::string(headers) + "\r<<" + std::to_string(rest) + " bytes>>\r";
    }
    first = false;
    if (next == std::string::npos) break;
    pos = next + boundary.size();
  }
  return out;
}

OptionalText LTKHTTPFetcher::snipSubstringOfString(OptionalText text, std::string_view start,
                                                   std::string_view end) {
  if (!text) return std::nullopt;
  const std::size_t found = text->find(start);
  // A null text, a missing lead-in or an empty lead-in leaves the text unchanged.
  if (found == std::string::npos || start.empty()) return text;
  const std::size_t from = found + start.size();
  const std::size_t to = end.empty() ? std::string::npos : text->find(end, from);
  const std::size_t stop = to == std::string::npos ? text->size() : to;
  // Only the first match is snipped. For example, with lead-in oauth_token=" and end mark ", the
  // value a oauth_token="xyz", b becomes a oauth_token="_snip_", b.
  return text->substr(0, from) + std::string(kFetchLogSnip) + text->substr(stop);
}

std::string LTKHTTPFetcher::headersStringForDictionary(const platform::HttpHeaders& headers) {
  std::vector<platform::HttpHeaders::Field> fields = headers.fields();
  // Sorted by name in byte order, so uppercase names come before lowercase ones. Repeated names
  // keep their original order.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  // Each header gets one line, "  Name: value", with credentials and cookie values snipped.
  for (const auto& [name, value] : fields) out += "  " + name + ": " + snippedHeaderValue(name, value) + "\n";
  return out;
}

std::optional<Value> LTKHTTPFetcher::JSONObjectWithData(platform::ByteView data) {
  TXJsonParser parser;
  // A parse error gives nullopt, not an error value.
  return platform::valueOrNone(
      parser.objectWithString(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
}

OptionalText LTKHTTPFetcher::stringWithJSONObject(const Value& object) {
  TXJsonWriter writer;
  // Human-readable output, so logged JSON is indented across lines.
  writer.setHumanReadable(true);
  return platform::valueOrNone(writer.stringWithObject(object));
}

bool LTKHTTPFetcher::fileOrDirExistsAtPath(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling link still counts as existing when names are
  // chosen.
  return ::lstat(path.c_str(), &info) == 0;
}

bool LTKHTTPFetcher::makeDirectoryUpToPath(const std::string& path) {
  if (platform::FileManager::isDirectory(path)) return true;
  // Reports success only if a directory stands at the path afterwards. Missing parents are
  // created, owner-only.
  return platform::FileManager::createDirectory(path, platform::Intermediates::Create, 0700).ok() &&
         platform::FileManager::isDirectory(path);
}

// unlink removes files and links but not directories.
bool LTKHTTPFetcher::removeItemAtPath(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool LTKHTTPFetcher::createSymbolicLinkAtPath(const std::string& path, const std::string& destination) {
  // symlink fails when something already exists at the path, which is why the caller removes the
  // old link first.
  return ::symlink(destination.c_str(), path.c_str()) == 0;
}

// --- The entry.

void LTKHTTPFetcher::logFetchWithError(const std::optional<Error>& error) {
  // The fetcher's lock is taken before the log's. Taking the two in the other order elsewhere
  // could deadlock against this.
  platform::MutexLock lock(mutex_);
  auto& state = fetchLogState();
  platform::MutexLock logLock(state.mutex);
  // With logging off, nothing is written and no entry number is used.
  if (!state.enabled) return;

  const OptionalText directory = loggingDirectoryLocked(state);
  const std::string processName = processNameLocked(state);
  const std::string dateStamp = dateStampLocked(state);
  // Without a directory the entry is still built and kept as the fetcher's log text, but no files
  // are written.
  const bool toFile = state.toFile && directory;
  if (toFile) {
    if (!state.runFolder) {
      const std::string base = *directory + "/" + processName + "_log_" + dateStamp;
      std::string chosen = base;
      // Tries the base name, then "_2" up to "_19", stopping at the first name that does not
      // exist. If "X" and "X_2" exist, "X_3" is chosen.
      for (int suffix = 2; suffix <= 19 && fileOrDirExistsAtPath(chosen); ++suffix) {
        chosen = base + "_" + std::to_string(suffix);
      }
      // The folder is chosen once per run of the process, until resetLogging clears it.
      state.runFolder = chosen;
    }
    // If the folder cannot be made, the entry is dropped without using a number.
    if (!makeDirectoryUpToPath(*state.runFolder)) return;
  }
  // Numbers are given out under the log's lock, so files named fetch_N never collide.
  const int number = ++state.fetchCount;
  // When writing only in memory, the run folder is passed as an empty string and no files are
  // written.
  writeFetchLogEntryLocked(error, number, toFile ? *state.runFolder : std::string(), toFile);
  if (toFile) {
    // After every entry the newest link is pointed at this run's page.
    const std::string link = *directory + "/" + processName + symlinkNameSuffix();
    removeItemAtPath(link);
    createSymbolicLinkAtPath(link, *state.runFolder + "/" + htmlFileName());
  }
}

// What one entry of the fetch log says, gathered under the fetcher's lock
// and the log's; the HTML and the text renderings read nothing else. The
// pointers are into the fetcher, valid while its lock is held.
struct LTKHTTPFetchLogEntry {
  int number = 0;
  // The time the entry was written, as text.
  std::string now;
  // The name of the entry's text log, "fetch_<number>.txt", which the HTML entry links to.
  std::string textFileName;
  OptionalText comment;

  // --- The request.
  std::string method;
  std::string url;
  platform::HttpHeaders requestHeaders;
  // Authorized over plain http, which the page flags.
  bool authorizedWithoutTls = false;
  bool wasRedirected = false;
  std::string redirectedFromHost;
  // A non-empty body: its length, its type and its text, if it is text.
  bool hasRequestBody = false;
  std::uint64_t requestLength = 0;
  std::string requestType;
  OptionalText requestText;
  // The text came from the caller's logRequestBody, which it uses up.
  bool tookLoggedRequestBody = false;

  // --- The response (the fields below `response` only when there is one).
  const platform::HttpResponse* response = nullptr;
  // The response status. It stays 0 when there is no response.
  int status = 0;
  std::string mimeType;
  std::uint64_t responseLength = 0;
  // The body parsed as JSON, for the page's note of a JSON error.
  Value json;
  // The response URL where it differs from the request's.
  OptionalText changedResponseUrl;
  // The copy of an XML or image body beside the log, when there is one.
  std::string responseFileName;
  // Either "xml", "jpg", "gif" or "png", or empty when no copy of the body is written.
  std::string extension;
  bool responseIsImage = false;
  // Points into the fetcher's downloaded data. It is set only for images, and is valid while the
  // fetcher's lock is held.
  const Bytes* responseData = nullptr;
  OptionalText responseText;
  // The body's lines in the text log (empty without a body).
  std::string responseBodyLines;
  // The lines came from the caller's logResponseBody, which they use up.
  bool tookLoggedResponseBody = false;

  // The error's description, with secret pairs snipped.
  OptionalText errorText;
};

namespace {

// The fetch's entry in the HTML page; `startsPage`: the page's head first.
std::string fetchLogHtml(const LTKHTTPFetchLogEntry& entry, bool startsPage, const std::string& processName,
                         const std::string& dateStamp) {
  std::string html;
  // The page head is written only by the entry that creates the page file.
  if (startsPage) {
    html += "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\"><title>" +
            htmlEscaped(processName) + " HTTP fetch log " + htmlEscaped(dateStamp) + "</title>";
  }
  html += "<b>" + htmlEscaped(entry.now) + " &nbsp;&nbsp;&nbsp;&nbsp; ";
  if (entry.comment) html += htmlEscaped(*entry.comment) + " &nbsp;&nbsp;&nbsp;&nbsp; ";
  // The link is relative, so it resolves to the text file in the same run folder.
  html += "</b><a href='" + htmlEscaped(entry.textFileName) + "'><i>request/response log</i></a><br>";
  if (entry.wasRedirected) {
    html += "<FONT COLOR='#990066'><i>redirected from " + htmlEscaped(entry.redirectedFromHost) + "</i></FONT><br>";
  }
  html += "<b>request:</b> " + htmlEscaped(entry.method) + " <code>" + htmlEscaped(entry.url) + "</code><br>\n";
  const auto& requestHeaders = entry.requestHeaders;
  if (!requestHeaders.empty()) {
    std::string notes;
    if (requestHeaders.contains("Authorization")) {
      // The warning sign is shown only when the request has an Authorization header and its scheme
      // is http.
      notes += entry.authorizedWithoutTls
                   ? "&nbsp;&nbsp;&nbsp;<i>authorized, non-SSL</i><FONT COLOR='#FF00FF'> &#x26A0;</FONT> "
                   : "&nbsp;&nbsp;&nbsp;<i>authorized</i>";
    }
    if (requestHeaders.contains("Cookie")) notes += "&nbsp;&nbsp;&nbsp;<i>cookies</i>";
    if (requestHeaders.contains("If-Match")) notes += "&nbsp;&nbsp;&nbsp;<i>if-match</i>";
    if (requestHeaders.contains("If-None-Match")) notes += "&nbsp;&nbsp;&nbsp;<i>if-none-match</i>";
    html += "&nbsp;&nbsp; headers: " + std::to_string(requestHeaders.size()) + "  " + notes + "<br>";
  } else {
    html += "&nbsp;&nbsp; headers: none<br>";
  }
  if (entry.hasRequestBody) {
    html += "&nbsp;&nbsp; data: " + std::to_string(entry.requestLength) + " bytes, <code>" +
            htmlEscaped(entry.requestType) + "</code><br>\n";
  }

  if (entry.response) {
    const int status = entry.status;
    std::string statusText;
    // For 200 or 201 the status is plain, but a JSON body whose "error" member holds a "code" or
    // "message" adds a note. For example, {"error":{"code":403,"message":"no"}} adds "403 no".
    if (status == 200 || status == 201) {
      statusText = std::to_string(status);
      const Value& jsonError = entry.json["error"];
      if (jsonError.isDictionary() && (jsonError.asDictionary().contains("code") ||
                                       jsonError.asDictionary().contains("message"))) {
        const Value& code = jsonError["code"];
        const Value& message = jsonError["message"];
        statusText += "&nbsp;&nbsp;&nbsp;<i>JSON error:</i> <FONT COLOR='#FF00FF'>" +
                      htmlEscaped(code.isNull() ? "" : code.description()) + " " +
                      htmlEscaped(message.isNull() ? "" : message.description()) + " &nbsp;&#x2691;</FONT>";
      }
    } else if (status != 0) {
      // Any other non-zero status is coloured, and 400 or above also gets a flag. A status of 0
      // leaves the status text empty.
      statusText = "<FONT COLOR='#FF00FF'>" + std::to_string(status) + " " + (status >= 400 ? "&nbsp;&#x2691;" : "") +
                   "</FONT>";
    }
    std::string note;
    if (entry.changedResponseUrl) {
      note = "<FONT COLOR='#FF00FF'>response URL:</FONT> <code>" + htmlEscaped(*entry.changedResponseUrl) +
             "</code><br>\n";
    }
    html += "<b>response:</b>&nbsp;&nbsp;status " + statusText + "<br>\n" + note;
    const auto& responseHeaders = entry.response->headers();
    if (!responseHeaders.empty()) {
      const std::string setsCookies =
          responseHeaders.contains("Set-Cookie") ? "&nbsp;&nbsp;<FONT COLOR='#990066'><i>sets cookies</i></FONT>" : "";
      // The redirect note needs both a 3xx status and a Location header.
      const std::string redirects = status >= 300 && status <= 399 && responseHeaders.contains("Location")
                                        ? "&nbsp;&nbsp;<FONT COLOR='#990066'><i>redirects</i></FONT>"
                                        : "";
      html += "&nbsp;&nbsp; headers: " + std::to_string(responseHeaders.size()) + "  " + setsCookies + " " + redirects +
              "<br>\n";
    } else {
      html += "&nbsp;&nbsp; headers: none<br>\n";
    }
  }
  if (entry.errorText) html += "<b>Error:</b> " + htmlEscaped(*entry.errorText) + " <br>\n";

  const std::string lengthText = std::to_string(entry.responseLength);
  // The file name is percent-escaped for the URL and then HTML-escaped. It is empty when no copy
  // was written.
  const std::string escapedFile = htmlEscaped(platform::percentEscape(entry.responseFileName));
  // An image gets a linked thumbnail, an XML copy gets a link, and any other body shows only its
  // size and type.
  if (entry.responseIsImage) {
    html += "&nbsp;&nbsp; data: " + lengthText + " bytes, <code>" + htmlEscaped(entry.mimeType) + "</code><br>";
    html += "<a href=\"" + escapedFile + "\"><img src='" + escapedFile +
            "' alt='image' style='border:solid thin;max-height:32'></a>\n";
  } else if (!entry.extension.empty()) {
    html += "&nbsp;&nbsp; data: " + lengthText + " bytes, <code>" + htmlEscaped(entry.mimeType) +
            "</code>&nbsp;&nbsp;&nbsp;<i><a href=\"" + escapedFile + "\">" + entry.extension + "</a></i>\n";
  } else {
    html += "&nbsp;&nbsp; data: " + lengthText + " bytes, <code>" + htmlEscaped(entry.mimeType) + "</code>\n";
  }
  return html;
}

// The fetch's text log (what the fetcher's log() answers).
std::string fetchLogText(const LTKHTTPFetchLogEntry& entry) {
  // The plain-text rendering that the fetcher keeps as its log and writes to fetch_N.txt. It runs:
  // comment, time, redirect, request, headers, body, response, error.
  std::string text;
  if (entry.comment) text += *entry.comment + "\n\n";
  text += entry.now + "\n";
  if (entry.wasRedirected) text += "Redirected from " + entry.redirectedFromHost + "\n";
  text += "Request: " + entry.method + " " + entry.url + "\n";
  if (!entry.requestHeaders.empty()) {
    text += "Request headers:\n" + LTKHTTPFetcher::headersStringForDictionary(entry.requestHeaders) + "\n";
  }
  if (entry.hasRequestBody) {
    text += "Request body: (" + std::to_string(entry.requestLength) + " bytes)\n";
    if (entry.requestText) text += *entry.requestText + "\n";
    text += "\n";
  }
  if (entry.response) {
    text += "Response: status " + std::to_string(entry.status) + "\n";
    // Headers are listed sorted, with secrets snipped, through headersStringForDictionary.
    text += "Response headers:\n" + LTKHTTPFetcher::headersStringForDictionary(entry.response->headers()) + "\n";
    text += "Response body: (" + std::to_string(entry.responseLength) + " bytes)\n";
    text += entry.responseBodyLines;
  }
  if (entry.errorText) text += "Error: " + *entry.errorText + "\n";
  return text;
}

}  // namespace

// Writes the entry; with `toFile`, its files go into `runFolder`. Under
// both the fetcher's lock and the log's.
void LTKHTTPFetcher::writeFetchLogEntryLocked(const std::optional<Error>& error, int number,
                                                const std::string& runFolder, bool toFile) {
  const LTKHTTPFetchLogEntry entry = fetchLogEntryLocked(error, number);
  // The XML or image copy is written before the page that links to it. An image writes its raw
  // bytes; XML writes its snipped text.
  if (toFile && !entry.responseFileName.empty()) {
    writeFetchLogFile(runFolder + "/" + entry.responseFileName,
                      entry.responseIsImage ? asText(*entry.responseData) : std::string_view(*entry.responseText),
                      false);
  }
  const std::string htmlPath = runFolder + "/" + htmlFileName();
  auto& state = fetchLogState();
  state.mutex.assertHeld();  // by logFetchWithError, as is the fetcher's
  // The page head is added only when the page file does not exist yet. Without `toFile` the check
  // is skipped by short-circuit evaluation.
  std::string html = fetchLogHtml(entry, toFile && !fileOrDirExistsAtPath(htmlPath), processNameLocked(state),
                                  dateStampLocked(state));
  std::string text = fetchLogText(entry);
  // The fetcher keeps the text before the separator line is added, so its log holds just this
  // entry.
  rememberFetchLogEntryLocked(entry, text);
  text += "-----------------------------------------------------------\n";
  if (toFile) {
    writeFetchLogFile(runFolder + "/" + entry.textFileName, text, false);
    // A rule after each entry separates it from the next one appended to the page.
    html += "<br><hr><p>";
    writeFetchLogFile(htmlPath, html, true);
  }
}

LTKHTTPFetchLogEntry LTKHTTPFetcher::fetchLogEntryLocked(const std::optional<Error>& error, int number) const {
  LTKHTTPFetchLogEntry entry;
  entry.number = number;
  // The current time, rendered through Value's description.
  entry.now = Value(platform::Clock::current()->now()).description();
  entry.textFileName = "fetch_" + std::to_string(number) + ".txt";
  entry.comment = comment_;
  if (request_) {
    entry.method = request_->method();
    // The URL is logged with its secret pairs snipped.
    entry.url = snippedUrl(request_->url());
    entry.requestHeaders = request_->headers();
    // True for any request with the http scheme. The page flags it only when an Authorization
    // header is present.
    entry.authorizedWithoutTls = platform::equalsIgnoringCase(request_->url().scheme(), "http");
  }
  // Set by this fetcher's previous entry, so a second entry of the same fetcher is shown as a
  // redirect.
  entry.wasRedirected = redirectedFromURL_.has_value();
  if (redirectedFromURL_) entry.redirectedFromHost = redirectedFromURL_->host();
  addRequestBodyToFetchLogEntryLocked(entry);
  addResponseToFetchLogEntryLocked(entry);
  // Error descriptions can carry URLs, so their secret pairs are snipped too.
  if (error) entry.errorText = snipSecretPairs(error->description());
  return entry;
}

void LTKHTTPFetcher::addRequestBodyToFetchLogEntryLocked(LTKHTTPFetchLogEntry& entry) const {
  const Bytes* requestBody = nullptr;
  Bytes streamHead;
  std::uint64_t requestLength = 0;
  // Sources in order of preference: the stream capture, then postData_, then the request's own
  // body.
  if (loggedStreamData_) {
    platform::MutexLock captureLock(loggedStreamData_->mutex);
    // The head is copied under the capture's lock, so the network thread can keep appending while
    // the entry is built.
    streamHead = loggedStreamData_->head;
    requestLength = loggedStreamData_->total;
    requestBody = &streamHead;
  } else if (postData_) {
    requestBody = &*postData_;
  } else if (request_ && !request_->body().empty()) {
    requestBody = &request_->body();
  }
  // A streamed body's length is every byte sent. Any other body's length is its size.
  if (requestBody && !loggedStreamData_) requestLength = requestBody->size();
  // An empty or missing body adds no request-body lines at all.
  if (!requestBody || requestBody->empty()) return;
  entry.hasRequestBody = true;
  entry.requestLength = requestLength;
  entry.requestType = request_ ? request_->header("Content-Type").value_or("<no type>") : "<no type>";
  // A caller-supplied text is used as given. It is marked as used so that it is cleared after this
  // entry.
  if (logRequestBody_) {
    entry.requestText = logRequestBody_;
    entry.tookLoggedRequestBody = true;
    return;
  }
  // Bodies beyond the limit are shown by their start.
  const Bytes head(requestBody->begin(),
                   requestBody->begin() + static_cast<std::ptrdiff_t>(std::min(requestBody->size(), kFetchLogBodyLimit)));
  // Only the first kFetchLogBodyLimit bytes are formatted. A 3 MiB body shows its first 1 MiB
  // followed by "<<2097152 more bytes>>".
  entry.requestText = stringFromStreamData(&head, entry.requestType);
  if (entry.requestText) {
    // Form and query style secret pairs are snipped from whatever text came back, including a
    // byte-count placeholder.
    entry.requestText = snipSecretPairs(*entry.requestText);
    if (requestLength > head.size()) {
      *entry.requestText += "<<" + std::to_string(requestLength - head.size()) + " more bytes>>";
    }
  }
}

void LTKHTTPFetcher::addResponseToFetchLogEntryLocked(LTKHTTPFetchLogEntry& entry) const {
  // The downloaded length counts every byte received, including bytes written to a file rather
  // than kept in memory.
  entry.responseLength = downloadedLength_;
  const Bytes* responseData = downloadedData_ ? downloadedData_.get() : nullptr;
  const std::string contentType = response_ ? response_->header("Content-Type").value_or("") : "";
  entry.mimeType = response_ ? response_->mimeType() : "";
  const std::string& mimeType = entry.mimeType;
  if (responseData && !responseData->empty()) {
    entry.responseText = formattedStringFromData(responseData, contentType, &entry.json);
    // A body that parsed as a JSON dictionary or array already had its members snipped. Any other
    // text gets its secret pairs snipped here.
    if (entry.responseText && !entry.json.isDictionary() && !entry.json.isArray()) {
      entry.responseText = snipSecretPairs(*entry.responseText);
    }
    // Only text XML bodies get a copy beside the log.
    if (entry.responseText && (mimeType == "application/atom+xml" || mimeType.ends_with("/xml"))) {
      entry.extension = "xml";
      entry.responseFileName = "fetch_" + std::to_string(entry.number) + "_response.xml";
    } else if (!entry.responseText &&
               (mimeType == "image/jpeg" || mimeType == "image/gif" || mimeType == "image/png")) {
      // Images get a copy only when the body could not be read as text.
      entry.extension = mimeType == "image/jpeg" ? "jpg" : mimeType == "image/gif" ? "gif" : "png";
      entry.responseIsImage = true;
      entry.responseData = responseData;
      entry.responseFileName = "fetch_" + std::to_string(entry.number) + "_response." + entry.extension;
    }
  }
  if (!response_) return;
  entry.response = &*response_;
  entry.status = response_->statusCode();
  // A response URL is noted, snipped, only when it differs from the request URL, for example after
  // a redirect.
  if (request_ && response_->url().absoluteString() != request_->url().absoluteString()) {
    entry.changedResponseUrl = snippedUrl(response_->url());
  }
  // With nothing downloaded, the text log shows no body lines.
  if (entry.responseLength == 0) return;
  const std::string lengthText = std::to_string(entry.responseLength);
  entry.tookLoggedResponseBody = logResponseBody_.has_value();
  // A caller-supplied text comes first, then the formatted body.
  const OptionalText bodyText = logResponseBody_ ? logResponseBody_ : entry.responseText;
  if (bodyText) {
    entry.responseBodyLines = *bodyText + "\n";
  } else if (entry.status >= 400 && temporaryDownloadPath_) {
    if (auto fileText = downloadFileText(*temporaryDownloadPath_)) {
      entry.responseBodyLines = snipSecretPairs(*fileText) + "\n";
    } else {
      entry.responseBodyLines = "<<" + lengthText + " bytes to file>>\n";
    }
  } else {
    entry.responseBodyLines = "<<" + lengthText + " bytes>>\n";
  }
}

void LTKHTTPFetcher::rememberFetchLogEntryLocked(const LTKHTTPFetchLogEntry& entry, const std::string& text) {
  // The next entry of this fetcher is a redirect from this request.
  if (request_) redirectedFromURL_ = request_->url();
  if (entry.tookLoggedRequestBody) logRequestBody_.reset();
  if (entry.tookLoggedResponseBody) logResponseBody_.reset();
  // Replaced by each new entry, so the fetcher's log holds only its latest entry.
  log_ = text;
}

}  // namespace fv
