#pragma once
// GraphService stands in for the social network's servers in tests: one
// HTTPS loopback server, with a certificate from the test CA, answering
// for the graph, graph-video, REST ("api."), mobile-web ("m.") and the two
// content-delivery host names of a test domain, all reached through the
// platform's connect-to overrides (installed while it lives). Each host
// answers only its own calls, told apart by the request's Host header:
// graph calls and batches on "graph.", video uploads on "graph-video.",
// REST methods on "api.", picture files on the content-delivery hosts.
//
// It keeps a registry of the access tokens it issues per user and app;
// a test expires, revokes or uninstalls the app behind a token, or changes
// the user's password, and later requests with that token get HTTP 400
// with {"error": {"code": 190, "error_subcode": ...}}. App tokens
// ("<app>|<secret>" or "<app>|<client token>") count for apps added with
// addApp(). Parameters count from the query and the form alike; multipart
// bodies are read by the boundary their Content-Type declares; a "method"
// parameter ("post", "delete") stands for the HTTP method, as the social
// client's test users are made with a GET.
//
// Calls answered: "me" and "<id>" (users, Open Graph objects, the app's
// settings), "<id>/friends" in pages with "paging"/"next" (the "fields" asked
// for, names from the user's words, pictures on the CDN host; "limit" a page),
// "me/permissions",
// "search" for places ("center", "distance", "limit", "q"; the "fields"
// asked for, with "category", "were_here_count" and pictures on the CDN
// host), "<id>/picture" (a redirect to a PNG on the CDN
// host), "<id>/feed" posts, "me/photos", "me/staging_resources",
// "<id>/videos" on the video host, "me/objects/<type>" and updates and
// deletes of what it made, "<app>/activities" (install ping, custom app
// events with their file decoded, deferred app link), "<app>/accounts/
// test-users", "?ids=", "me/apprequestformerrecipients",
// "<app>/custom_audience_third_party_id", the REST
// "method/auth.extendSSOAccessToken", and batches (a multipart or form POST
// to the graph host's root with "batch", attachments named in
// "attached_files", results of named entries referenced as
// "{result=NAME:$.data.*.id}" and left out on success unless
// "omit_response_on_success" is false). Whatever it makes is recorded for
// the test to read. A test scripts replies per path (any status, body and
// content type, with helpers for the error classes the client tells apart)
// and faults per path through routeFaults().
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

#include "platform/core/Value.h"
#include "testing/LoopbackServer.h"
#include "testing/TestCertificates.h"

namespace fvtest {

class GraphService {
 public:
  enum class TokenState { Valid, Expired, Revoked, PasswordChanged, AppUninstalled };
  using Params = std::map<std::string, std::string>;

  struct User {
    std::string id;
    std::string name;
  };
  struct App {
    App(std::string appId, std::string appSecret, std::string appClientToken = {})
        : id(std::move(appId)), secret(std::move(appSecret)), clientToken(std::move(appClientToken)) {}
    std::string id;
    std::string secret;
    std::string clientToken;  // empty: none
    std::string name = "Plaza Test App";
    bool supportsAttribution = true;
  };
  struct Place {
    std::string id;
    std::string name;
    double latitude = 0;
    double longitude = 0;
    std::string category = "Local business";  // empty: none
    // Answered as it stands, whatever its type (a number, text, null...);
    // absent when unset.
    std::optional<platform::Value> wereHereCount = std::nullopt;
  };
  // A file part as it arrived.
  struct Upload {
    std::string partName;
    std::string fileName;
    std::string contentType;
    std::string bytes;
  };

  // --- What the service made, in the order it arrived.
  struct Post {
    std::string id;
    std::string authorId;
    std::string targetId;
    Params params;
  };
  struct Media {  // a photo, a staging resource or a video
    std::string id;  // a staging resource's "uri"
    std::string userId;
    Upload file;
    Params params;
  };
  struct OpenGraphObject {
    std::string id;
    std::string type;
    std::string ownerId;
    platform::Dictionary object;
  };
  struct Activity {
    std::string appId;
    std::string event;
    Params params;
    platform::Value customEvents;  // the decoded "custom_events_file", null for other events
  };
  struct TestUser {
    std::string id;
    std::string appId;
    std::string name;
    std::string token;  // empty when made not installed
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

  // --- Users, apps and tokens.
  void addUser(User user, std::vector<std::string> friendIds = {});
  void addApp(App app);
  // A fresh token for the user and app, valid for `lifetime`.
  std::string issueToken(const std::string& userId, const std::string& appId, std::vector<std::string> permissions,
                         std::chrono::seconds lifetime = std::chrono::hours(2));
  void setTokenState(const std::string& token, TokenState state);
  // Every token of the user (for any app) stops working.
  void changePassword(const std::string& userId);
  // Every token of the user for that app stops working.
  void uninstallApp(const std::string& userId, const std::string& appId);

  // --- What the calls find.
  void addPlace(Place place);
  // The PNG "<id>/picture" leads to; without one a plain square is drawn.
  void setPicture(const std::string& userId, std::string pngBytes);
  // A file on both CDN hosts at `path` (no leading "/"); answers its URL on
  // the first one.
  std::string putCdnFile(const std::string& path, std::string bytes, std::string contentType);
  void setFormerRecipients(const std::string& userId, std::vector<std::string> recipientIds);
  // What a "DEFERRED_APP_LINK" activity of the app answers ({} without).
  void setDeferredAppLink(const std::string& appId, std::string url, std::optional<long> clickTime = std::nullopt);
  // Friends per page of "<id>/friends".
  void setFriendsPageSize(std::size_t size);

  // --- The login page, "dialog/oauth" on the mobile-web host ("m."). It
  // redirects to the request's "redirect_uri" with the outcome in the
  // fragment and the request's "state" echoed; a request without
  // "redirect_uri" or "client_id" gets a 400 page.
  struct LoginOutcome {
    enum class Kind {
      Grant,                      // "access_token", "expires_in", "granted_scopes"
      Deny,                       // "error" = "access_denied" with "error_reason"
      Error,                      // "error", "error_code" and "error_message"
      ServiceDisabled,            // "error" = "service_disabled"
      ServiceDisabledUseBrowser,  // "error" = "service_disabled_use_browser"
    };
    Kind kind = Kind::Grant;
    // Grant: who logs in (empty: the first user added), the scopes granted
    // (none: those asked for in "scope") and the lifetime ("expires_in"
    // left out when none).
    std::string userId;
    std::optional<std::vector<std::string>> grantedScopes;
    std::optional<long> expiresIn = 3600;
    // Error: what the fragment carries.
    std::string error = "server_error";
    long errorCode = 1;
    std::string errorMessage = "An unknown error occurred";
  };
  // The outcome of the next login page request, in order of scripting; with
  // none scripted, the page grants.
  void scriptLoginOutcome(LoginOutcome outcome);
  // The parameters of each login page request, in order.
  std::vector<Params> loginRequests() const;
  // The tokens the login page granted, in order.
  std::vector<std::string> grantedLoginTokens() const;

  // --- The feed and request dialogs, "dialog/feed" and "dialog/apprequests"
  // on the mobile-web host. A request without "app_id" or "redirect_uri"
  // gets a 400 page. The dialog's answers are "pzconnect:" URLs: success
  // "pzconnect://success?post_id=<user>_<id>" for a post, and
  // "pzconnect://success?request=<id>&to[0]=..." for requests, adding
  // "frictionless_recipients=[...]" (the user's former recipients, the new
  // ones included) when asked with "get_frictionless_recipients" = "1";
  // a cancel "pzconnect://cancel", or with "error_code" and "error_msg".
  struct DialogOutcome {
    enum class Kind {
      Page,         // a page whose links a person taps: the answers above and two links elsewhere
      Succeed,      // a redirect to the success answer at once
      Cancel,       // a redirect to the plain cancel
      Error,        // a redirect to the cancel with "error_code" and "error_msg"
      MoveToHttp,   // a redirect to the same dialog on plain http
    };
    Kind kind = Kind::Page;
    long errorCode = 4201;
    std::string errorMessage = "User canceled the Dialog flow";
  };
  // The links of a Page outcome, by their text.
  static constexpr const char* kDialogSendLink = "Send";
  static constexpr const char* kDialogCancelLink = "Cancel";
  static constexpr const char* kDialogHelpLink = "Help";    // https on another site
  static constexpr const char* kDialogPhoneLink = "Call us";  // a telephone number
  struct DialogRequest {
    std::string dialog;  // "feed" or "apprequests"
    Params params;
  };
  // The outcome of the next dialog page request, in order of scripting;
  // with none scripted, the page.
  void scriptDialogOutcome(DialogOutcome outcome);
  std::vector<DialogRequest> dialogRequests() const;

  // --- Scripted replies: the next request (any method, any host) on `path`
  // (without the leading "/"; "" for a batch as a whole) gets this reply
  // instead of the built-in one.
  void scriptReply(std::string path, int status, std::string body,
                   std::string contentType = "text/javascript; charset=UTF-8");
  // {"error": {"code", "error_subcode"?}} with `status`: 190 and 102 with
  // their subcodes, 1 and 2 (server), 4 and 17 (throttling), 10 and 200-299
  // (permissions) are the classes the client tells apart.
  void scriptGraphError(std::string path, long code, std::optional<long> subcode = std::nullopt, int status = 400);
  // A REST-style failure: {"error_code", "error_msg"} with status 200.
  void scriptRestError(std::string path, long code, std::string message);

  // The route of `method` requests on `path` (without the leading "/"), to
  // inject faults (hold, delay, fail, cut) into; once past its faults a
  // request is answered as any other.
  Route& routeFaults(std::string method, std::string path);

  // --- Records.
  std::vector<Post> posts() const;
  std::vector<Media> photos() const;
  std::vector<Media> stagingResources() const;
  std::vector<Media> videos() const;
  std::vector<OpenGraphObject> openGraphObjects() const;
  std::vector<Activity> activities() const;
  std::vector<TestUser> testUsers() const;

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
    Reply(int replyStatus = 200, std::string replyBody = {},
          std::string replyContentType = "text/javascript; charset=UTF-8", std::string redirectTarget = {})
        : status(replyStatus),
          body(std::move(replyBody)),
          contentType(std::move(replyContentType)),
          location(std::move(redirectTarget)) {}
    int status;
    std::string body;
    std::string contentType;
    std::string location;  // a redirect's target
  };
  // One call as a route sees it: a direct request or one entry of a batch.
  struct Call {
    std::string host;  // the host's label: "graph", "graph-video", "api", "cdn", ...
    std::string method;
    std::string path;  // without the leading "/"
    std::vector<std::string> segments;
    Params params;
    std::vector<Upload> files;
  };
  // Who a token stands for.
  struct Caller {
    std::string userId;  // empty for an app token
    std::string appId;
    std::vector<std::string> permissions;
  };
  enum class Accept { User, App, UserOrApp };
  using Answer = Reply (GraphService::*)(const Call&);
  struct CallRoute;

  void handle(ServerRequest& request, ServerResponse& response);
  // Scripted reply or route; takes the lock.
  Reply answer(Call call);
  Reply answerBatch(const Params& params, const std::vector<Upload>& files);
  // The token's caller, or the error reply its state calls for. Lock held.
  std::optional<Reply> authorize(const Call& call, Accept accept, Caller& caller);
  // "me" as the caller's id.
  static std::string subject(const std::string& segment, const Caller& caller);
  static bool hasPermission(const Caller& caller, const std::string& permission);
  enum class Publishing { Needed, NotNeeded };
  std::optional<Reply> admitUpload(const Call& call, Publishing publishing, Caller& caller);
  std::string nextId();
  // A fresh valid token in the registry. Lock held.
  std::string mintToken(const std::string& userId, const std::string& appId, std::vector<std::string> permissions,
                        std::chrono::system_clock::time_point expiry);
  template <class T>
  std::vector<T> copyLocked(const std::vector<T>& records) const {
    std::lock_guard lock(mutex_);
    return records;
  }

  // The routes, one function each; the lock is held.
  Reply answerObject(const Call& call);
  Reply answerIds(const Call& call);
  Reply answerPermissions(const Call& call);
  Reply answerFriends(const Call& call);
  std::size_t friendsPageSizeFor(const Call& call) const;
  std::string nextFriendsLink(const Call& call, std::size_t offset) const;
  platform::Dictionary friendEntry(const std::string& id, const std::string& fields);
  platform::Dictionary pictureOnCdn(const std::string& field, const std::string& folder, const std::string& id,
                                    const std::string* ownPng);
  Reply answerSearch(const Call& call);
  platform::Dictionary placeEntry(const Place& place, const std::string* fields);
  Reply answerPicture(const Call& call);
  Reply answerFeedPost(const Call& call);
  Reply answerPhotoUpload(const Call& call);
  Reply answerStagingResource(const Call& call);
  Reply answerVideoUpload(const Call& call);
  Reply answerObjectCreate(const Call& call);
  Reply answerObjectUpdate(const Call& call);
  Reply answerDelete(const Call& call);
  Reply answerActivity(const Call& call);
  Reply answerTestUsers(const Call& call);
  Reply answerFormerRecipients(const Call& call);
  Reply answerCustomAudienceId(const Call& call);
  Reply answerExtendToken(const Call& call);
  Reply answerCdnFile(const Call& call);
  Reply answerLoginDialog(const Call& call);
  Reply answerFeedDialog(const Call& call);
  Reply answerRequestsDialog(const Call& call);
  // A dialog page's reply for `answer`, the outcome scripted next. Lock held.
  Reply answerDialog(const Call& call, const std::string& dialog, const std::string& answer);

  TestCertificateAuthority& authority_;
  const std::string domain_;
  LoopbackServer server_;

  mutable std::mutex mutex_;
  std::map<std::string, User> users_;
  std::map<std::string, App> apps_;
  std::map<std::string, std::vector<std::string>> friends_;
  std::map<std::string, Token> tokens_;
  std::map<std::string, std::vector<Reply>> scripted_;
  // The next scripted reply on `path`, taken. Lock held.
  std::optional<Reply> takeScripted(const std::string& path);
  std::vector<Place> places_;
  std::map<std::string, std::string> pictures_;
  std::map<std::string, Reply> cdnFiles_;
  std::map<std::string, std::vector<std::string>> formerRecipients_;
  std::map<std::string, platform::Dictionary> deferredLinks_;
  std::size_t friendsPageSize_ = 25;
  unsigned tokenCounter_ = 0;
  unsigned idCounter_ = 0;

  std::vector<Post> posts_;
  std::vector<Media> photos_;
  std::vector<Media> staged_;
  std::vector<Media> videos_;
  std::vector<OpenGraphObject> objects_;
  std::vector<Activity> activities_;
  std::vector<TestUser> testUsers_;
  std::vector<LoginOutcome> loginOutcomes_;
  std::vector<Params> loginRequests_;
  std::vector<std::string> grantedLoginTokens_;
  std::vector<DialogOutcome> dialogOutcomes_;
  std::vector<DialogRequest> dialogRequests_;
  std::vector<std::string> userOrder_;  // ids in the order added
};

}  // namespace fvtest
