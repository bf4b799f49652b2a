#pragma once
// TAGResourceLoader downloads one container's resource from the container
// server: one GET of ctfeUrl(), the reply parsed as a TAGPSupplementedResource
// and reported to its callback (startLoad, then one outcome). Made per
// download by TAGResourceLoaderScheduler.
//
// Easy to get wrong: a connection holds its delegate weakly, so the loader
// keeps itself alive from loadResourceAsync() until its connection ends (or
// cancel()). Callbacks come on the run loop the load was started on. The
// URL may carry a preview credential ("ltk_auth"), masked in every line.
//
// The time-out runs on that loop's timers, on the platform clock: a load
// fails (NotAvailable) once kRequestTimeout has passed since it started or
// since its last byte arrived, however the connection itself counts time.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Clock.h"
#include "platform/net/UrlConnection.h"
#include "platform/runtime/RunLoop.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/container/TAGLoadCallback.h"

namespace fv {

// The container server of a deployed build.
inline constexpr const char* kTAGContainerHost = "tagmanager.ferrovane.io";
inline constexpr const char* kTAGContainerServerAddress = "https://tagmanager.ferrovane.io";

using TAGNetworkLoadCallbackBase = TAGLoadCallback<TAGPSupplementedResource>;

class TAGResourceLoader final : public platform::UrlConnectionDelegate,
                                public std::enable_shared_from_this<TAGResourceLoader> {
 public:
  // Largest reply body accepted.
  static constexpr std::size_t kMaxReplyBytes = 16u << 20;
  // Without a byte arriving for this long, a load fails.
  static constexpr platform::Duration kRequestTimeout{60.0};

  // "i" and the runtime's version number.
  static std::string sdkVersion();

  static std::shared_ptr<TAGResourceLoader> create(std::string containerId);
  TAGResourceLoader(const TAGResourceLoader&) = delete;
  TAGResourceLoader& operator=(const TAGResourceLoader&) = delete;

  void setCallback(std::shared_ptr<TAGNetworkLoadCallbackBase> callback) { callback_ = std::move(callback); }
  void setCtfeServerAddress(std::string address) { ctfeServerAddress_ = std::move(address); }
  // Nothing restores the default, "/r?id=" and the (escaped) id.
  void setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery);
  void setPreviousVersion(std::optional<std::string> previousVersion) {
    previousVersion_ = std::move(previousVersion);
  }
  const std::string& ctfeUrlPathAndQuery() const { return ctfeUrlPathAndQuery_; }

  // The request URL: address, path and query, "&v=" and sdkVersion(), and
  // "&pv=" with the escaped previous version unless that is blank.
  std::string ctfeUrl() const;

  // Starts the GET on `loop` (the calling thread's when null).
  void loadResourceAsync(std::shared_ptr<platform::RunLoop> loop = nullptr);
  // Stops a running download; nothing more is reported. The loop's thread.
  void cancel();

  // UrlConnectionDelegate.
  std::optional<platform::UrlRequest> willSendRequest(platform::UrlConnection& connection,
                                                      platform::UrlRequest request,
                                                      const platform::HttpResponse& redirectResponse) override;
  void didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) override;
  void didReceiveData(platform::UrlConnection& connection, platform::ByteView data) override;
  void didFinishLoading(platform::UrlConnection& connection) override;
  void didFail(platform::UrlConnection& connection, const platform::Error& error) override;

 private:
  explicit TAGResourceLoader(std::string containerId);
  // Drops the connection and the loader's hold on itself, then reports.
  void finishWithFailure(TAGLoadFailure failure);
  void finish();
  std::string maskedUrl() const;
  // Arms the time-out to fire `delay` from now.
  void armTimeout(platform::Duration delay);
  // The time-out's timer fired: fails the load unless a byte arrived since.
  void timeoutFired();

  const std::string containerId_;
  const std::string defaultCtfeUrlPathAndQuery_;
  std::shared_ptr<TAGNetworkLoadCallbackBase> callback_;
  std::string ctfeServerAddress_ = kTAGContainerServerAddress;
  std::string ctfeUrlPathAndQuery_;
  std::optional<std::string> previousVersion_;

  // The running load (the loop's thread only).
  std::shared_ptr<platform::UrlConnection> connection_;
  std::shared_ptr<TAGResourceLoader> self_;
  std::shared_ptr<platform::RunLoop> loop_;
  std::shared_ptr<platform::Timer> timeout_;
  // When the load started or its last byte arrived (platform clock).
  platform::MonoTime lastActivity_{};
  platform::Bytes responseData_;
  int statusCode_ = 0;
  bool refusedDowngrade_ = false;
};

}  // namespace fv
