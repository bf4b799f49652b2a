#pragma once
// GraphService stands in for the social network's servers in tests: one
// HTTPS loopback server, with a certificate from the test CA, answering
// for the graph, graph-video, REST ("api."), mobile-web ("m.") and the two
// content-delivery host names of a test domain, all reached through the
// platform's connect-to overrides (installed while it lives).
//
// It keeps a registry of the access tokens it issues per user and app;
// a test expires, revokes or uninstalls the app behind a token, or changes
// the user's password, and later requests with that token get HTTP 400
// with {"error": {"code": 190, "error_subcode": ...}}. Parameters count from
// the query and the form alike; multipart bodies are read by the boundary
// their Content-Type declares.
//
// So far it answers "me", "me/friends" (in pages with "paging"/"next"),
// "me/feed" posts, "<app>/activities" posts,
// "me/permissions", the REST "method/auth.extendSSOAccessToken" (a new token
// for the same user, app and permissions), the app settings ("<app>" with
// "fields", no token needed), "?ids=", batches (a multipart or form POST
// to the graph host's root with "batch", attachments named in "attached_files", results of
// named entries referenced as "{result=NAME:$.data.*.id}" and left out on
// success unless "omit_response_on_success" is false) and replies a
// test scripts per path.
//
// Threads: the server answers on its own threads; every public call is
// safe from any thread.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/LoopbackServer.h"
#include "testing/TestCertificates.h"

namespace fvtest {

class GraphService {
 public:
  enum class TokenState { Valid, Expired, Revoked, PasswordChanged, AppUninstalled };

  struct User {
    std::string id;
    std::string name;
  };

  // Serves "graph.<domain>" and the other hosts; trusts `authority`.
  explicit GraphService(TestCertificateAuthority& authority, std::string domain = "plaza.test");
  ~GraphService();
  GraphService(const GraphService&) = delete;
  GraphService& operator=(const GraphService&) = delete;

  const std::string& domain() const { return domain_; }
  int port() const { return server_.port(); }
  // "https://graph.<domain>:<port>/" and the like.
  std::string graphUrl(std::string_view path = {}) const { return hostUrl("graph", path); }
  std::string hostUrl(std::string_view label, std::string_view path = {}) const;

  // --- Users and tokens.
  void addUser(User user, std::vector<std::string> friendIds = {});
  // A fresh token for the user and app, valid for `lifetime`.
  std::string issueToken(const std::string& userId, const std::string& appId, std::vector<std::string> permissions,
                         std::chrono::seconds lifetime = std::chrono::hours(2));
  void setTokenState(const std::string& token, TokenState state);
  // Every token of the user (for any app) stops working.
  void changePassword(const std::string& userId);
  // Every token of the user for that app stops working.
  void uninstallApp(const std::string& userId, const std::string& appId);

  // --- Scripted replies: the next request (any method) on `path` (without
  // the leading "/") gets this status and body instead of the built-in
  // answer.
  void scriptReply(std::string path, int status, std::string body);

  // The next request on `path` ("" for the batch root) gets exactly this
  // reply, whatever it asked: for answers the graph API itself never gives
  // (an image, an object where a batch expects an array).
  void scriptRawReply(std::string path, int status, std::string body, std::string contentType);

  // Friends per page of "me/friends".
  void setFriendsPageSize(std::size_t size);

  // Form fields of each "<app>/activities" POST (app events, the install
  // ping), oldest first; answered "true" without a token.
  std::vector<std::map<std::string, std::string>> activities() const;
  // Each "me/feed" POST's fields, oldest first; answered with the new
  // post's id "<user>_<n>".
  std::vector<std::map<std::string, std::string>> feedPosts() const;

  RequestLog& requests() { return server_.requests(); }
  LoopbackServer& server() { return server_; }

 private:
  struct Token {
    std::string userId;
    std::string appId;
    std::vector<std::string> permissions;
    std::chrono::system_clock::time_point expiry;
    TokenState state = TokenState::Valid;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };
  using Params = std::map<std::string, std::string>;
  struct Attachment {
    std::string name;
    std::string bytes;
  };

  void handle(ServerRequest& request, ServerResponse& response);
  // One graph call, as a direct request or as one entry of a batch.
  Reply answer(const std::string& method, const std::string& path, const Params& params);
  Reply answerBatch(const Params& params, const std::map<std::string, Attachment>& files);
  struct RawReply {
    int status = 200;
    std::string body;
    std::string contentType;
  };
  std::optional<RawReply> takeRawReply(const std::string& path);
  // Routes of their own, called by answer() with the mutex held.
  std::optional<Reply> answerAppActivities(const std::string& method, const std::string& path, const Params& params);
  std::optional<Reply> answerFeedPost(const std::string& method, const std::string& path, const std::string& userId,
                                      const Params& params);
  // The token's user, or the error reply its state calls for.
  std::optional<Reply> refusalForToken(const Params& params, std::string* userId);

  TestCertificateAuthority& authority_;
  const std::string domain_;
  LoopbackServer server_;

  mutable std::mutex mutex_;
  std::map<std::string, User> users_;
  std::map<std::string, std::vector<std::string>> friends_;
  std::map<std::string, Token> tokens_;
  std::map<std::string, std::vector<Reply>> scripted_;
  std::map<std::string, std::vector<RawReply>> rawReplies_;
  std::vector<Params> activities_;
  std::vector<Params> feedPosts_;
  std::size_t friendsPageSize_ = 25;
  unsigned tokenCounter_ = 0;
};

}  // namespace fvtest
