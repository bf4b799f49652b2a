#pragma once
// PZURLConnection loads one URL request and reports its outcome to a single
// handler: from the shared data disk cache when it holds the URL (and the
// caller allows it), else over a platform UrlConnection. Bodies that come
// from the social network's content-delivery hosts with a 2xx status are
// stored in that cache for next time.
//
// Threads: made and used on one thread with a run loop; the load reports on
// that loop. While loading, the object keeps itself alive, so a caller may
// drop it; cancel() or the end of the load lets it go.
//
// Easy to get wrong: a cached answer arrives inside create(), before it
// returns, and with no response. The handler is called at most once. A body
// past maxBodyLength() fails the load instead of growing without bound; a
// redirect from https to http is not followed (its response is the answer).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Url.h"
#include "platform/net/UrlConnection.h"
#include "platform/net/UrlRequest.h"

namespace fv {

class PZDataDiskCache;

class PZURLConnection final : public platform::UrlConnectionDelegate,
                              public std::enable_shared_from_this<PZURLConnection> {
 public:
  using Body = std::shared_ptr<const platform::Bytes>;
  // (the connection, error, response, data): an error comes alone; a cached
  // answer has data and no response.
  using Handler = std::function<void(PZURLConnection& connection, const std::optional<platform::Error>& error,
                                     const std::optional<platform::HttpResponse>& response, const Body& data)>;

  static constexpr std::size_t kDefaultMaxBodyLength = 32 * 1024 * 1024;

  struct ConstructionKey {
   private:
    friend class PZURLConnection;
    ConstructionKey() = default;
  };

  // A plain GET that may be answered from the cache.
  static std::shared_ptr<PZURLConnection> create(const platform::Url& url, Handler handler);
  static std::shared_ptr<PZURLConnection> create(platform::UrlRequest request, bool skipRoundTripIfCached,
                                                 Handler handler, std::size_t maxBodyLength = kDefaultMaxBodyLength);

  explicit PZURLConnection(ConstructionKey, bool skipRoundTripIfCached, std::size_t maxBodyLength);
  PZURLConnection(const PZURLConnection&) = delete;
  PZURLConnection& operator=(const PZURLConnection&) = delete;

  // Stops the load; a handler still waiting gets the client's error with
  // code 1. Nothing after the outcome was reported.
  void cancel();

  std::uint64_t loggerSerialNumber() const { return serial_; }
  bool skipRoundtripIfCached() const { return skipRoundtripIfCached_; }
  std::size_t maxBodyLength() const { return maxBodyLength_; }

  // True when the host ends with one of the configured content-delivery
  // host suffixes.
  static bool isCDNURL(const platform::Url& url);
  static std::shared_ptr<PZDataDiskCache> getCache();
  bool shouldShortCircuitRedirectResponse(const platform::HttpResponse* redirectResponse) const;

  // UrlConnectionDelegate.
  std::optional<platform::UrlRequest> willSendRequest(platform::UrlConnection& connection, platform::UrlRequest request,
                                                      const platform::HttpResponse& redirectResponse) override;
  void didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) override;
  void didReceiveData(platform::UrlConnection& connection, platform::ByteView data) override;
  void didFinishLoading(platform::UrlConnection& connection) override;
  void didFail(platform::UrlConnection& connection, const platform::Error& error) override;

 private:
  void start(platform::UrlRequest request);
  void reportError(const platform::Error& error);
  void reportResponse(const platform::HttpResponse& response, const Body& data);
  // Takes the handler and lets the object go: after this nothing is
  // reported.
  Handler takeHandler();

  const bool skipRoundtripIfCached_;
  const std::size_t maxBodyLength_;
  std::uint64_t serial_ = 0;
  std::uint32_t requestStartTime_ = 0;
  Handler handler_;
  std::shared_ptr<platform::UrlConnection> connection_;
  std::shared_ptr<PZURLConnection> keepAlive_;
  std::optional<platform::HttpResponse> response_;
  platform::Bytes data_;
};

}  // namespace fv
