#pragma once
// RequestLog is what a loopback server received, kept for a test to assert
// on. Server threads append to it while the test thread reads it, so every
// accessor copies under the lock; a test that must know a request has
// arrived waits for it with waitForCount(), never with a sleep.
//
// Bodies are kept whole up to kBodyLimit bytes; a longer body is recorded by
// its length only, so that a test streaming gigabytes does not fill memory.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fvtest {

// Orders header names without regard to ASCII case.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header fields by name; names compare without regard to case.
using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// The first value of the field `name`, or "" when there is none.
std::string firstHeaderValue(const HeaderMap& headers, std::string_view name);

struct LoggedRequest {
  std::string method;
  // The request target as sent, escapes intact: "/key/update/a%20b?x=1".
  std::string target;
  // The path with percent escapes decoded and without the query: "/key/update/a b".
  std::string path;
  // The text after '?', as sent; "" when there is none.
  std::string query;
  HeaderMap headers;
  // The body, or "" when it was longer than the log keeps (see bodyLength).
  std::string body;
  uint64_t bodyLength = 0;

  std::string header(std::string_view name) const { return firstHeaderValue(headers, name); }
  bool hasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }
  // Whether the body was too long to keep and only its length was recorded.
  bool bodyOmitted() const { return body.size() != bodyLength; }
};

class RequestLog {
 public:
  static constexpr size_t kBodyLimit = size_t{1} << 20;

  RequestLog() = default;
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Drops the body when it is longer than kBodyLimit; bodyLength is kept.
  void append(LoggedRequest request);

  size_t size() const;
  std::vector<LoggedRequest> entries() const;
  // Throws std::out_of_range when there is no such entry.
  LoggedRequest at(size_t index) const;
  // True once at least `count` requests are logged; false when `timeout`
  // passes first.
  bool waitForCount(size_t count, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable appended_;
  std::vector<LoggedRequest> entries_;
};

}  // namespace fvtest
