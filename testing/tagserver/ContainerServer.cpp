#include "testing/tagserver/ContainerServer.h"

#include "platform/net/NetworkSettings.h"

namespace fvtest {

namespace {
constexpr int kContainerServerPort = 443;
}

// Linear scan where the first match wins. A name present without a value gives "", while nullopt
// means the name never appears.
std::optional<std::string> ContainerRequest::parameter(std::string_view name) const {
  for (const auto& item : query)
    if (item.name == name) return item.value.value_or("");
  return std::nullopt;
}

size_t ContainerRequest::count(std::string_view name) const {
  size_t n = 0;
  // Each match adds 1, so "id=a&id=b" counts 2 even though `parameter` returns only "a".
  for (const auto& item : query) n += item.name == name;
  return n;
}

ContainerServer::ContainerServer() {
  LoopbackServerOptions options;
  // The certificate names only the container host, which the client reaches through the connect
  // override.
  options.certificate = trust_.issueServerCertificate({kContainerServerHost});
  server_ = std::make_unique<LoopbackServer>(options);
  // `route_` points into `server_` and stays valid while `server_` lives. The handler captures
  // `this`.
  route_ = &server_->route("GET", "/r", [this](ServerRequest& request, ServerResponse& response) {
    answer(request, response);
  });
  // Installed after the server is built, so its bound port is known.
  platform::NetworkSettings::addConnectOverride(
      {kContainerServerHost, kContainerServerPort, "127.0.0.1", server_->port()});
}

ContainerServer::~ContainerServer() {
  server_->stop();
  platform::NetworkSettings::removeConnectOverride(kContainerServerHost, kContainerServerPort);
}

std::string ContainerServer::address() const { return std::string("https://") + kContainerServerHost; }

void ContainerServer::publish(const std::string& id, std::shared_ptr<fv::TAGPSupplementedResource> reply) {
  std::lock_guard lock(mutex_);
  published_[id] = std::move(reply);
}

void ContainerServer::publishPreview(const std::string& id, const std::string& auth, const std::string& preview,
                                     std::shared_ptr<fv::TAGPSupplementedResource> reply) {
  std::lock_guard lock(mutex_);
  // A new preview for the same id replaces the old one.
  previews_[id] = {auth, preview, std::move(reply)};
}

void ContainerServer::scriptNextReply(int status, std::string body) {
  std::lock_guard lock(mutex_);
  // Scripted replies form a queue: each one answers exactly one request, oldest first.
  scripted_.push_back({status, std::move(body), std::nullopt});
}

void ContainerServer::redirectNextTo(const std::string& location) {
  std::lock_guard lock(mutex_);
  scripted_.push_back({302, "", location});
}

std::vector<ContainerRequest> ContainerServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ContainerServer::answer(const ServerRequest& request, ServerResponse& response) {
  // The query is parsed outside the lock. A query that fails to parse is recorded as an empty
  // list.
  ContainerRequest recorded{request.target(), platform::parseQuery(request.query()).value_or(
                                                  std::vector<platform::QueryItem>{})};
  std::lock_guard lock(mutex_);
  requests_.push_back(recorded);
  // Scripted replies take precedence over everything else, but the request is still recorded
  // first.
  if (!scripted_.empty()) {
    Scripted reply = std::move(scripted_.front());
    scripted_.pop_front();
    response.setStatus(reply.status);
    if (reply.location) response.setHeader("Location", *reply.location);
    response.setBody(std::move(reply.body));
    return;
  }
  const std::string id = recorded.parameter("id").value_or("");
  std::shared_ptr<fv::TAGPSupplementedResource> reply;
  // A preview is chosen only when "ltk_auth" is present and both values match. A missing
  // "ltk_preview" compares as nullopt and never matches. For example, a preview published with
  // auth "a" and preview "p", requested with ltk_auth=a&ltk_preview=q, falls back to the published
  // reply for the id.
  if (auto preview = previews_.find(id); preview != previews_.end() && recorded.parameter("ltk_auth") &&
                                         recorded.parameter("ltk_auth") == preview->second.auth &&
                                         recorded.parameter("ltk_preview") == preview->second.preview) {
    reply = preview->second.reply;
  } else if (auto published = published_.find(id); published != published_.end()) {
    reply = published->second;
  }
  if (!reply) {
    response.setStatus(404);
    response.setBody("no container " + id, "text/plain");
    return;
  }
  auto pv = recorded.parameter("pv");
  // An empty fingerprint never counts as a match, so a resource published without one is always
  // sent in full. On a match, a fresh message carrying only the fingerprint is sent.
  if (pv && !reply->fingerprint().empty() && *pv == reply->fingerprint()) {
    // Nothing changed: the fingerprint alone.
    auto unchanged = fv::TAGPSupplementedResource::message();
    unchanged->setFingerprint(reply->fingerprint());
    auto bytes = unchanged->data();
    response.setBody(std::string(bytes.begin(), bytes.end()));
    return;
  }
  auto bytes = reply->data();
  response.setBody(std::string(bytes.begin(), bytes.end()));
}

}  // namespace fvtest
