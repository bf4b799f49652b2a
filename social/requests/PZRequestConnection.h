#pragma once
// PZRequestConnection performs one HTTP exchange for one or more graph
// requests: a single request goes to its own URL, several go as one batch
// POST to the graph host. It puts each request's session token in place,
// lets token-extension and permission-refresh requests ride along for the
// sessions involved, can answer from the data disk cache, and turns the
// reply into one result or one classified error per request, delivered to
// each handler on the main queue, in the order the requests were added.
// Failures may then be retried, shown to the person, or repaired by the
// session (PZRequestConnectionRetryManager).
//
// Threads: made, started and cancelled on the main thread; the URL
// connection reports on that thread's run loop.
//
// Easy to get wrong: a connection is used once (add, optionally set the URL
// request, start; misuse raises "NSInternalInconsistencyException"). A
// cached answer is processed before start returns, but the handlers still
// run later on the main queue. A POST carries its access token in the body
// only, never in its URL, where server and proxy logs would keep it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/net/UrlRequest.h"
#include "social/requests/PZRequest.h"

namespace platform {
class Image;
}

namespace fv {

class PZGraphObject;
class PZLogger;
class PZRequestConnectionRetryManager;
class PZRequestMetadata;
class PZRequestSession;
class PZTask;
class PZURLConnection;

enum class PZRequestConnectionState : int {
  Created = 0,
  UrlRequestSet = 1,
  Started = 2,
  Completed = 3,
  Cancelled = 4,
};

// Codes of the errors the connection itself makes (domain "com.plaza.sdk";
// code 1, a cancelled exchange, comes from the URL connection).
enum class PZRequestConnectionErrorCode : long {
  ServerErrorObject = 3,     // a result holds a server error object
  ResultCountMismatch = 4,   // results and requests differ in number, or a batch answer is no array
  HTTPError = 5,             // status outside 2xx, or a transport failure
  NonTextResponse = 6,       // the answer is an image
};

class PZRequestConnection : public platform::Object, public std::enable_shared_from_this<PZRequestConnection> {
  struct ConstructionKey {};

 public:
  static constexpr double kDefaultTimeout = 180.0;
  // Past this many requests no piggyback request is added.
  static constexpr std::size_t kMaxPiggybackRequestCount = 49;
  // Graph objects nested deeper than this are left out of a post.
  static constexpr int kMaxGraphObjectDepth = 32;

  using Body = std::shared_ptr<const platform::Bytes>;
  using GraphObjectAction = std::function<void(const std::string& key, const std::string& value)>;

  static std::shared_ptr<PZRequestConnection> create(double timeout = kDefaultTimeout);
  // With these records (already wrapped) as its requests: the retry
  // manager's new connection.
  static std::shared_ptr<PZRequestConnection> createWithMetadata(
      std::vector<std::shared_ptr<PZRequestMetadata>> requests);

  PZRequestConnection(ConstructionKey, double timeout);
  ~PZRequestConnection() override;
  PZRequestConnection(const PZRequestConnection&) = delete;
  PZRequestConnection& operator=(const PZRequestConnection&) = delete;

  // --- Adding requests (state Created only).
  void addRequest(std::shared_ptr<PZRequest> request, PZRequestResultBlock handler,
                  std::optional<std::string> batchEntryName = std::nullopt);
  void addRequest(std::shared_ptr<PZRequest> request, PZRequestResultBlock handler,
                  const platform::Dictionary& batchParameters);
  void addRequest(std::shared_ptr<PZRequest> request, PZRequestResultBlock handler,
                  const platform::Dictionary& batchParameters, int behavior);

  // PZErrorBehavior bits for the requests added afterwards; only before the
  // first request is added.
  int errorBehavior() const { return errorBehavior_; }
  void setErrorBehavior(int behavior);

  // --- Sending.
  void start();
  // With an identity the answer is stored in (and, when skipping is asked,
  // read from) the data disk cache under "PZRequestCache://<identity>/<url>".
  void startWithCacheIdentity(const std::optional<std::string>& cacheIdentity, bool skipRoundtripIfCached);
  // Every handler gets the cancellation error (code 1).
  void cancel();

  // The explicit request (its user agent set), or one built from the
  // requests now.
  platform::UrlRequest urlRequest();
  // In states Created and UrlRequestSet only.
  void setUrlRequest(platform::UrlRequest request);

  // --- Reading.
  PZRequestConnectionState state() const { return state_; }
  double timeout() const { return timeout_; }
  const std::optional<platform::HttpResponse>& urlResponse() const { return urlResponse_; }
  bool isResultFromCache() const { return isResultFromCache_; }
  const std::vector<std::shared_ptr<PZRequestMetadata>>& requests() const { return requests_; }
  // Made when the reply is delivered.
  const std::shared_ptr<PZRequestConnectionRetryManager>& retryManager() const { return retryManager_; }
  // The first record of that very request.
  std::shared_ptr<PZRequestMetadata> getRequestMetadata(const std::shared_ptr<PZRequest>& request) const;
  // "PZiOSSDK.3.11.1"
  static const std::string& userAgent();
  std::string description() const override;

  // --- Piggyback requests, also used after delivery.
  static void addRequestToExtendTokenForSession(const std::shared_ptr<PZRequestSession>& session,
                                                PZRequestConnection& connection);
  static void addRequestToRefreshPermissionsSession(const std::shared_ptr<PZRequestSession>& session,
                                                    PZRequestConnection& connection);

  // --- Graph objects as form fields.
  static void processGraphObject(const std::shared_ptr<PZGraphObject>& graphObject, const std::string& path,
                                 const GraphObjectAction& action);
  static void processGraphObjectPropertyKey(const std::string& key, const platform::Value& value,
                                            const GraphObjectAction& action, bool passByValue, int depth = 0);

  // --- The completion half: the outcome of the exchange (a cached answer
  // has data and no response).
  void completeWithResponse(const std::optional<platform::HttpResponse>& response, const Body& data,
                            std::optional<platform::Error> error);

  // --- One call: builds the request on the active open session, starts it
  // and answers the started connection.
  static std::shared_ptr<PZRequestConnection> startForMe(PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startForMyFriends(PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startForUploadPhoto(const platform::Image& photo,
                                                                  PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startForPostStatusUpdate(std::string_view message,
                                                                       PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startForPostStatusUpdate(std::string_view message,
                                                                       const platform::Value& place,
                                                                       const platform::Array& tags,
                                                                       PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startForPlacesSearch(PZLocationCoordinate coordinate,
                                                                   long radiusInMeters, long resultsLimit,
                                                                   std::string_view searchText,
                                                                   PZRequestResultBlock handler);
  // On the given session (nullptr: as app events choose one); starts nothing
  // and answers nullptr when no request can be built.
  static std::shared_ptr<PZRequestConnection> startForCustomAudienceThirdPartyID(
      const std::shared_ptr<PZRequestSession>& session, PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startForCustomAudienceThirdPartyID(PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startForDeleteObject(const platform::Value& object,
                                                                   PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startForPostWithGraphPath(std::string graphPath,
                                                                        std::shared_ptr<PZGraphObject> graphObject,
                                                                        PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startWithGraphPath(std::string graphPath,
                                                                 const platform::Dictionary& parameters,
                                                                 std::optional<std::string> httpMethod,
                                                                 PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startWithGraphPath(std::string graphPath,
                                                                 PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startForPostOpenGraphObject(
      const std::shared_ptr<PZGraphObject>& object, PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startForPostOpenGraphObject(
      platform::Value type, platform::Value title, platform::Value image, platform::Value url,
      platform::Value description, const platform::Value& objectProperties, PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startForUpdateOpenGraphObject(
      const std::shared_ptr<PZGraphObject>& object, PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startForUpdateOpenGraphObject(
      const platform::Value& objectId, platform::Value title, platform::Value image, platform::Value url,
      platform::Value description, const platform::Value& objectProperties, PZRequestResultBlock handler);
  static std::shared_ptr<PZRequestConnection> startForUploadStagingResource(const platform::Image& image,
                                                                            PZRequestResultBlock handler);

 private:
  void checkState(bool allowed, const std::string& reason) const;
  void addPiggybackRequests();
  std::optional<std::string> batchAppID() const;
  platform::UrlRequest requestWithBatch();
  std::string urlStringForSingleRequest(PZRequest& request, bool forBatch);
  void logRequest(const platform::UrlRequest& request, std::size_t bodyLength, const PZLogger& bodyLogger,
                  const PZLogger& attachmentLogger);

  // Completion.
  platform::Array parseJSONResponse(const Body& data, std::optional<platform::Error>& error, int statusCode);
  void completeWithResults(const platform::Array& results, const std::optional<platform::Error>& error);
  void completeDeprecatedWithData(const Body& data, const platform::Array& results,
                                  std::optional<platform::Error> error);
  platform::Error errorWithCode(long code, int statusCode, const platform::Value& parsed,
                                const std::optional<platform::Error>& innerError,
                                const std::optional<std::string>& message) const;
  std::optional<platform::Error> checkConnectionError(const std::optional<platform::Error>& error, int statusCode,
                                                      const platform::Value& parsed) const;
  std::optional<platform::Error> errorFromResult(const platform::Value& result) const;
  platform::Error unpackIndividualJSONResponseError(const platform::Error& error) const;
  void registerRepliedTokens(const platform::Array& results) const;
  // The steps that deliver one request's outcome, each on the main queue.
  std::shared_ptr<PZTask> deliveryChain(const std::shared_ptr<PZRequestMetadata>& metadata,
                                        const platform::Value& result, const std::optional<platform::Error>& delivered,
                                        const std::optional<platform::Error>& entryError,
                                        const std::optional<platform::Error>& connectionError, std::size_t index);
  static bool shouldCloseRequestSession(const PZRequest& request);

  const double timeout_;
  std::vector<std::shared_ptr<PZRequestMetadata>> requests_;
  PZRequestConnectionState state_ = PZRequestConnectionState::Created;
  int errorBehavior_ = 0;
  std::optional<platform::UrlRequest> internalUrlRequest_;
  std::optional<platform::HttpResponse> urlResponse_;
  std::shared_ptr<PZURLConnection> connection_;
  std::shared_ptr<PZRequest> deprecatedRequest_;
  std::unique_ptr<PZLogger> logger_;
  std::uint32_t requestStartTime_ = 0;
  bool isResultFromCache_ = false;
  std::shared_ptr<PZRequestConnectionRetryManager> retryManager_;
};

}  // namespace fv
