/*
 * Builds the encoded payload of a stored hit and the HTTP requests that carry it. parametersForHit
 * passes the hit's "&" keys through encodeParameters, then appends the hit time, the time spent
 * queued when positive, and the cache buster. baseRequest sets the headers, cache policy and
 * timeout shared by both methods. The POST body may be compressed, and its length is measured
 * afterwards. The GET carries the payload as its query.
 */
#include "analytics/LMARequestBuilder.h"

#include "analytics/LMA.h"
#include "analytics/LMACompressionUtil.h"
#include "analytics/LMAHitUtil.h"
#include "analytics/LMAStringUtil.h"
#include "platform/core/Data.h"
#include "platform/core/Strings.h"

namespace fv {

using platform::Dictionary;
using platform::UrlRequest;

namespace {

// Left out by encodeParameters so that parametersForHit can append it last.
constexpr std::string_view kCacheBusterKey = "&z";

// Text that does not parse gives an empty Url rather than failing here.
platform::Url urlOf(std::string_view text) { return platform::Url::parse(text).value_or(platform::Url()); }

}  // namespace

LMARequestBuilder::LMARequestBuilder() : userAgent_(LMAHitUtil::userAgentString()) {}

std::string LMARequestBuilder::encodeParameter(std::string_view key, std::string_view value) const {
  // Example: key "&t" with value "event" gives "t=event"; the same key with an empty value gives
  // just "t".
  std::string encodedKey = LMAStringUtil::percentEncode(LMAStringUtil::stripLeadingAmpersand(key));
  if (value.empty()) return encodedKey;
  return encodedKey + "=" + LMAStringUtil::percentEncode(value);
}

std::vector<std::string> LMARequestBuilder::encodeParameters(const Dictionary& parameters) const {
  std::vector<std::string> pairs;
  for (const auto& [key, value] : parameters) {
    // Values that are not text, such as numbers or null, are left out, even under an "&" key.
    if (!key.starts_with('&') || key == kCacheBusterKey || !value.isString()) continue;
    pairs.push_back(encodeParameter(key, value.asString()));
  }
  return pairs;
}

std::string LMARequestBuilder::parametersForHit(const Dictionary& hit) const {
  const Dictionary& parameters = hit.get("parameters").asDictionary();
  const platform::Date timestamp = hit.get("timestamp").asDate();

  std::vector<std::string> pairs = encodeParameters(parameters);
  // Milliseconds since 1970, truncated: 1.5e9 + 0.25 seconds gives 1500000000250.
  const auto hitTime = static_cast<std::int64_t>(timestamp.secondsSince1970 * 1000.0);
  pairs.push_back(encodeParameter("ht", LMAStringUtil::intString(hitTime)));
  const std::int64_t queueTime = LMAHitUtil::millisecondsElapsedFrom(timestamp, platform::Clock::current()->now());
  // A timestamp at or after now gives no "qt" at all, rather than zero or a negative value.
  if (queueTime > 0) pairs.push_back(encodeParameter("qt", LMAStringUtil::intString(queueTime)));
  // Appended after everything else, so "z" is always the last pair.
  if (const auto* cacheBuster = parameters.find(kCacheBusterKey); cacheBuster && cacheBuster->isString()) {
    pairs.push_back(encodeParameter("z", cacheBuster->asString()));
  }
  return platform::join(pairs, "&");
}

UrlRequest LMARequestBuilder::baseRequest() const {
  UrlRequest request;
  // This produces "application/x-www-form-urlencoded; charset=UTF-8".
  request.setHeader("Content-Type", platform::format("%@; charset=%@", "application/x-www-form-urlencoded", "UTF-8"));
  request.setHeader("User-Agent", userAgent_);
  request.setCachePolicy(platform::UrlCachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
  request.setTimeout(timeout_);
  return request;
}

UrlRequest LMARequestBuilder::requestPostUrl(std::string_view endpoint, std::string_view payload,
                                             Compression compression) const {
  lmaLogVerbose("building URLRequest for %@", endpoint);
  UrlRequest request = baseRequest();
  request.setUrl(urlOf(endpoint));
  request.setMethod("POST");
  platform::Bytes body = platform::toBytes(payload);
  // An empty payload has no compressed form; it goes as it is, without a
  // "Content-Encoding" that would promise one.
  std::optional<platform::Bytes> compressed;
  // With Compression::None both branches are skipped, so the body goes uncompressed and no
  // Content-Encoding is set.
  if (compression == Compression::Gzip) compressed = LMACompressionUtil::dataByGzipping(body);
  if (compression == Compression::Deflate) compressed = LMACompressionUtil::dataByDeflating(body);
  if (compressed) {
    body = std::move(*compressed);
    request.setHeader("Content-Encoding", compression == Compression::Gzip ? "gzip" : "deflate");
  }
  // Measured after compression, so the header gives the size of the bytes actually sent.
  request.setHeader("Content-Length", std::to_string(body.size()));
  request.setBody(std::move(body));
  return request;
}

UrlRequest LMARequestBuilder::requestGetUrl(std::string_view endpoint, std::string_view payload) const {
  lmaLogVerbose("building URLRequest for %@", endpoint);
  UrlRequest request = baseRequest();
  // The payload is not escaped again here, so it must already be encoded, as parametersForHit's
  // output is. A GET has no body and no Content-Length.
  request.setUrl(urlOf(platform::format("%@?%@", endpoint, payload)));
  request.setMethod("GET");
  return request;
}

}  // namespace fv
