#pragma once
// UrlRequest is what a UrlConnection loads: method, URL, header fields, an
// optional body, a timeout and the cookie and cache settings. HttpResponse
// is the head of what came back. Both are plain values, cheap to copy (a
// body given as bytes is shared between copies, never duplicated).
//
// A body is either bytes or a BodyStream, which produces the bytes while
// they are sent, so that a large file goes out without being loaded. Its
// reader runs on the network thread, not on the caller's.
//
// Easy to get wrong: the timeout is an idle timeout, as on the platform: a
// load fails with "timed out" when connecting takes longer, or when no byte
// has moved either way for that long once connected, however long the whole
// transfer takes. Time spent waiting for a free connection to the host does
// not count. Every caller sets the one it needs; the default is 60 s.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Clock.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "platform/net/HttpHeaders.h"
#include "platform/storage/Stream.h"

namespace platform {

// The platform's cache policies, with its numbers. Stored for the callers
// that read them: the connection itself keeps no cache.
enum class UrlCachePolicy {
  UseProtocolCachePolicy = 0,
  ReloadIgnoringLocalCacheData = 1,
  ReturnCacheDataElseLoad = 2,
  ReturnCacheDataDontLoad = 3,
  ReloadIgnoringLocalAndRemoteCacheData = 4,
};

// Copies up to `capacity` bytes of the body into `buffer` and answers how
// many; 0 at the end of the body, a negative number for a read error (the
// load then fails).
using BodyReader = std::function<std::int64_t(std::uint8_t* buffer, std::size_t capacity)>;

// A request body made while it is sent.
struct BodyStream {
  // Makes a reader positioned at the first byte of the body; an empty
  // function when the body cannot be read. Called on the network thread
  // once for each time the request is sent.
  std::function<BodyReader()> open;
  // Bytes the reader gives in all, sent as "Content-Length"; -1 when
  // unknown (the body then goes out chunked).
  std::int64_t length = -1;

  // The bytes of a file from `offset` to its end, read in blocks as they
  // are sent. nullopt when the file cannot be opened or is shorter than
  // `offset`.
  static std::optional<BodyStream> fromFile(const std::string& path, std::uint64_t offset = 0);
  // `length` bytes of a file from `offset`: a byte range goes out without
  // the rest of the file, and without being loaded. nullopt when the file
  // cannot be opened or the range runs past its end. A file that shrinks
  // meanwhile fails the load rather than sending a short body.
  static std::optional<BodyStream> fromFile(const std::string& path, std::uint64_t offset, std::uint64_t length);
  // The bytes of the streams `makeStream` makes, one for each send, opened
  // and read to their end (or for `length` bytes when that is known) on the
  // network thread. A null stream, or one that fails to open or read,
  // fails the load.
  using InputStreamFactory = std::function<std::shared_ptr<InputStream>()>;
  static BodyStream fromInputStream(InputStreamFactory makeStream, std::int64_t length);
};

class UrlRequest {
 public:
  static constexpr Duration kDefaultTimeout{60.0};

  UrlRequest() = default;
  explicit UrlRequest(Url url, UrlCachePolicy cachePolicy = UrlCachePolicy::UseProtocolCachePolicy,
                      Duration timeout = kDefaultTimeout);

  const Url& url() const { return url_; }
  void setUrl(Url url) { url_ = std::move(url); }

  // "GET" unless set.
  const std::string& method() const { return method_; }
  void setMethod(std::string method) { method_ = std::move(method); }
  // Whether the method is idempotent (GET, HEAD, PUT, DELETE, OPTIONS):
  // the request may be sent again whatever became of it.
  bool hasIdempotentMethod() const;

  // Fields go out in this order, each on its own line, except that several
  // "Cookie" fields are sent as one, joined with "; ". A "Content-Length"
  // field is replaced by the body's own length.
  const HttpHeaders& headers() const { return headers_; }
  HttpHeaders& headers() { return headers_; }
  std::optional<std::string> header(std::string_view name) const { return headers_.value(name); }
  void setHeader(std::string_view name, std::string_view value) { headers_.set(name, value); }
  void addHeader(std::string_view name, std::string_view value) { headers_.add(name, value); }

  // The body given as bytes (empty for none, and for a stream).
  const Bytes& body() const;
  void setBody(Bytes body);
  const std::optional<BodyStream>& bodyStream() const { return stream_; }
  void setBodyStream(BodyStream stream);
  void clearBody();
  bool hasBody() const { return body_ != nullptr || stream_.has_value(); }
  // Bytes of the body; 0 without one, -1 for a stream of unknown length.
  std::int64_t bodyLength() const;

  Duration timeout() const { return timeout_; }
  void setTimeout(Duration timeout) { timeout_ = timeout; }

  UrlCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(UrlCachePolicy policy) { cachePolicy_ = policy; }

  // For a load gathered whole (UrlConnection::sendAsynchronousRequest and
  // sendSynchronousRequest): the most bytes of a body it takes. A longer
  // body ends the load, failed with DataLengthExceedsMaximum and the bytes
  // up to the most kept, so that a peer cannot make the whole body sit in
  // memory by sending more than the caller expects. Such a body is taken
  // on the network thread into one buffer reserved for it (the most, or the
  // response's Content-Length when less), so a caller names a most it is
  // ready to hold. None by default.
  std::optional<std::uint64_t> mostBodyBytes() const { return mostBodyBytes_; }
  void setMostBodyBytes(std::optional<std::uint64_t> most) { mostBodyBytes_ = most; }

  // When set (the default), the request carries the matching cookies of
  // HttpCookieStorage::shared() and the cookies of every response,
  // redirects included, are stored there.
  bool shouldHandleCookies() const { return shouldHandleCookies_; }
  void setShouldHandleCookies(bool handle) { shouldHandleCookies_ = handle; }

 private:
  Url url_;
  std::string method_ = "GET";
  HttpHeaders headers_;
  std::shared_ptr<const Bytes> body_;
  std::optional<BodyStream> stream_;
  Duration timeout_ = kDefaultTimeout;
  UrlCachePolicy cachePolicy_ = UrlCachePolicy::UseProtocolCachePolicy;
  bool shouldHandleCookies_ = true;
  std::optional<std::uint64_t> mostBodyBytes_;
};

class HttpResponse {
 public:
  HttpResponse() = default;
  // A response as received; MIME type, text encoding and expected length
  // are read from "Content-Type" and "Content-Length".
  HttpResponse(Url url, int statusCode, HttpHeaders headers);
  // A response made up by a caller that answers from a store of its own:
  // status 200, no header fields.
  static HttpResponse synthetic(Url url, std::string mimeType, std::int64_t expectedContentLength,
                                std::string textEncodingName);

  // The URL that answered: after redirects, the last one.
  const Url& url() const { return url_; }
  int statusCode() const { return statusCode_; }
  const HttpHeaders& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const { return headers_.value(name); }
  // "text/html": lower case, without parameters; empty when not given.
  const std::string& mimeType() const { return mimeType_; }
  // The "charset" parameter as given ("utf-8"); empty when not given.
  const std::string& textEncodingName() const { return textEncodingName_; }
  // -1 when unknown.
  std::int64_t expectedContentLength() const { return expectedContentLength_; }

 private:
  Url url_;
  int statusCode_ = 0;
  HttpHeaders headers_;
  std::string mimeType_;
  std::string textEncodingName_;
  std::int64_t expectedContentLength_ = -1;
};

}  // namespace platform
