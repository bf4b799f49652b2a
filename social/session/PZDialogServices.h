#pragma once
// What sessions use of the client's views and dialogs: the app bridge to the
// social network's application (its reply URLs and the return to the
// foreground), the native login dialog that the application shows, and the
// inline login dialog in a web view. Sessions reach each through one
// settable provider, PZDialogServices, so that tests can put stand-ins in
// their place.
//
// The defaults live above the session, in views/: the process's app bridge
// (social/views/PZAppBridge.h) and the native login dialog it carries
// (social/views/PZDialogs.h), and the login page's web dialog
// (social/views/PZLoginDialog.h), which runs on the main thread. The views
// install them when the library starts (installDialogDefaults,
// social/views/PZDialogs.cpp; social/CMakeLists.txt keeps that object file
// in every program); until then each service answers nothing.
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
#include "social/session/PZSessionTypes.h"
#include "social/session/PZAppCall.h"
#include "social/session/PZLoginDialogParams.h"

namespace fv {

class PZSession;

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

// The inline login dialog as the session sees it: the login page in a web
// view, shown once.
class PZInlineLoginDialog {
 public:
  virtual ~PZInlineLoginDialog() = default;
  // A dialog of the provider for the login page at `url` with `params`;
  // the delegate is held weakly.
  static std::shared_ptr<PZInlineLoginDialog> create(const std::string& url, const platform::Dictionary& params,
                                               std::weak_ptr<PZLoginDialogDelegate> delegate);
  // Loads the page and shows the dialog.
  virtual void show() = 0;
};

// The app bridge as sessions see it (social/views/PZAppBridge.h is the
// real one).
class PZSessionAppBridge {
 public:
  virtual ~PZSessionAppBridge() = default;
  // A bridge reply (always taken), or an app link for the fallback handler.
  virtual bool handleOpenURL(const platform::Url& url, const std::string& sourceApplication,
                             const std::shared_ptr<PZSession>& session, const PZAppCallHandler& fallbackHandler) = 0;
  // Every pending call fails with code 11.
  virtual void handleDidBecomeActive() = 0;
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
  // Installs the defaults: the views do, when the library starts.
  static void installDefaults(std::shared_ptr<PZDialogServices> defaults);

  // Each answers what the defaults answer (nothing before they are
  // installed).
  virtual std::shared_ptr<PZSessionAppBridge> appBridge();
  virtual std::shared_ptr<PZAppCall> presentLoginDialog(const PZLoginDialogParams& params,
                                                        const platform::Dictionary& clientState,
                                                        PZAppCallHandler handler);
  virtual std::shared_ptr<PZInlineLoginDialog> makeLoginDialog(const std::string& url, const platform::Dictionary& params,
                                                         std::weak_ptr<PZLoginDialogDelegate> delegate);
  // The newest protocol version at or above `minVersion` that the installed
  // application speaks for `method`.
  virtual std::optional<std::string> installedNativeAppVersion(const std::string& method, const std::string& minVersion);
};

}  // namespace fv
