#include "testing/shortlink/ShortLinkService.h"

#include "platform/core/Json.h"
#include "platform/core/Url.h"

namespace fvtest {

namespace {

constexpr const char* kServicePath = "/urlshortener/v1/url";
constexpr const char* kLinksPath = "/test/links";
constexpr const char* kFailPath = "/test/fail";

void replyJson(ServerResponse& response, int status, const platform::Value& body) {
  response.setStatus(status);
  response.setBody(platform::jsonEncode(body).value_or("{}"), "application/json; charset=UTF-8");
}

platform::Dictionary describe(const ShortLink& link) {
  return {{"id", link.id}, {"longUrl", link.longUrl}};
}

}  // namespace

ShortLinkService::ShortLinkService(std::optional<ServerCertificate> certificate)
    : http_(LoopbackServerOptions{.certificate = std::move(certificate), .logRequests = false}) {
  using namespace std::placeholders;
  // The handlers are bound to `this`, so the service must outlive the server; the destructor stops
  // the server before any member goes. `shortening_` keeps the POST route so that failNext can
  // script it.
  shortening_ = &http_.route("POST", kServicePath, std::bind(&ShortLinkService::shorten, this, _1, _2));
  http_.route("GET", kServicePath, std::bind(&ShortLinkService::expand, this, _1, _2));
  http_.route("GET", kLinksPath, std::bind(&ShortLinkService::list, this, _1, _2));
  http_.route("POST", kFailPath, std::bind(&ShortLinkService::scriptFailures, this, _1, _2));
  http_.fallbackRoute("GET", PathMatch::prefix("/"), std::bind(&ShortLinkService::follow, this, _1, _2));
}

ShortLinkService::~ShortLinkService() { stop(); }

void ShortLinkService::stop() { http_.stop(); }

std::string ShortLinkService::origin() const {
  std::string base = http_.baseUrl();
  // Without a trailing slash, origin() + "/s1" gives the same id that follow() builds from
  // origin() + request.path().
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::vector<ShortLink> ShortLinkService::links() const {
  std::lock_guard lock(mutex_);
  return links_;
}

void ShortLinkService::failNext(int times, int status) { shortening_->failNext(times, status); }

std::optional<ShortLink> ShortLinkService::findById(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& link : links_)
    if (link.id == id) return link;
  return std::nullopt;
}

void ShortLinkService::shorten(ServerRequest& request, ServerResponse& response) {
  const auto body = platform::jsonDecode(request.body());
  const platform::Value* longUrl = body && body->isDictionary() ? body->asDictionary().find("longUrl") : nullptr;
  if (!longUrl || !longUrl->isString() || longUrl->asString().empty())
    return replyJson(response, 400, platform::Dictionary{{"error", "\"longUrl\" must be a link"}});
  std::lock_guard lock(mutex_);
  for (const auto& link : links_)
    if (link.longUrl == longUrl->asString()) return replyJson(response, 200, describe(link));
  // Ids number from 1 in creation order, so the first link ends in "/s1" and the second in "/s2";
  // because links are never removed, ids never repeat.
  links_.push_back({origin() + "/s" + std::to_string(links_.size() + 1), longUrl->asString()});
  replyJson(response, 200, describe(links_.back()));
}

void ShortLinkService::expand(ServerRequest& request, ServerResponse& response) {
  std::string shortUrl;
  if (auto items = platform::parseQuery(request.query()))
    for (const auto& item : *items)
      if (item.name == "shortUrl" && item.value) shortUrl = *item.value;
  const auto link = findById(shortUrl);
  if (!link) return replyJson(response, 404, platform::Dictionary{{"error", "no such link"}});
  replyJson(response, 200, describe(*link));
}

void ShortLinkService::follow(ServerRequest& request, ServerResponse& response) {
  const auto link = findById(origin() + request.path());
  if (!link) {
    response.setStatus(404);
    return;
  }
  // 301 with the long URL in Location; the reply has no body.
  response.setStatus(301);
  response.setHeader("Location", link->longUrl);
}

void ShortLinkService::scriptFailures(ServerRequest& request, ServerResponse& response) {
  const auto body = platform::jsonDecode(request.body());
  const platform::Value* times = body && body->isDictionary() ? body->asDictionary().find("times") : nullptr;
  const platform::Value* status = body && body->isDictionary() ? body->asDictionary().find("status") : nullptr;
  // Zero times is accepted; a status must lie between 100 and 599.
  if (!times || !times->isInt() || times->asInt() < 0 || !status || !status->isInt() || status->asInt() < 100 ||
      status->asInt() > 599)
    return replyJson(response, 400, platform::Dictionary{{"error", "{\"times\": N, \"status\": S} expected"}});
  failNext(static_cast<int>(times->asInt()), static_cast<int>(status->asInt()));
  replyJson(response, 200, platform::Dictionary{});
}

void ShortLinkService::list(ServerRequest&, ServerResponse& response) {
  platform::Array list;
  // links() returns a copy, so the lock is not held while the list is encoded.
  for (const auto& link : links()) list.push_back(describe(link));
  replyJson(response, 200, platform::Dictionary{{"links", list}});
}

}  // namespace fvtest
