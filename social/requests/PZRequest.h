#pragma once
// PZRequest describes one call of the graph API (a graph path such as "me")
// or of the older REST API (a method name): the session whose token it
// carries, its parameters, its HTTP method and, for posts, a graph object
// whose properties become form fields. It does no networking itself;
// starting it hands it to a request connection. The class methods build the
// common requests on the active session when that is open.
//
// Easy to get wrong: `parameters` is the request's own dictionary, and the
// connection that sends it adds "format", "sdk" and "access_token" to it,
// so they stay there afterwards. Ids and types that go into a graph path are
// escaped as one path segment, and the requests that would name "", "." or
// ".." as an object answer nullptr instead of reaching another path.
//
// A request belongs to one thread at a time (in practice the main thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace platform {
class HttpResponse;
class Image;
}

namespace fv {

class PZGraphObject;
class PZGraphPlace;
class PZRequest;
class PZRequestConnection;
class PZRequestSession;

// A place on the earth, in degrees.
struct PZLocationCoordinate {
  double latitude = 0;
  double longitude = 0;
};

// Put into every request's parameters unless the caller gives its own.
inline constexpr const char* kPZMigrationBundleKey = "migration_bundle";
inline constexpr const char* kPZMigrationBundleValue = "pzsdk:20131212";

// The handler of a started request: its connection, the parsed result and
// the error; called once, on the main queue.
using PZRequestResultBlock = std::function<void(const std::shared_ptr<PZRequestConnection>& connection,
                                                const platform::Value& result,
                                                const std::optional<platform::Error>& error)>;

// The REST-era calling style: messages to a delegate instead of a handler.
// Every message does nothing unless overridden.
class PZRequestDelegate {
 public:
  virtual ~PZRequestDelegate() = default;
  virtual void requestLoading(PZRequest&) {}
  virtual void didReceiveResponse(PZRequest&, const platform::HttpResponse&) {}
  virtual void didLoadRawResponse(PZRequest&, const platform::Bytes&) {}
  virtual void didLoad(PZRequest&, const platform::Value&) {}
  virtual void didFailWithError(PZRequest&, const platform::Error&) {}
};

// The legacy `state` of a request sent in the delegate style.
enum class PZRequestState : unsigned {
  NotStarted = 0,
  Loading = 1,
  Complete = 2,
};

class PZRequest : public platform::Object, public std::enable_shared_from_this<PZRequest> {
 public:
  // No session, graph path or parameters; "GET".
  PZRequest();
  PZRequest(std::shared_ptr<PZRequestSession> session, std::optional<std::string> graphPath);
  // The designated form: "GET" when no method is given; the parameters are
  // "migration_bundle" and then every given entry (a given
  // "migration_bundle" replaces the default).
  PZRequest(std::shared_ptr<PZRequestSession> session, std::optional<std::string> graphPath,
            const platform::Dictionary& parameters, std::optional<std::string> httpMethod);
  PZRequest(const PZRequest&) = delete;
  PZRequest& operator=(const PZRequest&) = delete;

  // "POST" with the graph object set.
  static std::shared_ptr<PZRequest> forPost(std::shared_ptr<PZRequestSession> session, std::string graphPath,
                                            std::shared_ptr<PZGraphObject> graphObject);
  // A REST call: no graph path.
  static std::shared_ptr<PZRequest> forRestMethod(std::shared_ptr<PZRequestSession> session, std::string restMethod,
                                                  const platform::Dictionary& parameters,
                                                  std::optional<std::string> httpMethod);

  const std::shared_ptr<PZRequestSession>& session() const { return session_; }
  void setSession(std::shared_ptr<PZRequestSession> session) { session_ = std::move(session); }
  const std::optional<std::string>& graphPath() const { return graphPath_; }
  void setGraphPath(std::optional<std::string> path) { graphPath_ = std::move(path); }
  const std::optional<std::string>& restMethod() const { return restMethod_; }
  void setRestMethod(std::optional<std::string> method) { restMethod_ = std::move(method); }
  const std::string& HTTPMethod() const { return httpMethod_; }
  void setHTTPMethod(std::string method) { httpMethod_ = std::move(method); }
  platform::Dictionary& parameters() { return parameters_; }
  const platform::Dictionary& parameters() const { return parameters_; }
  void setParameters(platform::Dictionary parameters) { parameters_ = std::move(parameters); }
  const std::shared_ptr<PZGraphObject>& graphObject() const { return graphObject_; }
  // Also makes the request a "POST".
  void setGraphObject(std::shared_ptr<PZGraphObject> graphObject);
  bool canCloseSessionOnError() const { return canCloseSessionOnError_; }
  void setCanCloseSessionOnError(bool can) { canCloseSessionOnError_ = can; }

  // --- Legacy fields, used only while a delegate is set.
  std::shared_ptr<PZRequestDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<PZRequestDelegate>& delegate) { delegate_ = delegate; }
  const std::optional<std::string>& url() const { return url_; }
  void setUrl(std::optional<std::string> url) { url_ = std::move(url); }
  platform::Bytes& responseText() { return responseText_; }
  const std::optional<platform::Error>& error() const { return error_; }
  void setError(std::optional<platform::Error> error) { error_ = std::move(error); }
  PZRequestState state() const { return state_; }
  void setState(PZRequestState state) { state_ = state; }
  bool sessionDidExpire() const { return sessionDidExpire_; }
  void setSessionDidExpire(bool expired) { sessionDidExpire_ = expired; }
  bool loading() const { return state_ == PZRequestState::Loading; }

  // Hands the request to a new request connection, starts it and answers
  // it. The handler runs once, on the main queue.
  std::shared_ptr<PZRequestConnection> startWithCompletionHandler(PZRequestResultBlock handler);

  // "<PZRequest: 0x..., session: 0x..., graphPath: me, ..., parameters: {...}>"
  std::string description() const override;

  // --- The common requests, on the active session when it is open.
  static std::shared_ptr<PZRequest> requestForMe();
  static std::shared_ptr<PZRequest> requestForMyFriends();
  static std::shared_ptr<PZRequest> requestForUploadPhoto(const platform::Image& photo);
  static std::shared_ptr<PZRequest> requestForGraphPath(std::string graphPath);
  static std::shared_ptr<PZRequest> requestWithGraphPath(std::string graphPath, const platform::Dictionary& parameters,
                                                         std::optional<std::string> httpMethod);
  // nullptr when the object's id is "", "." or "..".
  static std::shared_ptr<PZRequest> requestForDeleteObject(const platform::Value& object);
  static std::shared_ptr<PZRequest> requestForPostWithGraphPath(std::string graphPath,
                                                                std::shared_ptr<PZGraphObject> graphObject);
  static std::shared_ptr<PZRequest> requestForPostStatusUpdate(std::string_view message);
  // `tags` holds ids, dictionaries or graph objects with an "id".
  static std::shared_ptr<PZRequest> requestForPostStatusUpdate(std::string_view message,
                                                               const platform::Value& place,
                                                               const platform::Array& tags);
  static std::shared_ptr<PZRequest> requestForPlacesSearch(PZLocationCoordinate coordinate, long radiusInMeters,
                                                           long resultsLimit, std::string_view searchText);
  // The unstarted GET of the app's custom-audience id for the session that
  // sends app events for `session` (PZAppEvents); nullptr when tracking is
  // off or there is no device id to send.
  static std::shared_ptr<PZRequest> requestForCustomAudienceThirdPartyID(
      const std::shared_ptr<PZRequestSession>& session);
  // Who builds that request: the app events, which choose the sending
  // session and stand above the requests, install it when the library
  // starts (social/appevents/PZAppEvents.cpp); until then it is nullptr.
  // Answers the builder it replaces.
  using CustomAudienceThirdPartyIDBuilder =
      std::function<std::shared_ptr<PZRequest>(const std::shared_ptr<PZRequestSession>& session)>;
  static CustomAudienceThirdPartyIDBuilder setCustomAudienceThirdPartyIDBuilder(
      CustomAudienceThirdPartyIDBuilder builder);
  // nullptr for no object or a type that is not one path segment's worth.
  static std::shared_ptr<PZRequest> requestForPostOpenGraphObject(const std::shared_ptr<PZGraphObject>& object);
  static std::shared_ptr<PZRequest> requestForPostOpenGraphObject(
      platform::Value type, platform::Value title, platform::Value image, platform::Value url,
      platform::Value description, const platform::Value& objectProperties);
  static std::shared_ptr<PZRequest> requestForUpdateOpenGraphObject(const std::shared_ptr<PZGraphObject>& object);
  static std::shared_ptr<PZRequest> requestForUpdateOpenGraphObject(const platform::Value& objectId,
                                                                    const std::shared_ptr<PZGraphObject>& object);
  static std::shared_ptr<PZRequest> requestForUpdateOpenGraphObject(const platform::Value& objectId,
                                                                    platform::Value title, platform::Value image,
                                                                    platform::Value url, platform::Value description,
                                                                    const platform::Value& objectProperties);
  static std::shared_ptr<PZRequest> requestForUploadStagingResource(const platform::Image& image);

  // --- URL serialisation.
  // The base URL (stray characters escaped, valid escapes kept), "?" or "&"
  // as its query asks, and the plain parameters as "name=value" pairs with
  // the values escaped. Images and data are left out; on a "GET" that is
  // logged as a developer error.
  static std::string serializeURL(std::string_view baseUrl, const platform::Dictionary& params,
                                  std::string_view httpMethod = "GET");

  // `text` escaped as a single graph path segment; nullopt for "", "." and
  // "..", which no segment may name.
  static std::optional<std::string> graphPathSegment(std::string_view text);

 private:
  std::shared_ptr<PZRequestSession> session_;
  std::optional<std::string> graphPath_;
  std::optional<std::string> restMethod_;
  std::string httpMethod_ = "GET";
  platform::Dictionary parameters_;
  std::shared_ptr<PZGraphObject> graphObject_;
  bool canCloseSessionOnError_ = true;

  std::weak_ptr<PZRequestDelegate> delegate_;
  std::optional<std::string> url_;
  platform::Bytes responseText_;
  std::optional<platform::Error> error_;
  PZRequestState state_ = PZRequestState::NotStarted;
  bool sessionDidExpire_ = false;
};

}  // namespace fv
