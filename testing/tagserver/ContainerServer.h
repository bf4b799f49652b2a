#pragma once
// ContainerServer stands in for the tag manager's container server: HTTPS on
// loopback (with a certificate of the shared test authority) under the container host's own
// name. While it lives, loads of "https://<host>/r?..." reach it through a
// connect-to override, and its CA is trusted.
//
// GET "/r" with "id" (and "v", and "pv", the fingerprint the client holds)
// answers the TAGPSupplementedResource published for the id: 404 for an
// unknown id; 200 without a resource when "pv" equals the published
// fingerprint. A preview version is served instead only when "ltk_auth"
// and "ltk_preview" match what it was published with. Every request is
// recorded with its query taken apart. Faults: the route's own (hold,
// delay, fail, cut) and scripted replies (any status and bytes, a
// redirect).
//
// Easy to get wrong: the trust and the override are process-wide settings.
// Its certificate comes from the shared test authority (SharedTestTrust), so
// it may live beside a PixelHitCollector and a CollectionEndpoint; when it
// goes it removes only its own override. Only one server of this kind may
// live at a time.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Url.h"
#include "protobuf/TAGPContainerFormat.h"
#include "testing/LoopbackServer.h"
#include "testing/SharedTestTrust.h"

namespace fvtest {

// The host name of the product's built-in container server.
inline constexpr const char* kContainerServerHost = "tagmanager.ferrovane.io";

struct ContainerRequest {
  // As sent: "/r?id=...&v=...".
  std::string target;
  // The query's pairs in order, unescaped (empty when it did not unescape).
  std::vector<platform::QueryItem> query;

  // The value of the first pair of that name.
  std::optional<std::string> parameter(std::string_view name) const;
  // How many pairs have that name.
  size_t count(std::string_view name) const;
};

class ContainerServer {
 public:
  ContainerServer();
  ~ContainerServer();
  ContainerServer(const ContainerServer&) = delete;
  ContainerServer& operator=(const ContainerServer&) = delete;

  // "https://<host>", what the loader joins its path to.
  std::string address() const;

  // Serves `reply` for the id (replacing what was published).
  void publish(const std::string& id, std::shared_ptr<fv::TAGPSupplementedResource> reply);
  // Serves `reply` for the id to a request carrying exactly these
  // "ltk_auth" and "ltk_preview" values.
  void publishPreview(const std::string& id, const std::string& auth, const std::string& preview,
                      std::shared_ptr<fv::TAGPSupplementedResource> reply);

  // The next request is answered with `status` and these bytes, whatever
  // it asks for.
  void scriptNextReply(int status, std::string body);
  // The next request is redirected (302) to `location`.
  void redirectNextTo(const std::string& location);

  std::vector<ContainerRequest> requests() const;
  // The route of "/r", for holding, delaying, failing and cutting replies.
  Route& route() { return *route_; }
  LoopbackServer& server() { return *server_; }

 private:
  struct Scripted {
    int status = 200;
    std::string body;
    std::optional<std::string> location;
  };
  struct Preview {
    std::string auth;
    std::string preview;
    std::shared_ptr<fv::TAGPSupplementedResource> reply;
  };
  void answer(const ServerRequest& request, ServerResponse& response);

  SharedTestTrust trust_;
  std::unique_ptr<LoopbackServer> server_;
  Route* route_ = nullptr;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<fv::TAGPSupplementedResource>> published_;  // guarded by mutex_
  std::map<std::string, Preview> previews_;                                         // guarded by mutex_
  std::deque<Scripted> scripted_;                                                   // guarded by mutex_
  std::vector<ContainerRequest> requests_;                                          // guarded by mutex_
};

}  // namespace fvtest
