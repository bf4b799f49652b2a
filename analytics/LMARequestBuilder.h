#pragma once
// LMARequestBuilder turns a stored hit into the text the collection
// endpoint receives, and wraps that text into a GET or POST request with
// the library's User-Agent. One builder per dispatcher; it is used on the
// analytics thread.
//
// A hit record is {"timestamp": date of queueing, "parameters": {...}}. Only
// parameters whose key begins with "&" go on the wire, without the "&", in
// the order they were stored; "ht" (hit time) and "qt" (time spent queued)
// are added, and the cache buster "z" goes last.
//
// Easy to get wrong: every request gets an explicit timeout (60 s unless
// set). Only one request is in flight at a time, so a request that hung
// for ever would stop delivery for good.

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Value.h"
#include "platform/net/UrlRequest.h"

namespace fv {

// The deployment's collection endpoints, the dispatcher's defaults.
inline constexpr const char* kLMACollectionHost = "collect.ferrovane.io";
inline constexpr const char* kLMASecureCollectionUrl = "https://collect.ferrovane.io/collect";
inline constexpr const char* kLMAPlainCollectionUrl = "http://collect.ferrovane.io/collect";

class LMARequestBuilder {
 public:
  enum class Compression : unsigned { None = 0, Deflate = 1, Gzip = 2 };
  static constexpr platform::Duration kDefaultTimeout{60.0};

  // The User-Agent starts as LMAHitUtil::userAgentString().
  LMARequestBuilder();

  // The encoded payload of a hit record: its pairs joined by "&".
  std::string parametersForHit(const platform::Dictionary& hit) const;
  // The wire parameters of a parameter dictionary as encoded pairs, in
  // order: keys beginning with "&" whose value is text, except "&z".
  std::vector<std::string> encodeParameters(const platform::Dictionary& parameters) const;
  // "key=value" escaped, the key without its leading "&"; the key alone
  // when the value is empty.
  std::string encodeParameter(std::string_view key, std::string_view value) const;

  // Form content type, User-Agent, no caching, the timeout.
  platform::UrlRequest baseRequest() const;
  // A POST of the payload, compressed as asked. An endpoint that is not a
  // URL gives a request that fails when sent.
  platform::UrlRequest requestPostUrl(std::string_view endpoint, std::string_view payload,
                                      Compression compression) const;
  // A GET of "<endpoint>?<payload>".
  platform::UrlRequest requestGetUrl(std::string_view endpoint, std::string_view payload) const;

  const std::string& userAgent() const { return userAgent_; }
  void setUserAgent(std::string userAgent) { userAgent_ = std::move(userAgent); }

  platform::Duration timeout() const { return timeout_; }
  void setTimeout(platform::Duration timeout) { timeout_ = timeout; }

 private:
  std::string userAgent_;
  platform::Duration timeout_ = kDefaultTimeout;
};

}  // namespace fv
