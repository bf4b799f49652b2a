#pragma once
// One exchange with the social network's application: a native dialog sent
// through the app bridge (its PZDialogsData: method, arguments, client
// state and, once answered, results), or a link that opened this
// application (its PZAppLinkData and perhaps an access token). Calls are
// equal when their IDs are.
//
// The class's static members are the application's entry points for
// incoming URLs (handleOpenURL), for the return to the foreground
// (handleDidBecomeActive) and for the deferred app link; they reach the
// bridge through the dialog services in place (PZDialogServices.h).
//
// Threads: the main thread. A call is a value the bridge fills in while it
// is pending; nothing here locks.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"

namespace fv {

class PZAccessTokenData;
class PZSession;

// What a native dialog sent and what came back for it.
class PZDialogsData {
 public:
  // Arguments default to an empty dictionary.
  PZDialogsData(std::string method, std::optional<platform::Dictionary> arguments);
  virtual ~PZDialogsData() = default;

  const std::string& method() const { return method_; }
  const platform::Dictionary& arguments() const { return arguments_; }
  const std::optional<platform::Dictionary>& clientState() const { return clientState_; }
  void setClientState(std::optional<platform::Dictionary> clientState) { clientState_ = std::move(clientState); }
  // For a native login: "access_token", "expires", "permissions", or an
  // error, as the reply carries them; nothing without a reply.
  virtual std::optional<platform::Dictionary> results() const { return results_; }
  void setResults(std::optional<platform::Dictionary> results) { results_ = std::move(results); }

  // Has a method.
  bool isValid() const { return !method_.empty(); }
  std::string description() const;

 protected:
  PZDialogsData() = default;

 private:
  std::string method_;
  platform::Dictionary arguments_;
  std::optional<platform::Dictionary> clientState_;
  std::optional<platform::Dictionary> results_;
};

// What an incoming app link carried.
struct PZAppLinkData {
  std::optional<platform::Url> targetURL;
  std::vector<std::string> actionTypes;
  std::vector<std::string> actionIDs;
  std::optional<std::string> ref;
  std::optional<std::string> userAgent;
  std::optional<platform::Dictionary> refererData;
  // Every parameter of the incoming URL's query and fragment.
  platform::Dictionary originalQueryParameters;
  std::optional<platform::Url> originalURL;
  platform::Dictionary arguments;

  // Has a target URL, action types, action IDs or a ref.
  bool isValid() const;
  std::string description() const;
  // From the older plain parameters ("target_url", "pz_action_ids",
  // "pz_action_types", "ref"); nothing unless valid.
  static std::shared_ptr<PZAppLinkData> createFromURL(const platform::Url& url);
};

class PZAppCall;
using PZAppCallHandler = std::function<void(const std::shared_ptr<PZAppCall>& call)>;

enum class PZAppCallSchemeCheck {
  Enforce,  // the reply scheme must be one this application registered
  Skip,
};

class PZAppCall {
 public:
  // A call with `ID` (a new UUID when none). With the check, the reply
  // scheme of `appID` and `urlSchemeSuffix` (the defaults when absent) must
  // be registered: otherwise a "developer_errors" entry and nothing.
  static std::shared_ptr<PZAppCall> create(std::optional<std::string> ID, PZAppCallSchemeCheck check,
                                           std::optional<std::string> appID,
                                           std::optional<std::string> urlSchemeSuffix);
  // A new ID and the default app ID and suffix.
  static std::shared_ptr<PZAppCall> create(PZAppCallSchemeCheck check = PZAppCallSchemeCheck::Enforce);

  virtual ~PZAppCall() = default;

  virtual std::string ID() const { return ID_; }
  virtual std::optional<platform::Error> error() const { return error_; }
  void setError(std::optional<platform::Error> error) { error_ = std::move(error); }
  virtual std::shared_ptr<PZDialogsData> dialogData() const { return dialogData_; }
  void setDialogData(std::shared_ptr<PZDialogsData> data) { dialogData_ = std::move(data); }
  std::shared_ptr<PZAppLinkData> appLinkData() const { return appLinkData_; }
  void setAppLinkData(std::shared_ptr<PZAppLinkData> data) { appLinkData_ = std::move(data); }
  std::shared_ptr<PZAccessTokenData> accessTokenData() const { return accessTokenData_; }
  void setAccessTokenData(std::shared_ptr<PZAccessTokenData> token) { accessTokenData_ = std::move(token); }

  // Has an ID, and its dialog and app link data, where present, are valid.
  bool isValid() const;
  // Equal IDs.
  bool isEqual(const PZAppCall& other) const { return this == &other || ID() == other.ID(); }
  // The token is masked by its own description.
  std::string description() const;

  // An incoming app link in one of its three forms ("al_applink_data",
  // "pz_applink_args", the older plain parameters); nothing when the URL
  // holds none, or holds one that cannot be read.
  static std::shared_ptr<PZAppCall> appCallFromURL(const platform::Url& url);

  // The application's open-URL entry: a bridge reply, a login callback of
  // the session (the given one, else the active one), a login response, or
  // an app link or token for the fallback handler. Answers whether the URL
  // was taken.
  static bool handleOpenURL(const platform::Url& url, const std::string& sourceApplication,
                            std::shared_ptr<PZSession> session = nullptr,
                            PZAppCallHandler fallbackHandler = nullptr);
  // The bridge cancels its pending calls, then the session (and the active
  // one, when another) hears of the activation.
  static void handleDidBecomeActive(std::shared_ptr<PZSession> session = nullptr);
  // Asks the social network once per app ID and installation for the link
  // the user followed before installing, and opens it; otherwise the
  // handler (when given) hears the request's error, nothing on success,
  // later on the main queue. Main thread only.
  static void openDeferredAppLink(std::function<void(const std::optional<platform::Error>&)> handler);

 protected:
  // A new UUID, no scheme check.
  PZAppCall();

 private:
  std::string ID_;
  std::optional<platform::Error> error_;
  std::shared_ptr<PZDialogsData> dialogData_;
  std::shared_ptr<PZAppLinkData> appLinkData_;
  std::shared_ptr<PZAccessTokenData> accessTokenData_;
};

}  // namespace fv
