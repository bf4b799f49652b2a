/*
 * Builds the login dialog and turns its outcome into calls on the weakly held login delegate. A
 * success redirect with a token reports the token, its expiry and the URL's query parameters, then
 * dismisses. Any other outcome reports that no login happened. Each handler first takes a strong
 * reference to the dialog, so the dialog stays alive through the dismissal and delegate calls it
 * makes.
 */
#include "social/views/PZLoginDialog.h"

#include <utility>

#include "platform/core/Clock.h"
#include "platform/core/Date.h"
#include "social/base/PZUtility.h"

namespace fv {

std::shared_ptr<PZLoginDialog> PZLoginDialog::create(std::string url, platform::Dictionary loginParams,
                                                     std::weak_ptr<PZLoginDialogDelegate> loginDelegate) {
  // Built with new because the constructor is private; init and configure run before the login
  // delegate is stored.
  std::shared_ptr<PZLoginDialog> dialog(new PZLoginDialog());
  dialog->init();
  dialog->configure(std::move(url), std::move(loginParams), false, nullptr);
  dialog->loginDelegate_ = std::move(loginDelegate);
  return dialog;
}

void PZLoginDialog::dialogDidSucceed(const platform::Url& url) {
  auto self = shared_from_this();
  const std::string text = url.absoluteString();
  const auto token = getStringFromUrl(text, "access_token=");
  const auto expiresIn = getStringFromUrl(text, "expires_in=");
  std::optional<platform::Date> expirationDate;
  if (expiresIn) {
    // "expires_in=3600" gives now plus 3600 seconds, and "expires_in=0" gives the distant future.
    const auto seconds = integerValue(*expiresIn);
    expirationDate = seconds == 0 ? platform::kDistantFuture
                                  : platform::Clock::current()->now().addingSeconds(static_cast<double>(seconds));
  }
  if (token && !token->empty()) {
    if (auto target = loginDelegate_.lock()) {
      target->pzDialogLogin(*token, expirationDate, PZUtility::queryParamsDictionaryFromPZURL(url));
    }
    // The delegate hears of the login before the dialog dismisses.
    dismissWithSuccess(true, true);
  } else {
    // A redirect with no token, or with an empty one, takes the cancel path and reports no login.
    dialogDidCancel(url);
  }
}

void PZLoginDialog::dialogDidCancel(const std::optional<platform::Url>&) {
  auto self = shared_from_this();
  dismissWithSuccess(false, true);
  if (auto target = loginDelegate_.lock()) target->pzDialogNotLogin(true);
}

void PZLoginDialog::didFailLoadWithError(platform::WebView& webView, const platform::Error& error) {
  if (isIgnoredLoadError(error)) return;
  auto self = shared_from_this();
  // Read before the base class handles the error, since that handling may dismiss the dialog. A
  // dialog already dismissed before the error tells the delegate nothing more.
  const bool wasDismissed = isDismissed();
  PZDialog::didFailLoadWithError(webView, error);
  if (wasDismissed) return;
  if (auto target = loginDelegate_.lock()) target->pzDialogNotLogin(false);
}

}  // namespace fv
