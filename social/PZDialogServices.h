#pragma once
// What sessions use of the client's views and dialogs: the app bridge to the
// social network's application (its reply URLs and the return to the
// foreground), the native login dialog that the application shows, and the
// inline login dialog in a web view. Sessions reach each through one
// settable provider, PZDialogServices; the bridge and dialogs themselves are
// made elsewhere and install themselves there.
//
// Until then the defaults stand: the bridge takes no URL and has nothing to
// cancel, the native login dialog is unavailable (no call is made), and the
// inline dialog fails to load (its delegate hears pzDialogNotLogin(false),
// on the run loop of the thread that showed it, on a later turn).
//
// Threads: the provider is read and replaced from any thread. Bridge and
// dialogs are used from the session's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Error.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "social/PZSessionTypes.h"

namespace fv {

class PZSession;

// What the social network's application sent back for a call.
class PZDialogsData {
 public:
  virtual ~PZDialogsData() = default;
  // For a native login: "access_token", "expires_in" or "expires",
  // "permissions" or "granted_scopes", "error", "error_code",
  // "error_message", as the reply carries them; nothing without a reply.
  virtual std::optional<platform::Dictionary> results() const = 0;
};

// One call to the social network's application.
class PZAppCall {
 public:
  virtual ~PZAppCall() = default;
  virtual std::string ID() const = 0;
  virtual std::optional<platform::Error> error() const = 0;
  virtual std::shared_ptr<PZDialogsData> dialogData() const = 0;
};

using PZAppCallHandler = std::function<void(const std::shared_ptr<PZAppCall>& call)>;

// The bridge's two entry points that sessions use.
class PZAppBridge {
 public:
  virtual ~PZAppBridge() = default;

  // The provider's bridge.
  static std::shared_ptr<PZAppBridge> sharedInstance();

  // A reply of the social network's application, or an app call the
  // fallback handler is given; answers whether the URL was taken. The
  // default takes none.
  virtual bool handleOpenURL(const platform::Url& url, const std::string& sourceApplication,
                             const std::shared_ptr<PZSession>& session, const PZAppCallHandler& fallbackHandler);
  // The application became active: pending calls are cancelled. The
  // default has none.
  virtual void handleDidBecomeActive();
};

// The arguments of a native login.
class PZLoginDialogParams {
 public:
  std::vector<std::string> permissions;
  // Sent only when not None.
  PZSessionDefaultAudience writePrivacy = PZSessionDefaultAudience::None;
  // Whose app ID and URL-scheme suffix address the call.
  std::shared_ptr<PZSession> session;

  // "permissions" joined by "," ("basic_info" when none), "write_privacy"
  // ("SELF", "ALL_FRIENDS", "EVERYONE", "NONE") when the audience is not
  // None, and "is_refresh_only" = "1".
  platform::Dictionary methodArgs() const;
};

class PZDialogs {
 public:
  PZDialogs() = delete;
  // Asks the social network's application for a login; the handler is
  // called once with the call when its reply (or a failure) arrives.
  // Nothing when no call can be made.
  static std::shared_ptr<PZAppCall> presentLoginDialogWithParams(const PZLoginDialogParams& params,
                                                                 const platform::Dictionary& clientState,
                                                                 PZAppCallHandler handler);
};

// What the inline login dialog tells its delegate.
class PZLoginDialogDelegate {
 public:
  virtual ~PZLoginDialogDelegate() = default;
  // A redirect carried a token: its expiry ("expires_in" from now, the
  // distant future for 0, nothing when absent) and every query and fragment
  // parameter of the redirect.
  virtual void pzDialogLogin(const std::string& accessToken, std::optional<platform::Date> expirationDate,
                             const platform::Dictionary& params) {
    (void)accessToken, (void)expirationDate, (void)params;
  }
  // No token: cancelled by the user (true), or the page failed (false).
  virtual void pzDialogNotLogin(bool cancelled) { (void)cancelled; }
};

// The inline login dialog: the login page in a web view.
class PZLoginDialog {
 public:
  virtual ~PZLoginDialog() = default;
  // A dialog of the provider for the login page at `url` with `params`;
  // the delegate is held weakly.
  static std::shared_ptr<PZLoginDialog> create(const std::string& url, const platform::Dictionary& params,
                                               std::weak_ptr<PZLoginDialogDelegate> delegate);
  // Loads the page and shows the dialog.
  virtual void show() = 0;
};

// Where sessions find the bridge and the dialogs.
class PZDialogServices {
 public:
  virtual ~PZDialogServices() = default;

  // The provider in place (the defaults when none was set).
  static std::shared_ptr<PZDialogServices> current();
  // Installs a provider (none puts back the defaults) and answers the one
  // it replaces.
  static std::shared_ptr<PZDialogServices> setCurrent(std::shared_ptr<PZDialogServices> services);

  virtual std::shared_ptr<PZAppBridge> appBridge();
  virtual std::shared_ptr<PZAppCall> presentLoginDialog(const PZLoginDialogParams& params,
                                                        const platform::Dictionary& clientState,
                                                        PZAppCallHandler handler);
  virtual std::shared_ptr<PZLoginDialog> makeLoginDialog(const std::string& url, const platform::Dictionary& params,
                                                         std::weak_ptr<PZLoginDialogDelegate> delegate);
};

}  // namespace fv
