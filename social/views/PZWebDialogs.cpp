/*
 * Opens a web dialog by building its URL and parameters, then hands the outcome to a handler
 * through an internal delegate that owns itself while the dialog is up. Parameters layer from the
 * standard defaults through the caller's to the session's token and app id. A watching delegate
 * may still edit them, and one that also supports frictionless requests can make the view
 * invisible and supply settings. The internal delegate turns the dialog's messages into one
 * handler call, lets the watcher rewrite the outcome first, and releases the dialog and itself on
 * the messages that end the dialog.
 */
#include "social/views/PZWebDialogs.h"

#include <utility>

#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/base/PZUtility.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZSession.h"
#include "social/views/PZFrictionlessRecipientCache.h"
#include "social/views/PZFrictionlessRequestSettings.h"

namespace fv {

void PZWebDialogs::presentDialogModallyWithSession(const std::shared_ptr<PZSession>& session, const std::string& dialog,
                                                   const std::optional<platform::Dictionary>& parameters,
                                                   PZWebDialogHandler handler,
                                                   std::weak_ptr<PZWebDialogsDelegate> delegate) {
  // The dialog name is appended to the base URL as given.
  const std::string serverURL = PZUtility::dialogBaseURL() + dialog;

  // Defaults come first so any caller parameter below replaces them; a missing default app id
  // becomes an empty string.
  platform::Dictionary params{{"display", "touch"},
                              {"sdk", "3.11.1"},
                              {"redirect_uri", "pzconnect://success"},
                              {"app_id", PZSettings::defaultAppID().value_or("")}};
  if (parameters) {
    // set overwrites, so a caller's display, sdk or redirect_uri wins over the defaults.
    for (const auto& [key, value] : *parameters) params.set(key, value);
  }

  // An explicit session wins, otherwise the active session only when open; with neither, the
  // caller's access_token and app_id stand.
  std::shared_ptr<PZSession> used = session ? session : PZSession::activeSessionIfOpen();
  if (used) {
    // What the session stands for is not the caller's to choose.
    const auto token = used->accessTokenData();
    // A session without token data sends an empty token, replacing any token the caller gave.
    params.set("access_token", token ? token->accessToken() : std::string());
    params.set("app_id", used->appID());
  }
  // Only logged: the dialog is still shown with the empty app id.
  if (params.get("app_id").asString().empty()) {
    PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors,
                                 "You must specify an app_id via an PZSession, the parameters, or the plist");
  }

  bool invisible = false;
  std::shared_ptr<PZFrictionlessRequestSettings> settings;
  if (auto watcher = delegate.lock()) {
    // The parameters go by reference, so the watcher's changes reach the dialog's request and the
    // internal delegate.
    watcher->webDialogsWillPresentDialog(dialog, params, used);
    // Frictionless support is a separate interface, found by a dynamic cast on the same watcher
    // object.
    if (auto frictionless = std::dynamic_pointer_cast<PZFrictionlessDialogSupportDelegate>(watcher)) {
      invisible = frictionless->frictionlessShouldMakeViewInvisible();
      settings = frictionless->frictionlessSettings();
    }
  }

  // Gets the final parameters, the session actually used, and the watcher only weakly.
  auto internal = PZWebDialogInternalDelegate::create(dialog, params, used, std::move(handler), std::move(delegate));
  // Holding itself keeps the internal delegate alive once this function's local pointer goes;
  // releaseSelfIfNeeded drops that hold.
  internal->goRetainYourself();
  auto view = PZDialog::create(serverURL, params, invisible, std::move(settings), internal);
  // The internal delegate owns the dialog until it releases it, so both live while the dialog is
  // shown.
  internal->setDialog(view);
  view->show();
}

void PZWebDialogs::presentFeedDialogModallyWithSession(const std::shared_ptr<PZSession>& session,
                                                       const std::optional<platform::Dictionary>& parameters,
                                                       PZWebDialogHandler handler) {
  // No watcher is passed for the feed dialog.
  presentDialogModallyWithSession(session, "feed", parameters, std::move(handler));
}

void PZWebDialogs::presentRequestsDialogModallyWithSession(
    const std::shared_ptr<PZSession>& session, const std::optional<std::string>& message,
    const std::optional<std::string>& title, const std::optional<platform::Dictionary>& parameters,
    PZWebDialogHandler handler, const std::shared_ptr<PZFrictionlessRecipientCache>& friendCache) {
  // message and title are set after the caller's parameters, so they replace those keys there.
  platform::Dictionary params = parameters.value_or(platform::Dictionary{});
  if (message) params.set("message", *message);
  if (title) params.set("title", *title);
  std::weak_ptr<PZWebDialogsDelegate> delegate;
  // The friend cache becomes the weak watcher; if it also implements frictionless support, the
  // dynamic cast finds that too.
  if (friendCache) delegate = std::static_pointer_cast<PZWebDialogsDelegate>(friendCache);
  presentDialogModallyWithSession(session, "apprequests", params, std::move(handler), std::move(delegate));
}

// --- The internal delegate

std::shared_ptr<PZWebDialogInternalDelegate> PZWebDialogInternalDelegate::create(
    std::string dialogMethod, platform::Dictionary parameters, std::shared_ptr<PZSession> session,
    PZWebDialogHandler handler, std::weak_ptr<PZWebDialogsDelegate> delegate) {
  // Plain new because the constructor is private; every instance leaves here inside a shared_ptr,
  // which shared_from_this requires.
  std::shared_ptr<PZWebDialogInternalDelegate> internal(new PZWebDialogInternalDelegate());
  internal->dialogMethod_ = std::move(dialogMethod);
  internal->parameters_ = std::move(parameters);
  internal->session_ = std::move(session);
  internal->handler_ = std::move(handler);
  internal->delegate_ = std::move(delegate);
  return internal;
}

PZWebDialogInternalDelegate::~PZWebDialogInternalDelegate() {
  // Detaches so the dialog no longer reaches this object once it is gone.
  if (dialog_) dialog_->setDelegate({});
}

void PZWebDialogInternalDelegate::goRetainYourself() { self_ = shared_from_this(); }

void PZWebDialogInternalDelegate::releaseSelfIfNeeded() {
  // Clearing handler and watcher first means nothing more is reported even if the dialog sends
  // further messages.
  handler_ = nullptr;
  delegate_.reset();
  if (dialog_) {
    // Detaching before dropping the dialog stops it calling back into this object.
    dialog_->setDelegate({});
    dialog_.reset();
  }
  // Whoever is calling holds this object for the rest of the call.
  auto last = std::move(self_);
}

void PZWebDialogInternalDelegate::completeWithResult(PZWebDialogResult result, const std::optional<platform::Url>& url,
                                                     const std::optional<platform::Error>& error) {
  // Copies, because the watcher may rewrite result, URL and error through its reference
  // parameters.
  PZWebDialogResult finalResult = result;
  std::optional<platform::Url> finalUrl = url;
  std::optional<platform::Error> finalError = error;
  if (auto watcher = delegate_.lock()) {
    watcher->webDialogsWillDismissDialog(dialogMethod_, parameters_, session_, finalResult, finalUrl, finalError);
    // Reset after its one call, so a second completion does not ask it again.
    delegate_.reset();
  }
  if (handler_) {
    // Moved out and cleared before the call, so the handler runs at most once. For example, a URL
    // message followed by dialogDidComplete reports the URL, and the second call finds no handler.
    auto handler = std::move(handler_);
    handler_ = nullptr;
    handler(finalResult, finalUrl, finalError);
  }
}

void PZWebDialogInternalDelegate::dialogCompleteWithUrl(const platform::Url& url) {
  // Reports the URL but keeps the object; only the three messages below release it.
  completeWithResult(PZWebDialogResult::DialogCompleted, url, std::nullopt);
}

void PZWebDialogInternalDelegate::dialogDidNotCompleteWithUrl(const std::optional<platform::Url>& url) {
  completeWithResult(PZWebDialogResult::DialogNotCompleted, url, std::nullopt);
}

void PZWebDialogInternalDelegate::dialogDidComplete(PZDialog&) {
  completeWithResult(PZWebDialogResult::DialogCompleted, std::nullopt, std::nullopt);
  // Releasing comes after completing, so the handler runs while this object's state still exists.
  releaseSelfIfNeeded();
}

void PZWebDialogInternalDelegate::dialogDidNotComplete(PZDialog&) {
  completeWithResult(PZWebDialogResult::DialogNotCompleted, std::nullopt, std::nullopt);
  releaseSelfIfNeeded();
}

void PZWebDialogInternalDelegate::dialogDidFailWithError(PZDialog&, const platform::Error& error) {
  // A failure reports as not completed, carrying the error.
  completeWithResult(PZWebDialogResult::DialogNotCompleted, std::nullopt, error);
  releaseSelfIfNeeded();
}

bool PZWebDialogInternalDelegate::dialogShouldOpenURLInExternalBrowser(PZDialog&, const platform::Url& url) {
  if (auto watcher = delegate_.lock()) {
    return watcher->webDialogsDialogShouldAutoHandleURL(dialogMethod_, parameters_, session_, url);
  }
  // Without a watcher, links open outside the application.
  return true;
}

}  // namespace fv
