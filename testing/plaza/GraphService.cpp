#include "testing/plaza/GraphService.h"

#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/net/NetworkSettings.h"
#include "testing/plaza/MultipartForm.h"

namespace fvtest {

namespace {

constexpr const char* kGraphHostLabels[] = {"graph", "graph-video", "api", "m", "cdn", "static"};

std::string jsonText(const platform::Value& value) { return platform::jsonEncode(value).value_or("null"); }

std::string graphErrorBody(std::string message, long code, std::optional<long> subcode) {
  platform::Dictionary error{{"message", std::move(message)}, {"type", "OAuthException"}, {"code", code}};
  if (subcode) error.set("error_subcode", *subcode);
  return jsonText(platform::Dictionary{{"error", error}});
}

void addQueryParams(std::string_view query, platform::QueryEncoding encoding, std::map<std::string, std::string>& out) {
  if (auto items = platform::parseQuery(query, encoding)) {
    for (const auto& item : *items) out[item.name] = item.value.value_or("");
  }
}

// "{result=NAME:$.data.*.id}" becomes the ids of the named entry's "data",
// joined by ","; a reference to no earlier entry becomes "".
std::string resolveReferences(const std::string& text, const std::map<std::string, platform::Value>& named) {
  static constexpr std::string_view kOpen = "{result=";
  static constexpr std::string_view kPath = ":$.data.*.id}";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find(kOpen, pos);
    const std::size_t colon = open == std::string::npos ? open : text.find(kPath, open);
    if (colon == std::string::npos) break;
    out += text.substr(pos, open - pos);
    const std::string name = text.substr(open + kOpen.size(), colon - open - kOpen.size());
    std::string ids;
    if (auto it = named.find(name); it != named.end() && it->second.isDictionary() &&
                                    it->second.asDictionary().get("data").isArray()) {
      for (const auto& item : it->second.asDictionary().get("data").asArray()) {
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

}  // namespace

GraphService::GraphService(TestCertificateAuthority& authority, std::string domain)
    : authority_(authority), domain_(std::move(domain)), server_([&] {
        std::vector<std::string> names;
        for (const char* label : kGraphHostLabels) names.push_back(std::string(label) + "." + domain_);
        return authority.issueServerCertificate(names);
      }()) {
  platform::NetworkSettings::setTrustedCertificatesFile(authority_.certificateFile());
  for (const char* label : kGraphHostLabels) {
    const std::string host = std::string(label) + "." + domain_;
    platform::NetworkSettings::addConnectOverride({host, server_.port(), "127.0.0.1", server_.port()});
    platform::NetworkSettings::addConnectOverride({host, 443, "127.0.0.1", server_.port()});
  }
  for (const char* method : {"GET", "POST", "DELETE"}) {
    server_.route(method, PathMatch::prefix("/"), [this](ServerRequest& q, ServerResponse& r) { handle(q, r); });
  }
}

GraphService::~GraphService() {
  server_.stop();
  platform::NetworkSettings::clearConnectOverrides();
  platform::NetworkSettings::setTrustedCertificatesFile("");
}

std::string GraphService::hostUrl(std::string_view label, std::string_view path) const {
  return platform::format("https://%@.%@:%d/%@", std::string(label), domain_, server_.port(), std::string(path));
}

void GraphService::addUser(User user, std::vector<std::string> friendIds) {
  std::lock_guard lock(mutex_);
  friends_[user.id] = std::move(friendIds);
  users_[user.id] = std::move(user);
}

std::string GraphService::issueToken(const std::string& userId, const std::string& appId,
                                     std::vector<std::string> permissions, std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  const std::string token = platform::format("PZTOKEN%uU%@A%@", ++tokenCounter_, userId, appId);
  tokens_[token] = Token{userId, appId, std::move(permissions), std::chrono::system_clock::now() + lifetime,
                         TokenState::Valid};
  return token;
}

void GraphService::setTokenState(const std::string& token, TokenState state) {
  std::lock_guard lock(mutex_);
  if (auto it = tokens_.find(token); it != tokens_.end()) it->second.state = state;
}

void GraphService::changePassword(const std::string& userId) {
  std::lock_guard lock(mutex_);
  for (auto& [text, token] : tokens_) {
    if (token.userId == userId && token.state == TokenState::Valid) token.state = TokenState::PasswordChanged;
  }
}

void GraphService::uninstallApp(const std::string& userId, const std::string& appId) {
  std::lock_guard lock(mutex_);
  for (auto& [text, token] : tokens_) {
    if (token.userId == userId && token.appId == appId && token.state == TokenState::Valid) {
      token.state = TokenState::AppUninstalled;
    }
  }
}

void GraphService::scriptReply(std::string path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  scripted_[std::move(path)].push_back(Reply{status, std::move(body)});
}

void GraphService::setFriendsPageSize(std::size_t size) {
  std::lock_guard lock(mutex_);
  friendsPageSize_ = size == 0 ? 1 : size;
}

void GraphService::handle(ServerRequest& request, ServerResponse& response) {
  Params params;
  addQueryParams(request.query(), platform::QueryEncoding::Form, params);
  std::map<std::string, Attachment> files;
  const std::string contentType = request.header("Content-Type");
  // A GET declares the multipart type of its empty body: there is nothing to read.
  if (multipartBoundary(contentType) && !request.body().empty()) {
    auto parts = parseMultipartForm(contentType, request.body());
    if (!parts) {
      response.setStatus(400);
      response.setBody(graphErrorBody("Malformed multipart body", 100, std::nullopt), "text/javascript");
      return;
    }
    for (const auto& part : *parts) {
      if (part.fileName) {
        files[part.name] = Attachment{part.name, part.text()};
      } else {
        params[part.name] = part.text();
      }
    }
  } else if (platform::startsWith(platform::toLowerAscii(contentType), "application/x-www-form-urlencoded")) {
    addQueryParams(request.body(), platform::QueryEncoding::Form, params);
  }

  std::string path = request.path();
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (auto raw = takeRawReply(path)) {
    response.setStatus(raw->status);
    response.setBody(raw->body, raw->contentType);
    return;
  }
  Reply reply;
  try {
    reply = path.empty() && request.method() == "POST" && params.count("batch") ? answerBatch(params, files)
                                                                               : answer(request.method(), path, params);
  } catch (const std::exception& e) {
    // A fault of the stand-in itself: say what it was, for the failing test.
    reply = Reply{500, graphErrorBody(platform::format("stand-in failure: %@", e.what()), 1, std::nullopt)};
  }
  response.setStatus(reply.status);
  response.setBody(reply.body, "text/javascript; charset=UTF-8");
}

std::optional<GraphService::Reply> GraphService::refusalForToken(const Params& params, std::string* userId) {
  auto given = params.find("access_token");
  if (given == params.end()) {
    return Reply{400, graphErrorBody("An active access token must be used to query information about the current user.",
                                     2500, std::nullopt)};
  }
  auto it = tokens_.find(given->second);
  if (it == tokens_.end()) return Reply{400, graphErrorBody("Invalid OAuth access token.", 190, std::nullopt)};
  const Token& token = it->second;
  TokenState state = token.state;
  if (state == TokenState::Valid && std::chrono::system_clock::now() >= token.expiry) state = TokenState::Expired;
  switch (state) {
    case TokenState::Valid:
      *userId = token.userId;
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

GraphService::Reply GraphService::answer(const std::string& method, const std::string& path, const Params& params) {
  std::lock_guard lock(mutex_);
  if (auto it = scripted_.find(path); it != scripted_.end() && !it->second.empty()) {
    Reply reply = it->second.front();
    it->second.erase(it->second.begin());
    return reply;
  }
  // The app's settings are read without a session.
  if (method == "GET" && path != "me" && path.find('/') == std::string::npos && params.count("fields") &&
      !params.count("access_token")) {
    return Reply{200, jsonText(platform::Dictionary{{"id", path},
                                                    {"supports_attribution", true},
                                                    {"supports_implicit_sdk_logging", true},
                                                    {"suppress_native_ios_gdp", false},
                                                    {"name", "Plaza Test App"}})};
  }
  if (auto reply = answerAppActivities(method, path, params)) return *reply;
  std::string userId;
  if (auto refusal = refusalForToken(params, &userId)) return *refusal;
  if (auto reply = answerFeedPost(method, path, userId, params)) return *reply;
  if (path == "method/auth.extendSSOAccessToken") {
    const Token old = tokens_.at(params.at("access_token"));
    const std::string fresh = platform::format("PZTOKEN%uU%@A%@", ++tokenCounter_, old.userId, old.appId);
    const auto expiry = std::chrono::system_clock::now() + std::chrono::hours(24 * 60);
    tokens_[fresh] = Token{old.userId, old.appId, old.permissions, expiry, TokenState::Valid};
    const auto expiresAt = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
    return Reply{200, jsonText(platform::Dictionary{{"access_token", fresh}, {"expires_at", expiresAt}})};
  }
  const auto user = users_.find(userId);
  const std::string name = user == users_.end() ? "" : user->second.name;

  if (path == "me" && method == "GET") {
    return Reply{200, jsonText(platform::Dictionary{{"id", userId}, {"name", name}})};
  }
  if (path.empty() && method == "GET" && params.count("ids")) {
    platform::Dictionary found;
    for (const auto& id : platform::split(params.at("ids"), ",")) {
      if (auto known = users_.find(id); known != users_.end()) {
        found.set(id, platform::Dictionary{{"id", id}, {"name", known->second.name}});
      }
    }
    return Reply{200, jsonText(found)};
  }
  if (path == "me/permissions" && method == "GET") {
    platform::Dictionary granted;
    for (const auto& permission : tokens_.at(params.at("access_token")).permissions) granted.set(permission, 1);
    return Reply{200, jsonText(platform::Dictionary{{"data", platform::Array{granted}}})};
  }
  if (path == "me/friends" && method == "GET") {
    const auto& all = friends_[userId];
    std::size_t offset = 0;
    if (auto it = params.find("offset"); it != params.end()) offset = std::strtoul(it->second.c_str(), nullptr, 10);
    platform::Array page;
    for (std::size_t i = offset; i < all.size() && i < offset + friendsPageSize_; ++i) {
      const auto known = users_.find(all[i]);
      page.push_back(platform::Dictionary{{"id", all[i]}, {"name", known == users_.end() ? "" : known->second.name}});
    }
    platform::Dictionary reply{{"data", page}};
    if (offset + friendsPageSize_ < all.size()) {
      reply.set("paging", platform::Dictionary{
                              {"next", graphUrl(platform::format("me/friends?offset=%lu&access_token=%@",
                                                                 offset + friendsPageSize_,
                                                                 platform::percentEscape(params.at("access_token"),
                                                                                         platform::kAllReservedCharacters)))}});
    }
    return Reply{200, jsonText(reply)};
  }
  return Reply{404, graphErrorBody(platform::format("Unknown path components: /%@", path), 2500, std::nullopt)};
}

GraphService::Reply GraphService::answerBatch(const Params& params, const std::map<std::string, Attachment>& files) {
  auto batch = platform::jsonDecode(params.at("batch"));
  if (!batch || !batch->isArray()) return Reply{400, graphErrorBody("The batch parameter must be a JSON array", 100, {})};
  platform::Array replies;
  std::map<std::string, platform::Value> named;
  for (const auto& entry : batch->asArray()) {
    if (!entry.isDictionary()) return Reply{400, graphErrorBody("Each batch entry must be an object", 100, {})};
    const auto& fields = entry.asDictionary();
    const std::string method = fields.get("method").isString() ? fields.get("method").asString() : "GET";
    const std::string relative = resolveReferences(
        fields.get("relative_url").isString() ? fields.get("relative_url").asString() : "", named);
    Params entryParams;
    if (auto token = params.find("access_token"); token != params.end()) entryParams["access_token"] = token->second;
    const auto question = relative.find('?');
    std::string path = relative.substr(0, question);
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    if (question != std::string::npos) {
      addQueryParams(std::string_view(relative).substr(question + 1), platform::QueryEncoding::Form, entryParams);
    }
    if (fields.get("body").isString()) {
      addQueryParams(resolveReferences(fields.get("body").asString(), named), platform::QueryEncoding::Form,
                     entryParams);
    }
    Reply reply;
    if (fields.get("attached_files").isString()) {
      // The entry names its attachments; the answer says what arrived.
      platform::Array arrived;
      for (const auto& name : platform::split(fields.get("attached_files").asString(), ",")) {
        auto file = files.find(name);
        if (file == files.end()) {
          reply = Reply{400, graphErrorBody(platform::format("File %@ has not been attached", name), 100, {})};
          break;
        }
        arrived.push_back(platform::Dictionary{{"name", name}, {"size", file->second.bytes.size()}});
      }
      if (reply.body.empty()) {
        std::string userId;
        std::optional<Reply> refusal;
        {
          std::lock_guard lock(mutex_);
          refusal = refusalForToken(entryParams, &userId);
        }
        reply = refusal ? *refusal
                        : Reply{200, jsonText(platform::Dictionary{{"id", platform::format("%@_upload", userId)},
                                                                   {"attached", arrived}})};
      }
    } else {
      reply = answer(method, path, entryParams);
    }
    const bool succeeded = reply.status >= 200 && reply.status < 300;
    if (fields.get("name").isString()) {
      named[fields.get("name").asString()] = platform::jsonDecode(reply.body).value_or(platform::Value());
      // A named entry's answer is left out once it succeeded, unless asked for.
      if (succeeded && fields.get("omit_response_on_success") != platform::Value(false)) {
        replies.push_back(platform::Value());
        continue;
      }
    }
    replies.push_back(platform::Dictionary{{"code", reply.status}, {"body", reply.body}});
  }
  return Reply{200, jsonText(replies)};
}

std::optional<GraphService::Reply> GraphService::answerAppActivities(const std::string& method,
                                                                     const std::string& path, const Params& params) {
  const auto slash = path.find('/');
  if (method != "POST" || slash == std::string::npos || path.substr(slash) != "/activities") return std::nullopt;
  activities_.push_back(params);
  return Reply{200, "true"};
}

std::optional<GraphService::Reply> GraphService::answerFeedPost(const std::string& method, const std::string& path,
                                                                const std::string& userId, const Params& params) {
  if (method != "POST" || path != "me/feed") return std::nullopt;
  feedPosts_.push_back(params);
  return Reply{200, jsonText(platform::Dictionary{{"id", platform::format("%@_%lu", userId, feedPosts_.size())}})};
}

void GraphService::scriptRawReply(std::string path, int status, std::string body, std::string contentType) {
  std::lock_guard lock(mutex_);
  rawReplies_[std::move(path)].push_back(RawReply{status, std::move(body), std::move(contentType)});
}

std::optional<GraphService::RawReply> GraphService::takeRawReply(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = rawReplies_.find(path);
  if (it == rawReplies_.end() || it->second.empty()) return std::nullopt;
  RawReply reply = std::move(it->second.front());
  it->second.erase(it->second.begin());
  return reply;
}

std::vector<std::map<std::string, std::string>> GraphService::activities() const {
  std::lock_guard lock(mutex_);
  return activities_;
}

std::vector<std::map<std::string, std::string>> GraphService::feedPosts() const {
  std::lock_guard lock(mutex_);
  return feedPosts_;
}

}  // namespace fvtest
