/*
 * Serves a social graph API over one loopback TLS server that answers for several host labels
 * under a test domain; while it lives, the service's certificate authority is trusted and each
 * label host is redirected to the server. Every request enters handle, which gathers query, form
 * or multipart parameters and uploaded files into a Call. handle then passes the Call to answer,
 * or to answerBatch for a POST with "batch" at the graph root. answer first takes a reply scripted
 * for the path, else the first matching entry of its route table, and runs it with mutex_ held.
 * The route functions share the maps of users, tokens, posts, media, objects and CDN files that
 * the public script methods fill and the record accessors copy out, and authorize turns a call's
 * access token into a Caller or a refusal.
 */
#include "testing/plaza/GraphService.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/media/Image.h"
#include "platform/net/NetworkSettings.h"
#include "testing/plaza/MultipartForm.h"

namespace fvtest {

namespace {

// Each label becomes a certificate name and two connect overrides, and the route table below names
// its hosts by these same labels.
constexpr const char* kGraphHostLabels[] = {"graph", "graph-video", "api", "m", "cdn", "static"};
constexpr const char* kGraphJsonType = "text/javascript; charset=UTF-8";

// An encoding failure yields the JSON literal null, so a reply body is never empty text.
std::string jsonText(const platform::Value& value) { return platform::jsonEncode(value).value_or("null"); }

// Builds {"error": {...}} with message, type and code, plus error_subcode only when given; for
// example ("Expired", 190, 463) gives code 190 and error_subcode 463 with type "OAuthException".
std::string graphErrorBody(std::string message, long code, std::optional<long> subcode,
                           std::string type = "OAuthException") {
  platform::Dictionary error{{"message", std::move(message)}, {"type", std::move(type)}, {"code", code}};
  if (subcode) error.set("error_subcode", *subcode);
  return jsonText(platform::Dictionary{{"error", error}});
}

// A name without a value is stored as "", a repeated name keeps its last value, and a query that
// does not parse adds nothing; later calls on the same map overwrite earlier values.
void addQueryParams(std::string_view query, platform::QueryEncoding encoding, std::map<std::string, std::string>& out) {
  if (auto items = platform::parseQuery(query, encoding)) {
    for (const auto& item : *items) out[item.name] = item.value.value_or("");
  }
}

std::vector<std::string> graphPathSegments(const std::string& path) {
  // An empty path has no segments, so only the empty pattern (the graph root) matches it.
  if (path.empty()) return {};
  return platform::split(path, "/");
}

// "{}" in a pattern stands for one non-empty segment.
bool graphPathMatches(const std::vector<std::string>& segments, std::string_view pattern) {
  // The pattern is split the same way, so "" matches only the root and "{}/friends" only
  // two-segment paths.
  const auto parts = graphPathSegments(std::string(pattern));
  if (parts.size() != segments.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A literal part must equal its segment exactly; "{}" rejects only an empty segment, so
    // "me/friends" and "1001/friends" both match "{}/friends".
    if (parts[i] == "{}" ? segments[i].empty() : parts[i] != segments[i]) return false;
  }
  return true;
}

// The label of "graph.plaza.test:443" under "plaza.test": "graph"; "" for
// a host outside the domain.
std::string graphHostLabel(std::string host, const std::string& domain) {
  // A port is cut off unless the host is a bracketed literal; for example "Graph.Plaza.Test:443"
  // becomes "graph.plaza.test" and, under "plaza.test", the label "graph", while "plaza.test"
  // itself yields "" because the suffix carries the leading dot.
  if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
  host = platform::toLowerAscii(host);
  const std::string suffix = "." + domain;
  if (!platform::endsWith(host, suffix)) return "";
  return host.substr(0, host.size() - suffix.size());
}

// Great-circle distance on a sphere of radius 6371 km by the haversine formula; for example from
// 0,0 to 0,0.01 it is about 1112 m.
double metresBetween(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kEarthRadius = 6371000.0;
  constexpr double kRadians = 3.14159265358979323846 / 180.0;
  const double dLat = (lat2 - lat1) * kRadians;
  const double dLon = (lon2 - lon1) * kRadians;
  const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(lat1 * kRadians) * std::cos(lat2 * kRadians) * std::sin(dLon / 2) * std::sin(dLon / 2);
  // Clamping to 1 keeps asin in its domain when rounding pushes sqrt(a) just past 1 for nearly
  // opposite points.
  return 2 * kEarthRadius * std::asin(std::min(1.0, std::sqrt(a)));
}

// A stable, opaque id for a text (FNV-1a, 64 bits, in hex).
std::string opaqueGraphId(std::string_view text) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Always 16 zero-padded hex digits, so the id fits in CDN file names and has a fixed length.
  return platform::format("%016llx", static_cast<unsigned long long>(hash));
}

// A picture of one colour per user, as the default profile picture.
std::string plainPicturePng(const std::string& userId, int width, int height) {
  // The hash's three lowest bytes give red, green and blue, so the same user always gets the same
  // colour at any size.
  const std::uint64_t hash = std::strtoull(opaqueGraphId(userId).c_str(), nullptr, 16);
  auto bitmap = platform::Bitmap::create(width, height);
  // When the bitmap cannot be made, or the PNG cannot be encoded, the picture is an empty string.
  if (!bitmap) return {};
  bitmap->fill(platform::Rgba{static_cast<std::uint8_t>(hash), static_cast<std::uint8_t>(hash >> 8),
                              static_cast<std::uint8_t>(hash >> 16), 255});
  auto png = platform::Image(*bitmap).pngData();
  return png ? std::string(png->begin(), png->end()) : std::string();
}

// "{result=NAME:$.data.*.id}" becomes the ids of the named entry's "data",
// joined by ","; a reference to no earlier entry becomes "".
std::string resolveReferences(const std::string& text, const std::map<std::string, platform::Value>& named) {
  static constexpr std::string_view kOpen = "{result=";
  static constexpr std::string_view kPath = ":$.data.*.id}";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    // Both markers must be found, the path suffix after the opening; otherwise the loop stops and
    // the rest, including an unmatched "{result=", is copied as it stands.
    const std::size_t open = text.find(kOpen, pos);
    const std::size_t colon = open == std::string::npos ? open : text.find(kPath, open);
    if (colon == std::string::npos) break;
    out += text.substr(pos, open - pos);
    // For example, with named["friends"] = {"data": [{"id": "7"}, {"id": "9"}]},
    // "ids={result=friends:$.data.*.id}" becomes "ids=7,9".
    const std::string name = text.substr(open + kOpen.size(), colon - open - kOpen.size());
    std::string ids;
    if (auto it = named.find(name); it != named.end() && it->second.isDictionary() &&
                                    it->second.asDictionary().get("data").isArray()) {
      for (const auto& item : it->second.asDictionary().get("data").asArray()) {
        // Items that are not objects or lack a string "id" are skipped without leaving an empty
        // slot between commas.
        if (!item.isDictionary() || !item.asDictionary().get("id").isString()) continue;
        if (!ids.empty()) ids += ',';
        ids += item.asDictionary().get("id").asString();
      }
    }
    out += ids;
    pos = colon + kPath.size();
  }
  return out + text.substr(pos);
}

// The pointer aims into the map, so it is good only while that map is not changed.
const std::string* graphParam(const std::map<std::string, std::string>& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? nullptr : &it->second;
}

}  // namespace

// Which function answers a call: the host label, the method, the path
// pattern. The first entry that matches answers; none: 404.
struct GraphService::CallRoute {
  const char* host;
  const char* method;
  // A null pattern matches any path, including the root.
  const char* pattern;
  // A member function of GraphService, called with mutex_ held.
  Answer answer;
};

// The lambda reads domain_, so the class must keep domain_ declared before server_, since members
// are initialised in declaration order.
GraphService::GraphService(TestCertificateAuthority& authority, std::string domain)
    : authority_(authority), domain_(std::move(domain)), server_([&] {
        std::vector<std::string> names;
        for (const char* label : kGraphHostLabels) names.push_back(std::string(label) + "." + domain_);
        return authority.issueServerCertificate(names);
      }()) {
  platform::NetworkSettings::setTrustedCertificatesFile(authority_.certificateFile());
  for (const char* label : kGraphHostLabels) {
    const std::string host = std::string(label) + "." + domain_;
    // One override for the server's own port, which hostUrl puts in its URLs, and one for 443,
    // which URLs without a port use; both lead to the loopback port.
    platform::NetworkSettings::addConnectOverride({host, server_.port(), "127.0.0.1", server_.port()});
    platform::NetworkSettings::addConnectOverride({host, 443, "127.0.0.1", server_.port()});
  }
  // A fallback, so that routes a test adds for faults come first.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // A request of these three methods that no other route takes reaches handle.
    server_.fallbackRoute(method, PathMatch::prefix("/"), [this](ServerRequest& q, ServerResponse& r) { handle(q, r); });
  }
}

GraphService::~GraphService() {
  // The server stops before the settings are cleared, so no handler runs while they change; every
  // connect override goes, not only this service's, and the trusted file is set to "".
  server_.stop();
  platform::NetworkSettings::clearConnectOverrides();
  platform::NetworkSettings::setTrustedCertificatesFile("");
}

std::string GraphService::hostUrl(std::string_view label, std::string_view path) const {
  return platform::format("https://%@.%@:%d/%@", std::string(label), domain_, server_.port(), std::string(path));
}

void GraphService::addUser(User user, std::vector<std::string> friendIds) {
  std::lock_guard lock(mutex_);
  // The friends list is replaced on every call, while userOrder_ keeps the order of first
  // addition, which the login dialog uses to choose its default user.
  friends_[user.id] = std::move(friendIds);
  if (!users_.count(user.id)) userOrder_.push_back(user.id);
  users_[user.id] = std::move(user);
}

void GraphService::addApp(App app) {
  std::lock_guard lock(mutex_);
  // The id is copied first because the app is moved in the same call.
  const std::string id = app.id;
  apps_.insert_or_assign(id, std::move(app));
}

std::string GraphService::issueToken(const std::string& userId, const std::string& appId,
                                     std::vector<std::string> permissions, std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  // The lifetime counts from now, and a zero or negative one yields a token that authorize reports
  // as expired.
  return mintToken(userId, appId, std::move(permissions), std::chrono::system_clock::now() + lifetime);
}

// Callers hold mutex_; the route functions call this directly because they already run under the
// lock.
std::string GraphService::mintToken(const std::string& userId, const std::string& appId,
                                    std::vector<std::string> permissions,
                                    std::chrono::system_clock::time_point expiry) {
  // For example, counter 3, user "1001" and app "55" give "PZTOKEN3U1001A55"; the counter keeps
  // tokens for the same user and app distinct.
  const std::string token = platform::format("PZTOKEN%uU%@A%@", ++tokenCounter_, userId, appId);
  tokens_[token] = Token{userId, appId, std::move(permissions), expiry, TokenState::Valid};
  return token;
}

void GraphService::setTokenState(const std::string& token, TokenState state) {
  std::lock_guard lock(mutex_);
  // An unknown token is ignored.
  if (auto it = tokens_.find(token); it != tokens_.end()) it->second.state = state;
}

void GraphService::changePassword(const std::string& userId) {
  std::lock_guard lock(mutex_);
  for (auto& [text, token] : tokens_) {
    // Only tokens still Valid in state change; one past its expiry is still Valid here, so
    // afterwards it answers subcode 460 rather than 463.
    if (token.userId == userId && token.state == TokenState::Valid) token.state = TokenState::PasswordChanged;
  }
}

void GraphService::uninstallApp(const std::string& userId, const std::string& appId) {
  std::lock_guard lock(mutex_);
  for (auto& [text, token] : tokens_) {
    // As with a password change, only Valid tokens move, and they answer subcode 458 from then on.
    if (token.userId == userId && token.appId == appId && token.state == TokenState::Valid) {
      token.state = TokenState::AppUninstalled;
    }
  }
}

void GraphService::addPlace(Place place) {
  std::lock_guard lock(mutex_);
  // The search answers places in the order they were added.
  places_.push_back(std::move(place));
}

void GraphService::setPicture(const std::string& userId, std::string pngBytes) {
  std::lock_guard lock(mutex_);
  // Replaces the generated plain picture in answerPicture and in friends' "picture" fields; the
  // bytes are served as image/png.
  pictures_[userId] = std::move(pngBytes);
}

std::string GraphService::putCdnFile(const std::string& path, std::string bytes, std::string contentType) {
  std::lock_guard lock(mutex_);
  // Served on the cdn and static hosts under this path, which is given without a leading slash.
  cdnFiles_[path] = Reply{200, std::move(bytes), std::move(contentType), {}};
  return hostUrl("cdn", path);
}

void GraphService::setFormerRecipients(const std::string& userId, std::vector<std::string> recipientIds) {
  std::lock_guard lock(mutex_);
  formerRecipients_[userId] = std::move(recipientIds);
}

void GraphService::setDeferredAppLink(const std::string& appId, std::string url, std::optional<long> clickTime) {
  std::lock_guard lock(mutex_);
  platform::Dictionary link{{"applink_url", std::move(url)}};
  if (clickTime) link.set("click_time", *clickTime);
  deferredLinks_[appId] = std::move(link);
}

void GraphService::setFriendsPageSize(std::size_t size) {
  std::lock_guard lock(mutex_);
  // Zero becomes 1, so every page holds at least one friend and paging always advances.
  friendsPageSize_ = size == 0 ? 1 : size;
}

void GraphService::scriptReply(std::string path, int status, std::string body, std::string contentType) {
  std::lock_guard lock(mutex_);
  // Replies queue per path, without the leading slash, and each is used once, first in first out;
  // the path "" scripts the graph root, including a batch as a whole.
  scripted_[std::move(path)].push_back(Reply{status, std::move(body), std::move(contentType), {}});
}

// mutex_ must be held by the caller.
std::optional<GraphService::Reply> GraphService::takeScripted(const std::string& path) {
  auto it = scripted_.find(path);
  if (it == scripted_.end() || it->second.empty()) return std::nullopt;
  Reply reply = std::move(it->second.front());
  it->second.erase(it->second.begin());
  return reply;
}

void GraphService::scriptGraphError(std::string path, long code, std::optional<long> subcode, int status) {
  // The body follows the usual error shape with the message "(#CODE) Scripted failure".
  scriptReply(std::move(path), status, graphErrorBody(platform::format("(#%ld) Scripted failure", code), code, subcode));
}

void GraphService::scriptRestError(std::string path, long code, std::string message) {
  // These errors come with status 200 and error_code and error_msg in the body, as the api host
  // answers an unknown method.
  scriptReply(std::move(path), 200,
              jsonText(platform::Dictionary{{"error_code", code}, {"error_msg", std::move(message)}}));
}

Route& GraphService::routeFaults(std::string method, std::string path) {
  // An exact route for the path that forwards to handle as the fallbacks do; the Route returned
  // lets a test attach its faults to this path alone.
  return server_.route(std::move(method), PathMatch::exact("/" + path),
                       [this](ServerRequest& q, ServerResponse& r) { handle(q, r); });
}

std::vector<GraphService::Post> GraphService::posts() const { return copyLocked(posts_); }
std::vector<GraphService::Media> GraphService::photos() const { return copyLocked(photos_); }
std::vector<GraphService::Media> GraphService::stagingResources() const { return copyLocked(staged_); }
std::vector<GraphService::Media> GraphService::videos() const { return copyLocked(videos_); }
std::vector<GraphService::OpenGraphObject> GraphService::openGraphObjects() const { return copyLocked(objects_); }
std::vector<GraphService::Activity> GraphService::activities() const { return copyLocked(activities_); }
std::vector<GraphService::TestUser> GraphService::testUsers() const { return copyLocked(testUsers_); }
std::vector<GraphService::Params> GraphService::loginRequests() const { return copyLocked(loginRequests_); }
std::vector<std::string> GraphService::grantedLoginTokens() const { return copyLocked(grantedLoginTokens_); }

// The login dialog uses the queued outcomes first in first out, and grants by default once the
// queue is empty.
void GraphService::scriptLoginOutcome(LoginOutcome outcome) {
  std::lock_guard lock(mutex_);
  loginOutcomes_.push_back(std::move(outcome));
}

// --- Dispatch.

void GraphService::handle(ServerRequest& request, ServerResponse& response) {
  Call call;
  call.host = graphHostLabel(request.header("Host"), domain_);
  call.method = request.method();
  // Query parameters go in first, so body parameters with the same name override them.
  addQueryParams(request.query(), platform::QueryEncoding::Form, call.params);
  const std::string contentType = request.header("Content-Type");
  // A GET declares the multipart type of its empty body: there is nothing to read.
  if (multipartBoundary(contentType) && !request.body().empty()) {
    auto parts = parseMultipartForm(contentType, request.body());
    if (!parts) {
      response.setStatus(400);
      // A malformed multipart body answers 400 with code 100 before any route or scripted reply is
      // consulted.
      response.setBody(graphErrorBody("Malformed multipart body", 100, std::nullopt), kGraphJsonType);
      return;
    }
    for (const auto& part : *parts) {
      // A part with a file name becomes an upload, and any other part a parameter.
      if (part.fileName) {
        call.files.push_back(Upload{part.name, *part.fileName, part.contentType, part.text()});
      } else {
        call.params[part.name] = part.text();
      }
    }
  } else if (platform::startsWith(platform::toLowerAscii(contentType), "application/x-www-form-urlencoded")) {
    // The content type is compared case-insensitively and by prefix, so a trailing "; charset=..."
    // still counts as a form.
    addQueryParams(request.body(), platform::QueryEncoding::Form, call.params);
  }
  // Leading slashes are stripped, so "//me/feed" becomes "me/feed", the form that routes and
  // scripted replies use.
  call.path = request.path();
  while (!call.path.empty() && call.path.front() == '/') call.path.erase(call.path.begin());

  Reply reply;
  try {
    // Only a POST to the graph host's root that carries a "batch" parameter counts as a batch.
    const bool batch = call.host == "graph" && call.path.empty() && call.method == "POST" && call.params.count("batch");
    std::optional<Reply> scripted;
    if (batch) {
      // A batch as a whole can be scripted too, at the root "".
      std::lock_guard lock(mutex_);
      // The lock is released before answerBatch runs, since each entry goes through answer, which
      // takes the lock itself.
      scripted = takeScripted(call.path);
    }
    // A non-batch call's scripted reply is taken inside answer.
    reply = scripted ? *scripted : batch ? answerBatch(call.params, call.files) : answer(std::move(call));
  } catch (const std::exception& e) {
    // A fault of the stand-in itself: say what it was, for the failing test.
    reply = Reply{500, graphErrorBody(platform::format("stand-in failure: %@", e.what()), 1, std::nullopt)};
  }
  response.setStatus(reply.status);
  // A Location header is sent only when the reply carries one, which the picture and login
  // redirects do.
  if (!reply.location.empty()) response.setHeader("Location", reply.location);
  response.setBody(reply.body, reply.contentType);
}

GraphService::Reply GraphService::answer(Call call) {
  // Order matters where patterns have the same length: "search" must come before "{}", or a GET of
  // "search" would be answered as an object.
  static const CallRoute kRoutes[] = {
      {"graph", "GET", "", &GraphService::answerIds},
      {"graph", "GET", "search", &GraphService::answerSearch},
      {"graph", "GET", "me/permissions", &GraphService::answerPermissions},
      {"graph", "GET", "me/apprequestformerrecipients", &GraphService::answerFormerRecipients},
      {"graph", "GET", "{}", &GraphService::answerObject},
      {"graph", "GET", "{}/friends", &GraphService::answerFriends},
      {"graph", "GET", "{}/picture", &GraphService::answerPicture},
      {"graph", "GET", "{}/custom_audience_third_party_id", &GraphService::answerCustomAudienceId},
      {"graph", "GET", "{}/accounts/test-users", &GraphService::answerTestUsers},
      {"graph", "POST", "{}/accounts/test-users", &GraphService::answerTestUsers},
      {"graph", "POST", "me/photos", &GraphService::answerPhotoUpload},
      {"graph", "POST", "me/staging_resources", &GraphService::answerStagingResource},
      {"graph", "POST", "me/objects/{}", &GraphService::answerObjectCreate},
      {"graph", "POST", "{}/feed", &GraphService::answerFeedPost},
      {"graph", "POST", "{}/activities", &GraphService::answerActivity},
      {"graph", "POST", "{}", &GraphService::answerObjectUpdate},
      {"graph", "DELETE", "{}", &GraphService::answerDelete},
      {"graph-video", "POST", "{}/videos", &GraphService::answerVideoUpload},
      {"api", "GET", "method/auth.extendSSOAccessToken", &GraphService::answerExtendToken},
      {"api", "POST", "method/auth.extendSSOAccessToken", &GraphService::answerExtendToken},
      {"cdn", "GET", nullptr, &GraphService::answerCdnFile},
      {"static", "GET", nullptr, &GraphService::answerCdnFile},
      {"m", "GET", "dialog/oauth", &GraphService::answerLoginDialog},
      {"m", "GET", "dialog/feed", &GraphService::answerFeedDialog},
      {"m", "GET", "dialog/apprequests", &GraphService::answerRequestsDialog},
  };
  // The graph API takes the method as a parameter too.
  if (const std::string* method = graphParam(call.params, "method")) {
    // Only GET, POST and DELETE are taken, in any case; for example a POST with "method=delete" is
    // routed as a DELETE.
    const std::string upper = platform::toUpperAscii(*method);
    if (upper == "GET" || upper == "POST" || upper == "DELETE") call.method = upper;
  }
  call.segments = graphPathSegments(call.path);

  std::lock_guard lock(mutex_);
  // A scripted reply is matched by path alone, on any host, and comes before the route table, so
  // it answers even paths no route knows.
  if (auto reply = takeScripted(call.path)) return *reply;
  for (const auto& route : kRoutes) {
    if (call.host != route.host || call.method != route.method) continue;
    if (route.pattern != nullptr && !graphPathMatches(call.segments, route.pattern)) continue;
    // Route functions run under the lock, so they must not call the public methods that lock it
    // again; they use mintToken and takeScripted directly.
    return (this->*route.answer)(call);
  }
  if (call.host == "api") {
    // The api host answers an unknown method with status 200 and error_code 3, as its REST errors
    // do.
    return Reply{200, jsonText(platform::Dictionary{{"error_code", 3}, {"error_msg", "Unknown method"}})};
  }
  // Any other unmatched call answers 404 with code 2500.
  return Reply{404, graphErrorBody(platform::format("Unknown path components: /%@", call.path), 2500, std::nullopt)};
}

GraphService::Reply GraphService::answerBatch(const Params& params, const std::vector<Upload>& files) {
  // The "batch" parameter is there, since handle admits only such calls here.
  auto batch = platform::jsonDecode(params.at("batch"));
  // A batch that is not a JSON array answers 400 as a whole.
  if (!batch || !batch->isArray()) return Reply{400, graphErrorBody("The batch parameter must be a JSON array", 100, {})};
  platform::Array replies;
  std::map<std::string, platform::Value> named;
  for (const auto& entry : batch->asArray()) {
    // A non-object entry aborts the whole batch with 400, although entries already run keep their
    // effects.
    if (!entry.isDictionary()) return Reply{400, graphErrorBody("Each batch entry must be an object", 100, {})};
    const auto& fields = entry.asDictionary();
    Call call;
    call.host = "graph";
    // An entry without a method is a GET.
    call.method = fields.get("method").isString() ? platform::toUpperAscii(fields.get("method").asString()) : "GET";
    // References are resolved before the URL is split at "?", so they may stand in the path as
    // well as in the query.
    const std::string relative = resolveReferences(
        fields.get("relative_url").isString() ? fields.get("relative_url").asString() : "", named);
    // The batch's token is set first, so an access_token in the entry's own URL or body overrides
    // it.
    if (auto token = params.find("access_token"); token != params.end()) call.params["access_token"] = token->second;
    const auto question = relative.find('?');
    call.path = relative.substr(0, question);
    while (!call.path.empty() && call.path.front() == '/') call.path.erase(call.path.begin());
    // A batch carries REST calls too ("method/..."), answered as the REST
    // host answers them.
    if (platform::startsWith(call.path, "method/")) call.host = "api";
    if (question != std::string::npos) {
      addQueryParams(std::string_view(relative).substr(question + 1), platform::QueryEncoding::Form, call.params);
    }
    if (fields.get("body").isString()) {
      addQueryParams(resolveReferences(fields.get("body").asString(), named), platform::QueryEncoding::Form,
                     call.params);
    }
    // References stand in a percent-encoded relative URL too: resolved in
    // the decoded values as well.
    for (auto& [name, value] : call.params) value = resolveReferences(value, named);
    std::optional<Reply> missing;
    // attached_files is a comma list of multipart part names; the first one missing gives this
    // entry a 400 without calling answer.
    if (fields.get("attached_files").isString()) {
      // The entry names the attachments that belong to it.
      for (const auto& name : platform::split(fields.get("attached_files").asString(), ",")) {
        auto file = std::find_if(files.begin(), files.end(), [&](const Upload& u) { return u.partName == name; });
        if (file == files.end()) {
          missing = Reply{400, graphErrorBody(platform::format("File %@ has not been attached", name), 100, {})};
          break;
        }
        call.files.push_back(*file);
      }
    }
    // Each entry goes through answer on its own: it takes the lock per entry, and scripted replies
    // for the entry's path apply.
    const Reply reply = missing ? *missing : answer(std::move(call));
    const bool succeeded = reply.status >= 200 && reply.status < 300;
    if (fields.get("name").isString()) {
      // The decoded body is stored even for a failed entry, and a body that is not JSON is stored
      // as a null value.
      named[fields.get("name").asString()] = platform::jsonDecode(reply.body).value_or(platform::Value());
      // A named entry's answer is left out once it succeeded, unless asked for.
      if (succeeded && fields.get("omit_response_on_success") != platform::Value(false)) {
        replies.push_back(platform::Value());
        continue;
      }
    }
    // Each answer is {"code", "body"}, with the body as JSON text and no headers.
    replies.push_back(platform::Dictionary{{"code", reply.status}, {"body", reply.body}});
  }
  // The batch itself answers 200 even when all of its entries failed.
  return Reply{200, jsonText(replies)};
}

std::optional<GraphService::Reply> GraphService::authorize(const Call& call, Accept accept, Caller& caller) {
  const std::string* given = graphParam(call.params, "access_token");
  // A missing or empty token answers 400 with code 2500.
  if (given == nullptr || given->empty()) {
    return Reply{400, graphErrorBody("An active access token must be used to query information about the current user.",
                                     2500, std::nullopt)};
  }
  // "APPID|KEY" is an app token: the key must be the app's secret or its client token; for example
  // "55|s3cr3t" for an app with id "55" and that secret.
  if (const auto bar = given->find('|'); bar != std::string::npos) {
    const std::string appId = given->substr(0, bar);
    const std::string key = given->substr(bar + 1);
    auto app = apps_.find(appId);
    const bool valid = app != apps_.end() && !key.empty() &&
                       (key == app->second.secret || key == app->second.clientToken);
    if (!valid) return Reply{400, graphErrorBody("Invalid OAuth access token signature.", 190, std::nullopt)};
    if (accept == Accept::User) {
      // An app token where a user is required answers code 102.
      return Reply{400, graphErrorBody("A user access token is required to request this resource.", 102, std::nullopt)};
    }
    // An app caller has an empty userId and no permissions, which answerDelete and
    // answerCustomAudienceId use to tell it apart.
    caller = Caller{"", appId, {}};
    return std::nullopt;
  }
  auto it = tokens_.find(*given);
  // A token never minted, or one minted by another service, answers code 190 without a subcode.
  if (it == tokens_.end()) return Reply{400, graphErrorBody("Invalid OAuth access token.", 190, std::nullopt)};
  const Token& token = it->second;
  TokenState state = token.state;
  // Expiry is checked only here, for tokens still Valid; for example a token issued with a 0 s
  // lifetime is already Expired and answers subcode 463.
  if (state == TokenState::Valid && std::chrono::system_clock::now() >= token.expiry) state = TokenState::Expired;
  switch (state) {
    case TokenState::Valid:
      if (accept == Accept::App) {
        // A user token where only an app token will do answers code 15.
        return Reply{400, graphErrorBody("This method must be called with an app access token.", 15, std::nullopt)};
      }
      caller = Caller{token.userId, token.appId, token.permissions};
      return std::nullopt;
    case TokenState::Expired:
      return Reply{400, graphErrorBody("Error validating access token: Session has expired.", 190, 463)};
    case TokenState::PasswordChanged:
      return Reply{400, graphErrorBody("Error validating access token: The user changed the password.", 190, 460)};
    case TokenState::AppUninstalled:
      return Reply{400, graphErrorBody("Error validating access token: The user has not authorized the application.",
                                       190, 458)};
    case TokenState::Revoked:
      return Reply{400, graphErrorBody("Error validating access token: The session was invalidated.", 190,
                                       std::nullopt)};
  }
  return std::nullopt;
}

std::string GraphService::subject(const std::string& segment, const Caller& caller) {
  // "me" stands for the caller's user id, which is "" for an app caller.
  return segment == "me" ? caller.userId : segment;
}

bool GraphService::hasPermission(const Caller& caller, const std::string& permission) {
  return std::find(caller.permissions.begin(), caller.permissions.end(), permission) != caller.permissions.end();
}

// The counter is incremented first; for example a counter at 6 gives "107". Posts, photos, videos,
// staging resources, objects and test users share it, so no two of them get the same number.
std::string GraphService::nextId() { return platform::format("10%u", ++idCounter_); }

namespace {

// Keeps only the content of a call for the records; for example {access_token, message} becomes
// {message}.
GraphService::Params withoutGraphTransportParams(GraphService::Params params) {
  for (const char* name : {"access_token", "format", "sdk", "migration_bundle", "method"}) params.erase(name);
  return params;
}

}  // namespace

// --- The routes.

// "me", a user, an object the service made, or the app's settings (which
// need no token).
GraphService::Reply GraphService::answerObject(const Call& call) {
  const std::string& id = call.segments[0];
  // Settings are answered for a known app, and also, with defaults, for any id but "me" asked
  // without a token but with "fields"; this case needs no token.
  if (auto app = apps_.find(id); app != apps_.end() || (id != "me" && !call.params.count("access_token") &&
                                                        call.params.count("fields"))) {
    const bool known = app != apps_.end();
    return Reply{200, jsonText(platform::Dictionary{{"id", id},
                                                    {"supports_attribution", known ? app->second.supportsAttribution : true},
                                                    {"supports_implicit_sdk_logging", true},
                                                    {"suppress_native_ios_gdp", false},
                                                    {"name", known ? app->second.name : "Plaza Test App"}})};
  }
  Caller caller;
  // Past the settings case a user or app token is required.
  if (auto refusal = authorize(call, Accept::UserOrApp, caller)) return *refusal;
  const std::string target = subject(id, caller);
  // Users are looked up before Open Graph objects, and a user answers only its id and name,
  // whatever fields are asked for.
  if (auto user = users_.find(target); user != users_.end()) {
    return Reply{200, jsonText(platform::Dictionary{{"id", target}, {"name", user->second.name}})};
  }
  for (const auto& object : objects_) {
    if (object.id == target) {
      platform::Dictionary reply = object.object;
      reply.set("id", object.id);
      reply.set("type", object.type);
      return Reply{200, jsonText(reply)};
    }
  }
  // An id that is neither a user nor an object answers 404 with code 803.
  return Reply{404, graphErrorBody(platform::format("(#803) Some of the aliases you requested do not exist: %@", target),
                                   803, std::nullopt)};
}

GraphService::Reply GraphService::answerIds(const Call& call) {
  const std::string* ids = graphParam(call.params, "ids");
  // Without "ids" the root GET answers 400 with code 100.
  if (ids == nullptr) return Reply{400, graphErrorBody("Unsupported get request.", 100, std::nullopt)};
  Caller caller;
  if (auto refusal = authorize(call, Accept::UserOrApp, caller)) return *refusal;
  platform::Dictionary found;
  for (const auto& id : platform::split(*ids, ",")) {
    // Unknown ids are left out; for example "ids=1001,999" answers only {"1001": {...}}.
    if (auto known = users_.find(id); known != users_.end()) {
      found.set(id, platform::Dictionary{{"id", id}, {"name", known->second.name}});
    }
  }
  return Reply{200, jsonText(found)};
}

GraphService::Reply GraphService::answerPermissions(const Call& call) {
  Caller caller;
  if (auto refusal = authorize(call, Accept::User, caller)) return *refusal;
  platform::Dictionary granted;
  // Every permission is set to 1 in a single object, for example {"data": [{"email": 1,
  // "publish_actions": 1}]}.
  for (const auto& permission : caller.permissions) granted.set(permission, 1);
  return Reply{200, jsonText(platform::Dictionary{{"data", platform::Array{granted}}})};
}

GraphService::Reply GraphService::answerFriends(const Call& call) {
  Caller caller;
  if (auto refusal = authorize(call, Accept::User, caller)) return *refusal;
  // The owner can be any user with a friends list, not only the caller.
  const std::string owner = subject(call.segments[0], caller);
  auto list = friends_.find(owner);
  if (list == friends_.end()) {
    return Reply{404, graphErrorBody(platform::format("(#803) Some of the aliases you requested do not exist: %@", owner),
                                     803, std::nullopt)};
  }
  const auto& all = list->second;
  std::size_t offset = 0;
  // An offset that is not a number reads as 0.
  if (const std::string* given = graphParam(call.params, "offset")) offset = std::strtoul(given->c_str(), nullptr, 10);
  const std::size_t pageSize = friendsPageSizeFor(call);
  const std::string* fields = graphParam(call.params, "fields");
  platform::Array page;
  for (std::size_t i = offset; i < all.size() && i < offset + pageSize; ++i) {
    // Without "fields" each friend carries "id" and "name".
    page.push_back(friendEntry(all[i], fields ? *fields : std::string("id,name")));
  }
  platform::Dictionary reply{{"data", page}};
  // For example, with 5 friends and pages of 2, offset 0 answers the first two and a next link
  // with offset 2, and offset 4 answers one friend and no "paging".
  if (offset + pageSize < all.size()) reply.set("paging", platform::Dictionary{{"next", nextFriendsLink(call, offset + pageSize)}});
  return Reply{200, jsonText(reply)};
}

// --- Friends with their fields: names, pictures on the CDN, page sizes.

// "limit" when the call gives one (1 to 5000), else the page size set.
std::size_t GraphService::friendsPageSizeFor(const Call& call) const {
  const std::string* limit = graphParam(call.params, "limit");
  if (!limit) return friendsPageSize_;
  // A limit of "0", or one that is not a number, reads as 0 and becomes 1.
  return std::clamp<std::size_t>(std::strtoul(limit->c_str(), nullptr, 10), 1, 5000);
}

// The same call from `offset` on, with its fields and limit and the token.
std::string GraphService::nextFriendsLink(const Call& call, std::size_t offset) const {
  // Only the offset, "fields", "limit" and the token carry into the next link, escaped; other
  // parameters of the call are dropped.
  std::string query = platform::format("offset=%lu", offset);
  for (const char* name : {"fields", "limit"}) {
    if (const std::string* value = graphParam(call.params, name)) {
      query += platform::format("&%@=%@", name, platform::percentEscape(*value, platform::kAllReservedCharacters));
    }
  }
  // The token is present, since authorize already refused calls without one.
  return graphUrl(platform::format("%@?%@&access_token=%@", call.path, query,
                                   platform::percentEscape(call.params.at("access_token"),
                                                           platform::kAllReservedCharacters)));
}

// {"data": {"url", "is_silhouette"}} of a picture field ("picture", or
// sized as "picture.width(W).height(H)"; 50 a side unless given): the
// object's own PNG, or a plain square when it has none, put on the CDN host
// under `folder`. Lock held.
platform::Dictionary GraphService::pictureOnCdn(const std::string& field, const std::string& folder,
                                                const std::string& id, const std::string* ownPng) {
  const auto sized = [&](const char* what) {
    const auto at = field.find(platform::format(".%@(", what));
    // Reads the number after "(" and clamps it to 1..512, with 50 when the size is not given; for
    // example "picture.width(80)" gives 80x50, and "picture.height(600)" gives 50x512.
    return at == std::string::npos ? 50 : std::clamp(std::atoi(field.c_str() + field.find('(', at) + 1), 1, 512);
  };
  const int width = sized("width");
  const int height = sized("height");
  const std::string file = platform::format("%@/%@/%dx%d.png", folder, opaqueGraphId(id), width, height);
  // The file is written again on every call, so a picture set later replaces the old bytes under
  // the same URL.
  cdnFiles_[file] = Reply{200, ownPng ? *ownPng : plainPicturePng(id, width, height), "image/png", {}};
  // is_silhouette is true exactly when the plain square stands in for an own picture.
  return platform::Dictionary{
      {"data", platform::Dictionary{{"url", hostUrl("cdn", file)}, {"is_silhouette", ownPng == nullptr}}}};
}

// One friend with the fields asked for ("id", "name", "first_name",
// "middle_name", "last_name" from the name's words; "picture", optionally
// sized as "picture.width(W).height(H)", as {"data": {"url", ...}} on the
// CDN host). Lock held.
platform::Dictionary GraphService::friendEntry(const std::string& id, const std::string& fields) {
  const auto known = users_.find(id);
  // A friend id that is not a known user still gets an entry, with an empty name and no name
  // parts.
  const std::string name = known == users_.end() ? "" : known->second.name;
  const auto words = platform::split(name, " ");
  platform::Dictionary entry;
  for (const auto& field : platform::split(fields, ",")) {
    // The part before the first "." names the field, so "picture.width(80)" counts as "picture".
    const std::string base = field.substr(0, field.find('.'));
    if (base == "id") {
      entry.set("id", id);
    } else if (base == "name") {
      entry.set("name", name);
    } else if (base == "first_name" && !words.empty()) {
      entry.set("first_name", words.front());
    } else if (base == "last_name" && words.size() > 1) {
      entry.set("last_name", words.back());
    } else if (base == "middle_name" && words.size() > 2) {
      entry.set("middle_name", platform::join(std::vector<std::string>(words.begin() + 1, words.end() - 1), " "));
    } else if (base == "picture") {
      auto own = pictures_.find(id);
      entry.set("picture", pictureOnCdn(field, "pictures", id, own == pictures_.end() ? nullptr : &own->second));
    }
  }
  if (!entry.contains("id")) entry.set("id", id);  // the graph always answers the id
  return entry;
}

// Places within "distance" metres of "center", whose name holds "q" when
// given, at most "limit".
GraphService::Reply GraphService::answerSearch(const Call& call) {
  Caller caller;
  if (auto refusal = authorize(call, Accept::UserOrApp, caller)) return *refusal;
  const std::string* type = graphParam(call.params, "type");
  // Only "type=place" is searched; anything else answers 400 with code 100.
  if (type == nullptr || *type != "place") {
    return Reply{400, graphErrorBody("(#100) Unsupported search type", 100, std::nullopt, "GraphMethodException")};
  }
  const std::string* center = graphParam(call.params, "center");
  const auto coordinates = center ? platform::split(*center, ",") : std::vector<std::string>{};
  // The center must be exactly two comma-separated parts, latitude first.
  if (coordinates.size() != 2) {
    return Reply{400, graphErrorBody("(#100) A place search needs a center", 100, std::nullopt, "GraphMethodException")};
  }
  // Text that is not a number reads as 0, so "a,b" searches around 0,0; isfinite rejects "inf" and
  // "nan".
  const double latitude = std::strtod(coordinates[0].c_str(), nullptr);
  const double longitude = std::strtod(coordinates[1].c_str(), nullptr);
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) {
    return Reply{400, graphErrorBody("(#100) Invalid coordinates for center", 100, std::nullopt, "GraphMethodException")};
  }
  const std::string* distanceText = graphParam(call.params, "distance");
  // The defaults are 1000 m and 25 places; a limit of "0" answers an empty list.
  const double distance = distanceText ? std::strtod(distanceText->c_str(), nullptr) : 1000.0;
  const std::string* limitText = graphParam(call.params, "limit");
  const std::size_t limit = limitText ? std::strtoul(limitText->c_str(), nullptr, 10) : 25;
  const std::string* text = graphParam(call.params, "q");
  platform::Array found;
  for (const auto& place : places_) {
    if (found.size() >= limit) break;
    // For example, around 0,0 a place at 0,0.01 is some 1112 m away and falls outside the default
    // distance.
    if (metresBetween(latitude, longitude, place.latitude, place.longitude) > distance) continue;
    // Both names are lowercased in ASCII, so the text matches any part of the name in any case.
    if (text && platform::toLowerAscii(place.name).find(platform::toLowerAscii(*text)) == std::string::npos) continue;
    found.push_back(placeEntry(place, graphParam(call.params, "fields")));
  }
  return Reply{200, jsonText(platform::Dictionary{{"data", found}})};
}

// One place with the fields asked for, or id, name, category and location
// without a field list; "picture", optionally sized as
// "picture.width(W).height(H)", as {"data": {"url"}} on the CDN host. Lock
// held.
platform::Dictionary GraphService::placeEntry(const Place& place, const std::string* fields) {
  const auto asked = fields ? platform::split(*fields, ",")
                            : std::vector<std::string>{"id", "name", "category", "location"};
  // The id is present even when the fields leave it out.
  platform::Dictionary entry{{"id", place.id}};
  for (const auto& field : asked) {
    const std::string base = field.substr(0, field.find('.'));
    if (base == "name") {
      entry.set("name", place.name);
    } else if (base == "category" && !place.category.empty()) {
      entry.set("category", place.category);
    } else if (base == "location") {
      entry.set("location", platform::Dictionary{{"latitude", place.latitude}, {"longitude", place.longitude}});
    } else if (base == "were_here_count" && place.wereHereCount) {
      entry.set("were_here_count", *place.wereHereCount);
    } else if (base == "picture") {
      // Places have no own pictures, so theirs is always the plain square, marked as a silhouette.
      entry.set("picture", pictureOnCdn(field, "places", place.id, nullptr));
    }
  }
  return entry;
}

// A redirect to the picture's file on the CDN host, sized by "type" or by
// "width" and "height".
GraphService::Reply GraphService::answerPicture(const Call& call) {
  std::string id = call.segments[0];
  // Only "me" needs a token; any known user's picture can be fetched without one.
  if (id == "me") {
    Caller caller;
    if (auto refusal = authorize(call, Accept::User, caller)) return *refusal;
    id = caller.userId;
  }
  if (!users_.count(id)) {
    return Reply{404, graphErrorBody(platform::format("(#803) Some of the aliases you requested do not exist: %@", id),
                                     803, std::nullopt)};
  }
  int side = 100;
  int height = 0;  // 0: as wide as high
  std::string variant = "normal";
  const std::string* width = graphParam(call.params, "width");
  const std::string* tall = graphParam(call.params, "height");
  if (width || tall) {
    // Either side alone asks for a square of it.
    side = std::clamp(std::atoi((width ? width : tall)->c_str()), 1, 512);
    height = std::clamp(std::atoi((tall ? tall : width)->c_str()), 1, 512);
    variant = platform::format("%dx%d", side, height);
  } else if (const std::string* type = graphParam(call.params, "type")) {
    // small and square give 50, large 200, and any other type keeps 100 but names the file after
    // the type; with neither sizes nor type the variant is "normal".
    if (*type == "small" || *type == "square") side = 50;
    if (*type == "large") side = 200;
    variant = *type;
  }
  const std::string file = platform::format("pictures/%@/%@.png", opaqueGraphId(id), variant);
  auto own = pictures_.find(id);
  // An own picture is served as it was set, whatever size is asked for.
  cdnFiles_[file] = Reply{200, own != pictures_.end() ? own->second : plainPicturePng(id, side, height ? height : side), "image/png", {}};
  // The redirect points at the file just written on the CDN host.
  Reply reply{302, "", "text/html; charset=utf-8", hostUrl("cdn", file)};
  return reply;
}

// A post on a user's feed: the caller's own or a friend's.
GraphService::Reply GraphService::answerFeedPost(const Call& call) {
  Caller caller;
  if (auto refusal = authorize(call, Accept::User, caller)) return *refusal;
  // A feed post is a status update: the older write permissions that
  // applications of that generation ask for ("status_update",
  // "publish_stream") allow it as "publish_actions" does.
  if (!hasPermission(caller, "publish_actions") && !hasPermission(caller, "publish_stream") &&
      !hasPermission(caller, "status_update")) {
    return Reply{403, graphErrorBody("(#200) The user hasn't authorized the application to perform this action", 200,
                                     std::nullopt)};
  }
  const std::string target = subject(call.segments[0], caller);
  // The target needs only to be a known user; no friendship is checked.
  if (!users_.count(target)) {
    return Reply{404, graphErrorBody(platform::format("(#803) Some of the aliases you requested do not exist: %@", target),
                                     803, std::nullopt)};
  }
  const Params params = withoutGraphTransportParams(call.params);
  const auto message = params.find("message");
  // A post needs a link or a non-empty message; otherwise it answers 400 with code 100.
  if (params.count("link") == 0 && (message == params.end() || message->second.empty())) {
    return Reply{400, graphErrorBody("(#100) Missing message or attachment", 100, std::nullopt)};
  }
  // For example target "1001" and a counter at 4 give "1001_105".
  const std::string id = target + "_" + nextId();
  posts_.push_back(Post{id, caller.userId, target, params});
  return Reply{200, jsonText(platform::Dictionary{{"id", id}})};
}

// A user's upload: a valid token, the permission to publish when asked,
// and a file.
std::optional<GraphService::Reply> GraphService::admitUpload(const Call& call, Publishing publishing, Caller& caller) {
  // Refusals come in this order: the token, then the permission to publish, then the file.
  if (auto refusal = authorize(call, Accept::User, caller)) return refusal;
  if (publishing == Publishing::Needed && !hasPermission(caller, "publish_actions")) {
    return Reply{403, graphErrorBody("(#200) Requires extended permission: publish_actions", 200, std::nullopt)};
  }
  if (call.files.empty()) return Reply{400, graphErrorBody("(#324) Requires upload file", 324, std::nullopt)};
  return std::nullopt;
}

GraphService::Reply GraphService::answerPhotoUpload(const Call& call) {
  Caller caller;
  if (auto refusal = admitUpload(call, Publishing::Needed, caller)) return *refusal;
  const std::string id = nextId();
  // Only the first file is recorded.
  photos_.push_back(Media{id, caller.userId, call.files.front(), withoutGraphTransportParams(call.params)});
  // post_id joins the caller's id and the photo's id, as a feed post's id does.
  return Reply{200, jsonText(platform::Dictionary{{"id", id}, {"post_id", caller.userId + "_" + id}})};
}

GraphService::Reply GraphService::answerStagingResource(const Call& call) {
  Caller caller;
  if (auto refusal = admitUpload(call, Publishing::NotNeeded, caller)) return *refusal;
  // A staging resource needs no publish permission, and it answers a "uri" instead of an "id".
  const std::string uri = platform::format("pzstaging://graph.%@/staging_resources/%@", domain_, nextId());
  staged_.push_back(Media{uri, caller.userId, call.files.front(), withoutGraphTransportParams(call.params)});
  return Reply{200, jsonText(platform::Dictionary{{"uri", uri}})};
}

GraphService::Reply GraphService::answerVideoUpload(const Call& call) {
  Caller caller;
  if (auto refusal = admitUpload(call, Publishing::Needed, caller)) return *refusal;
  const std::string id = nextId();
  videos_.push_back(Media{id, caller.userId, call.files.front(), withoutGraphTransportParams(call.params)});
  return Reply{200, jsonText(platform::Dictionary{{"id", id}})};
}

// An Open Graph object of a type, from the JSON text of "object".
GraphService::Reply GraphService::answerObjectCreate(const Call& call) {
  Caller caller;
  if (auto refusal = authorize(call, Accept::User, caller)) return *refusal;
  const std::string* text = graphParam(call.params, "object");
  const auto object = platform::jsonDecode(text ? *text : std::string());
  if (!object || !object->isDictionary()) {
    return Reply{400, graphErrorBody("(#100) The parameter object is required", 100, std::nullopt)};
  }
  const std::string id = nextId();
  // The type is the third segment, the "{}" of "me/objects/{}".
  objects_.push_back(OpenGraphObject{id, call.segments[2], caller.userId, object->asDictionary()});
  return Reply{200, jsonText(platform::Dictionary{{"id", id}})};
}

// An update of an Open Graph object the caller made: its members replaced
// by those of "object". Answered with the bare "true".
GraphService::Reply GraphService::answerObjectUpdate(const Call& call) {
  Caller caller;
  if (auto refusal = authorize(call, Accept::User, caller)) return *refusal;
  auto object = std::find_if(objects_.begin(), objects_.end(),
                             [&](const OpenGraphObject& o) { return o.id == call.segments[0]; });
  // An object that is unknown or owned by someone else answers 400 with code 100 and type
  // GraphMethodException.
  if (object == objects_.end() || object->ownerId != caller.userId) {
    return Reply{400, graphErrorBody("Unsupported post request.", 100, std::nullopt, "GraphMethodException")};
  }
  const std::string* text = graphParam(call.params, "object");
  const auto changes = platform::jsonDecode(text ? *text : std::string());
  if (!changes || !changes->isDictionary()) {
    return Reply{400, graphErrorBody("(#100) The parameter object is required", 100, std::nullopt)};
  }
  // Top-level members are replaced or added; members not in "object" stay as they were.
  for (const auto& [key, value] : changes->asDictionary()) object->object.set(key, value);
  return Reply{200, "true"};
}

// A post or object of the caller, or a test user with its app's token:
// removed, answered "true".
GraphService::Reply GraphService::answerDelete(const Call& call) {
  Caller caller;
  if (auto refusal = authorize(call, Accept::UserOrApp, caller)) return *refusal;
  const std::string& id = call.segments[0];
  // An app caller can delete only a test user of its own app; anything else answers 200 with
  // "false".
  if (caller.userId.empty()) {
    auto user = std::find_if(testUsers_.begin(), testUsers_.end(), [&](const TestUser& u) { return u.id == id; });
    if (user == testUsers_.end() || user->appId != caller.appId) return Reply{200, "false"};
    users_.erase(id);
    friends_.erase(id);
    for (auto& [text, token] : tokens_) {
      // Every token of the deleted user is revoked, whatever its state; other users' friends lists
      // still name the id, and their entries for it come with an empty name.
      if (token.userId == id) token.state = TokenState::Revoked;
    }
    testUsers_.erase(user);
    return Reply{200, "true"};
  }
  // A user caller deletes a post it wrote, else an object it owns; ids are shared by nothing else,
  // so at most one matches.
  auto post = std::find_if(posts_.begin(), posts_.end(),
                           [&](const Post& p) { return p.id == id && p.authorId == caller.userId; });
  if (post != posts_.end()) {
    posts_.erase(post);
    return Reply{200, "true"};
  }
  auto object = std::find_if(objects_.begin(), objects_.end(),
                             [&](const OpenGraphObject& o) { return o.id == id && o.ownerId == caller.userId; });
  if (object != objects_.end()) {
    objects_.erase(object);
    return Reply{200, "true"};
  }
  return Reply{400, graphErrorBody("Unsupported delete request.", 100, std::nullopt, "GraphMethodException")};
}

// The install ping, custom app events (the events file decoded) and the
// deferred app link; a token is optional, but one given must be valid.
GraphService::Reply GraphService::answerActivity(const Call& call) {
  // A token, when given, may be a user's or an app's.
  if (call.params.count("access_token")) {
    Caller caller;
    if (auto refusal = authorize(call, Accept::UserOrApp, caller)) return *refusal;
  }
  const std::string& appId = call.segments[0];
  const std::string* event = graphParam(call.params, "event");
  Activity activity{appId, event ? *event : "", withoutGraphTransportParams(call.params), platform::Value()};
  if (activity.event == "CUSTOM_APP_EVENTS") {
    auto file = std::find_if(call.files.begin(), call.files.end(),
                             [](const Upload& u) { return u.partName == "custom_events_file"; });
    // A batch names its attachments "fileN", so the first file stands in; with no file at all the
    // decode below fails and the call answers 400.
    if (file == call.files.end() && !call.files.empty()) file = call.files.begin();  // in a batch: "fileN"
    const auto events = platform::jsonDecode(file == call.files.end() ? std::string() : file->bytes);
    if (!events || !events->isArray()) {
      return Reply{400, graphErrorBody("(#100) custom_events_file must be a JSON array", 100, std::nullopt)};
    }
    activity.customEvents = *events;
    activities_.push_back(std::move(activity));
    return Reply{200, jsonText(platform::Dictionary{{"success", true}})};
  }
  if (activity.event == "MOBILE_APP_INSTALL") {
    activities_.push_back(std::move(activity));
    return Reply{200, jsonText(platform::Dictionary{{"success", true}})};
  }
  if (activity.event == "DEFERRED_APP_LINK") {
    activities_.push_back(std::move(activity));
    auto link = deferredLinks_.find(appId);
    // With no link set for the app the answer is {}.
    return Reply{200, jsonText(link == deferredLinks_.end() ? platform::Dictionary{} : link->second)};
  }
  // Any other event answers 400 and is not recorded.
  return Reply{400, graphErrorBody("(#100) Unknown event", 100, std::nullopt)};
}

// With the app's token: GET lists the app's test users, POST makes one
// ("installed", "permissions", "name").
GraphService::Reply GraphService::answerTestUsers(const Call& call) {
  Caller caller;
  if (auto refusal = authorize(call, Accept::App, caller)) return *refusal;
  const std::string& appId = call.segments[0];
  // The app in the path must be the token's own app, else code 15.
  if (caller.appId != appId) {
    return Reply{400, graphErrorBody("(#15) This method must be called with the app's own access token.", 15,
                                     std::nullopt)};
  }
  if (call.method == "GET") {
    platform::Array data;
    for (const auto& user : testUsers_) {
      if (user.appId != appId) continue;
      platform::Dictionary entry{{"id", user.id}, {"login_url", hostUrl("m", "login/test-user/" + user.id)}};
      if (!user.token.empty()) entry.set("access_token", user.token);
      data.push_back(std::move(entry));
    }
    return Reply{200, jsonText(platform::Dictionary{{"data", data}})};
  }
  TestUser user{nextId(), appId, "", ""};
  const std::string* name = graphParam(call.params, "name");
  user.name = name && !name->empty() ? *name : platform::format("Test User %@", user.id);
  // A test user is also a regular user, with an empty friends list.
  users_[user.id] = User{user.id, user.name};
  friends_[user.id] = {};
  const std::string* installed = graphParam(call.params, "installed");
  platform::Dictionary reply{{"id", user.id},
                             {"login_url", hostUrl("m", "login/test-user/" + user.id)},
                             {"email", platform::format("%@@test.%@", user.id, domain_)},
                             {"password", opaqueGraphId(user.id)}};
  // The user is installed unless "installed" is "false"; only an installed user gets a token,
  // valid 60 days, with the asked permissions trimmed.
  if (!installed || *installed != "false") {
    std::vector<std::string> permissions;
    if (const std::string* asked = graphParam(call.params, "permissions")) {
      for (auto& permission : platform::split(*asked, ",")) {
        if (!permission.empty()) permissions.push_back(platform::trim(permission));
      }
    }
    user.token = mintToken(user.id, appId, std::move(permissions),
                           std::chrono::system_clock::now() + std::chrono::hours(24 * 60));
    reply.set("access_token", user.token);
  }
  testUsers_.push_back(user);
  return Reply{200, jsonText(reply)};
}

GraphService::Reply GraphService::answerFormerRecipients(const Call& call) {
  Caller caller;
  if (auto refusal = authorize(call, Accept::User, caller)) return *refusal;
  platform::Array data;
  // An unknown caller gets an empty list; the lookup adds an empty entry for that user.
  for (const auto& id : formerRecipients_[caller.userId]) data.push_back(platform::Dictionary{{"recipient_id", id}});
  return Reply{200, jsonText(platform::Dictionary{{"data", data}})};
}

// The same id for a user (by the user's token) or a device (by "udid",
// without a user's token), per app.
GraphService::Reply GraphService::answerCustomAudienceId(const Call& call) {
  const std::string& appId = call.segments[0];
  std::string subjectText;
  if (call.params.count("access_token")) {
    Caller caller;
    if (auto refusal = authorize(call, Accept::UserOrApp, caller)) return *refusal;
    // An app token gives no subject, so a "udid" must be given.
    subjectText = caller.userId.empty() ? "" : "user:" + caller.userId;
  }
  if (subjectText.empty()) {
    const std::string* udid = graphParam(call.params, "udid");
    if (udid == nullptr || udid->empty()) {
      return Reply{400, graphErrorBody("(#100) A user access token or udid is required", 100, std::nullopt)};
    }
    subjectText = "device:" + *udid;
  }
  // The id depends only on the app and the subject, so the same user answers the same id through
  // any of its tokens.
  return Reply{200, jsonText(platform::Dictionary{
                        {"custom_audience_third_party_id", opaqueGraphId(appId + "/" + subjectText)}})};
}

// A new token for the same user, app and permissions.
GraphService::Reply GraphService::answerExtendToken(const Call& call) {
  Caller caller;
  if (auto refusal = authorize(call, Accept::User, caller)) return *refusal;
  const auto expiry = std::chrono::system_clock::now() + std::chrono::hours(24 * 60);
  // The old token stays valid; the new one lasts 60 days.
  const std::string fresh = mintToken(caller.userId, caller.appId, caller.permissions, expiry);
  const auto expiresAt = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  // expires_at counts seconds since the epoch.
  return Reply{200, jsonText(platform::Dictionary{{"access_token", fresh}, {"expires_at", expiresAt}})};
}

GraphService::Reply GraphService::answerCdnFile(const Call& call) {
  // The path is matched without its query, and the cdn and static hosts share one set of files.
  auto file = cdnFiles_.find(call.path);
  if (file == cdnFiles_.end()) return Reply{404, "<html><body>Not Found</body></html>", "text/html", {}};
  return file->second;
}

// The login page: the next scripted outcome (or a grant), as a redirect to
// the caller's "redirect_uri" with the outcome and the echoed "state" in the
// fragment.
GraphService::Reply GraphService::answerLoginDialog(const Call& call) {
  // Every request is recorded, including those refused below.
  loginRequests_.push_back(call.params);
  const std::string* redirect = graphParam(call.params, "redirect_uri");
  const std::string* clientId = graphParam(call.params, "client_id");
  if (redirect == nullptr || redirect->empty() || clientId == nullptr || clientId->empty()) {
    // A refused request does not use up a scripted outcome.
    return Reply{400, "<html><body>Invalid login request</body></html>", "text/html"};
  }
  LoginOutcome outcome;
  if (!loginOutcomes_.empty()) {
    outcome = loginOutcomes_.front();
    loginOutcomes_.erase(loginOutcomes_.begin());
  }
  std::vector<platform::QueryItem> fragment;
  using Kind = LoginOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Grant: {
      std::string userId = outcome.userId;
      // Without a user in the outcome the first user added signs in; with no users the token's
      // user id is empty.
      if (userId.empty() && !userOrder_.empty()) userId = userOrder_.front();
      std::vector<std::string> scopes;
      // Scripted scopes win over the asked "scope" list, whose empty items are dropped.
      if (outcome.grantedScopes) {
        scopes = *outcome.grantedScopes;
      } else if (const std::string* asked = graphParam(call.params, "scope")) {
        for (const auto& scope : platform::split(*asked, ",")) {
          if (!scope.empty()) scopes.push_back(scope);
        }
      }
      // The token lasts 2 hours unless the outcome sets expires_in, and only then is expires_in
      // put in the fragment.
      const auto lifetime = std::chrono::seconds(outcome.expiresIn.value_or(2 * 3600));
      // The client id becomes the token's app id.
      const std::string token = mintToken(userId, *clientId, scopes, std::chrono::system_clock::now() + lifetime);
      grantedLoginTokens_.push_back(token);
      fragment.push_back({"access_token", token});
      if (outcome.expiresIn) fragment.push_back({"expires_in", std::to_string(*outcome.expiresIn)});
      fragment.push_back({"granted_scopes", platform::join(scopes, ",")});
      break;
    }
    case Kind::Deny:
      fragment.push_back({"error", "access_denied"});
      fragment.push_back({"error_reason", "user_denied"});
      break;
    case Kind::Error:
      fragment.push_back({"error", outcome.error});
      fragment.push_back({"error_code", std::to_string(outcome.errorCode)});
      fragment.push_back({"error_message", outcome.errorMessage});
      break;
    case Kind::ServiceDisabled: fragment.push_back({"error", "service_disabled"}); break;
    case Kind::ServiceDisabledUseBrowser: fragment.push_back({"error", "service_disabled_use_browser"}); break;
  }
  if (const std::string* state = graphParam(call.params, "state")) fragment.push_back({"state", *state});
  return Reply{302, "", "text/html", *redirect + "#" + platform::buildQuery(fragment, platform::QueryEncoding::Form)};
}

}  // namespace fvtest
