#pragma once
// PZWebDialogs shows one of the social network's web dialogs ("feed",
// "apprequests" or any other) in a PZDialog and reports one result to a
// handler: the standard parameters are filled in, the access token and app
// id come from the session, and an optional delegate may adjust the
// parameters before and the result after.
//
// Easy to get wrong: the handler hears exactly one outcome, the first the
// dialog reports, on the main thread. PZWebDialogInternalDelegate stands
// between the dialog and the handler and keeps itself (and the dialog)
// alive until that outcome; nobody needs to hold either. The delegate is
// held weakly.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "social/views/PZDialog.h"

namespace fv {

class PZFrictionlessRecipientCache;
class PZFrictionlessRequestSettings;
class PZSession;

enum class PZWebDialogResult { DialogCompleted = 0, DialogNotCompleted = 1 };

// The outcome: the result, the dialog's answer URL (its query holds what
// the dialog made, such as a post id) and an error for a failed dialog.
using PZWebDialogHandler = std::function<void(PZWebDialogResult result, const std::optional<platform::Url>& resultURL,
                                              const std::optional<platform::Error>& error)>;

// What may watch and adjust a web dialog; every message optional.
class PZWebDialogsDelegate {
 public:
  virtual ~PZWebDialogsDelegate() = default;
  // Before the dialog shows: the parameters may still change.
  virtual void webDialogsWillPresentDialog(const std::string& dialog, platform::Dictionary& parameters,
                                           const std::shared_ptr<PZSession>& session) {
    (void)dialog, (void)parameters, (void)session;
  }
  // Whether a link the user tapped opens outside the application.
  virtual bool webDialogsDialogShouldAutoHandleURL(const std::string& dialog, const platform::Dictionary& parameters,
                                                   const std::shared_ptr<PZSession>& session, const platform::Url& url) {
    (void)dialog, (void)parameters, (void)session, (void)url;
    return true;
  }
  // Before the handler hears the outcome, which may be replaced here.
  virtual void webDialogsWillDismissDialog(const std::string& dialog, const platform::Dictionary& parameters,
                                           const std::shared_ptr<PZSession>& session, PZWebDialogResult& result,
                                           std::optional<platform::Url>& url, std::optional<platform::Error>& error) {
    (void)dialog, (void)parameters, (void)session, (void)result, (void)url, (void)error;
  }
};

// A web dialogs delegate that may have a requests dialog load unseen.
class PZFrictionlessDialogSupportDelegate {
 public:
  virtual ~PZFrictionlessDialogSupportDelegate() = default;
  virtual bool frictionlessShouldMakeViewInvisible() const = 0;
  virtual std::shared_ptr<PZFrictionlessRequestSettings> frictionlessSettings() const = 0;
};

class PZWebDialogs {
 public:
  PZWebDialogs() = delete;

  // Shows `dialog` with `parameters` on `session` (none: the active session
  // when it is open).
  static void presentDialogModallyWithSession(const std::shared_ptr<PZSession>& session, const std::string& dialog,
                                              const std::optional<platform::Dictionary>& parameters,
                                              PZWebDialogHandler handler,
                                              std::weak_ptr<PZWebDialogsDelegate> delegate = {});
  // "apprequests" with "message" and "title" when given; a friend cache
  // lets requests to its recipients go unseen.
  static void presentRequestsDialogModallyWithSession(const std::shared_ptr<PZSession>& session,
                                                      const std::optional<std::string>& message,
                                                      const std::optional<std::string>& title,
                                                      const std::optional<platform::Dictionary>& parameters,
                                                      PZWebDialogHandler handler,
                                                      const std::shared_ptr<PZFrictionlessRecipientCache>& friendCache =
                                                          nullptr);
  static void presentFeedDialogModallyWithSession(const std::shared_ptr<PZSession>& session,
                                                  const std::optional<platform::Dictionary>& parameters,
                                                  PZWebDialogHandler handler);
};

// Between a web dialog and its handler: maps the dialog's messages to one
// outcome, then lets go of the dialog and of itself.
class PZWebDialogInternalDelegate : public PZDialogDelegate,
                                    public std::enable_shared_from_this<PZWebDialogInternalDelegate> {
 public:
  static std::shared_ptr<PZWebDialogInternalDelegate> create(std::string dialogMethod, platform::Dictionary parameters,
                                                             std::shared_ptr<PZSession> session,
                                                             PZWebDialogHandler handler,
                                                             std::weak_ptr<PZWebDialogsDelegate> delegate);
  ~PZWebDialogInternalDelegate() override;
  PZWebDialogInternalDelegate(const PZWebDialogInternalDelegate&) = delete;
  PZWebDialogInternalDelegate& operator=(const PZWebDialogInternalDelegate&) = delete;

  // Holds one reference to itself until released.
  void goRetainYourself();
  void releaseSelfIfNeeded();
  void completeWithResult(PZWebDialogResult result, const std::optional<platform::Url>& url,
                          const std::optional<platform::Error>& error);

  const std::shared_ptr<PZDialog>& dialog() const { return dialog_; }
  void setDialog(std::shared_ptr<PZDialog> dialog) { dialog_ = std::move(dialog); }

  void dialogCompleteWithUrl(const platform::Url& url) override;
  void dialogDidNotCompleteWithUrl(const std::optional<platform::Url>& url) override;
  void dialogDidComplete(PZDialog& dialog) override;
  void dialogDidNotComplete(PZDialog& dialog) override;
  void dialogDidFailWithError(PZDialog& dialog, const platform::Error& error) override;
  bool dialogShouldOpenURLInExternalBrowser(PZDialog& dialog, const platform::Url& url) override;

 private:
  PZWebDialogInternalDelegate() = default;

  std::shared_ptr<PZWebDialogInternalDelegate> self_;  // set while it holds itself
  PZWebDialogHandler handler_;
  std::shared_ptr<PZDialog> dialog_;
  std::string dialogMethod_;
  platform::Dictionary parameters_;
  std::shared_ptr<PZSession> session_;
  std::weak_ptr<PZWebDialogsDelegate> delegate_;
};

}  // namespace fv
