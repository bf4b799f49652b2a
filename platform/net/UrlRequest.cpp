/*
 * Implements the body sources, the request's body bookkeeping and the parsing of a response head.
 * A BodyStream keeps an open function that builds a fresh BodyReader on each call. Each reader
 * holds its file or stream and a shared count of bytes left, so it stops at the promised length
 * and answers -1 when the source ends early. UrlRequest holds at most one kind of body, and
 * setting one drops the other. HttpResponse derives its MIME type, charset and expected length
 * from its header fields once, at construction.
 */
#include "platform/net/UrlRequest.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

#include "platform/core/Strings.h"

namespace platform {

namespace {

// A function-local static gives body() an empty Bytes to return by reference when no body is set,
// without allocating one for each request.
const Bytes& noBytes() {
  static const Bytes empty;
  return empty;
}

// Closes the file when the last copy of the reader that shares the handle goes away.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// The size comes from stat so that the rest of the file becomes the length. For example, a 10-byte
// file at offset 4 gives length 6, and an offset equal to the size gives an empty body.
std::optional<BodyStream> BodyStream::fromFile(const std::string& path, std::uint64_t offset) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto size = static_cast<std::uint64_t>(info.st_size);
  if (offset > size) return std::nullopt;
  return fromFile(path, offset, size - offset);
}

// The file is only checked here and is reopened on each call of open, so every send reads again
// from the offset, and a file changed since then is what the reader sees.
std::optional<BodyStream> BodyStream::fromFile(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto size = static_cast<std::uint64_t>(info.st_size);
  // Comparing against size - offset keeps offset + length from overflowing. For example, size 10,
  // offset 6 and length 5 is refused because 5 > 4.
  if (offset > size || length > size - offset) return std::nullopt;
  BodyStream stream;
  stream.length = static_cast<std::int64_t>(length);
  stream.open = [path, offset, length]() -> BodyReader {
    std::shared_ptr<std::FILE> file(std::fopen(path.c_str(), "rb"), FileCloser{});
    // A failed open or seek gives an empty reader, which stands for a body that cannot be read.
    if (!file || ::fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return {};
    // The count is shared so that every copy of the reader counts down the same bytes.
    auto left = std::make_shared<std::uint64_t>(length);
    return [file, left](std::uint8_t* buffer, std::size_t capacity) -> std::int64_t {
      // Once the promised length is read, the reader reports the end even if the file holds more,
      // so the body never runs past its Content-Length.
      if (*left == 0) return 0;
      // The read is capped by the bytes left. For example, with 6 left and a 4-byte buffer it
      // reads 4, then 2.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, *left));
      std::size_t n = std::fread(buffer, 1, want, file.get());
      // Fewer bytes than promised would end the body short of its length.
      if (n == 0) return -1;
      *left -= n;
      return static_cast<std::int64_t>(n);
    };
  };
  return stream;
}

// Nothing is checked now, because the factory is called once per open and each send gets a stream
// of its own.
BodyStream BodyStream::fromInputStream(InputStreamFactory makeStream, std::int64_t length) {
  BodyStream body;
  body.length = length;
  body.open = [makeStream = std::move(makeStream), length]() -> BodyReader {
    std::shared_ptr<InputStream> stream = makeStream ? makeStream() : nullptr;
    // A missing factory, or one that yields null, gives an empty reader.
    if (!stream) return {};
    stream->open();
    if (stream->status() == StreamStatus::Error) return {};
    auto left = std::make_shared<std::int64_t>(length);
    return [stream, left](std::uint8_t* buffer, std::size_t capacity) -> std::int64_t {
      // At the announced length the stream is closed and the end reported, and any further bytes
      // stay unread. For example, length 4 over "abcdef" sends "abcd".
      if (*left == 0) {
        stream->close();
        return 0;
      }
      // With length -1, left stays negative and is never counted down, so each read asks for the
      // full capacity and only the stream's own end stops it.
      std::size_t want = capacity;
      if (*left > 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, static_cast<std::uint64_t>(*left)));
      const std::ptrdiff_t n = stream->read(buffer, want);
      if (n < 0) return -1;
      if (n == 0) {
        stream->close();
        // A stream that ends before its announced length fails the load.
        return *left > 0 ? -1 : 0;
      }
      if (*left > 0) *left -= n;
      return static_cast<std::int64_t>(n);
    };
  };
  return body;
}

UrlRequest::UrlRequest(Url url, UrlCachePolicy cachePolicy, Duration timeout)
    : url_(std::move(url)), timeout_(timeout), cachePolicy_(cachePolicy) {}

// The comparison is exact, so a lower-case "get" counts as not idempotent.
bool UrlRequest::hasIdempotentMethod() const {
  return method_ == "GET" || method_ == "HEAD" || method_ == "PUT" || method_ == "DELETE" || method_ == "OPTIONS";
}

const Bytes& UrlRequest::body() const { return body_ ? *body_ : noBytes(); }

// A pointer to const bytes lets copies of the request share them, and setting a body on one copy
// replaces only that copy's pointer.
void UrlRequest::setBody(Bytes body) {
  stream_.reset();
  body_ = std::make_shared<const Bytes>(std::move(body));
}

void UrlRequest::setBodyStream(BodyStream stream) {
  body_.reset();
  stream_ = std::move(stream);
}

void UrlRequest::clearBody() {
  body_.reset();
  stream_.reset();
}

// Bytes are checked first, though setBody and setBodyStream never leave both set.
std::int64_t UrlRequest::bodyLength() const {
  if (body_) return static_cast<std::int64_t>(body_->size());
  if (stream_) return stream_->length;
  return 0;
}

HttpResponse::HttpResponse(Url url, int statusCode, HttpHeaders headers)
    : url_(std::move(url)), statusCode_(statusCode), headers_(std::move(headers)) {
  // For example, "Text/HTML; Charset=\"UTF-8\"" splits into "Text/HTML", which becomes
  // "text/html", and a charset parameter whose quotes are removed, giving "UTF-8".
  if (auto type = headers_.value("Content-Type")) {
    auto parts = split(*type, ";");
    mimeType_ = toLowerAscii(trimView(parts[0]));
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string_view param = trimView(parts[i]);
      auto eq = param.find('=');
      // Parameters without '=' or named other than charset (compared ignoring case) are skipped,
      // and when charset appears twice the last one wins.
      if (eq == std::string_view::npos || !equalsIgnoringCase(trimView(param.substr(0, eq)), "charset")) continue;
      std::string_view value = trimView(param.substr(eq + 1));
      // Only a value quoted at both ends is unquoted, and its case is kept as given.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      textEncodingName_ = std::string(value);
    }
  }
  if (auto length = headers_.value("Content-Length")) {
    // A value that does not parse or is negative leaves -1, as the test cases "12abc" and "-5"
    // expect.
    if (auto n = parseInt64(trimView(*length)); n && *n >= 0) expectedContentLength_ = *n;
  }
}

// No header fields are set, so header() finds nothing even though the MIME type and length are
// filled in.
HttpResponse HttpResponse::synthetic(Url url, std::string mimeType, std::int64_t expectedContentLength,
                                     std::string textEncodingName) {
  HttpResponse response;
  response.url_ = std::move(url);
  response.statusCode_ = 200;
  response.mimeType_ = std::move(mimeType);
  response.textEncodingName_ = std::move(textEncodingName);
  response.expectedContentLength_ = expectedContentLength;
  return response;
}

}  // namespace platform
