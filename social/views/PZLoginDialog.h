#pragma once
// PZLoginDialog is the dialog of the login page: it reads the access token
// and its lifetime from the page's success redirect and tells its login
// delegate (held weakly) whether a token came or why not. It is the
// session's inline login: PZDialogServices makes one for the session by
// default. Main thread only, like every dialog.

#include <memory>
#include <optional>
#include <string>

#include "social/session/PZDialogServices.h"
#include "social/views/PZDialog.h"

namespace fv {

class PZLoginDialog : public PZDialog, public PZInlineLoginDialog {
 public:
  // The dialog at `url` with the login parameters; its generic delegate
  // stays empty.
  static std::shared_ptr<PZLoginDialog> create(std::string url, platform::Dictionary loginParams,
                                               std::weak_ptr<PZLoginDialogDelegate> loginDelegate);

  void show() override { PZDialog::show(); }

  // A redirect with a non-empty "access_token" logs in ("expires_in" from
  // now, 0 for the distant future, none when absent); one without is a
  // cancel.
  void dialogDidSucceed(const platform::Url& url) override;
  void dialogDidCancel(const std::optional<platform::Url>& url) override;
  void didFailLoadWithError(platform::WebView& webView, const platform::Error& error) override;

 private:
  PZLoginDialog() = default;
  std::weak_ptr<PZLoginDialogDelegate> loginDelegate_;
};

}  // namespace fv
