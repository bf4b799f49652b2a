#pragma once
// PZDialogs offers the dialogs that run outside this application: share,
// Open Graph share and login in the social network's application (each an
// PZAppCall sent through the bridge, at the newest protocol version the
// installed application speaks), and the system's share sheet. Each native
// dialog has a parameters class that turns its properties into the call's
// arguments and names the version it needs (the base and the login's are
// the session's, social/session/PZLoginDialogParams.h).
//
// Threads: the main thread; handlers run there.
//
// Easy to get wrong: a present method that finds no version (the
// application is not installed or too old) answers nothing and never calls
// the handler; restricted treatment calls it later with code 15.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZSessionTypes.h"
#include "social/session/PZAppCall.h"
#include "social/session/PZLoginDialogParams.h"

namespace fv {

class PZGraphObject;
class PZSession;
}  // namespace fv

namespace platform {
class Image;
class ViewController;
}  // namespace platform

namespace fv {

// How the system's share sheet ended.
enum class PZOSIntegratedShareDialogResult { Succeeded = 0, Cancelled = 1, Error = 2 };
using PZOSIntegratedShareDialogHandler =
    std::function<void(PZOSIntegratedShareDialogResult result, const std::optional<platform::Error>& error)>;

// A native dialog's handler: the call, the results the application sent
// back, and the call's error.
using PZDialogAppCallCompletionHandler = std::function<void(
    const std::shared_ptr<PZAppCall>& call, const std::optional<platform::Dictionary>& results,
    const std::optional<platform::Error>& error)>;

inline constexpr const char* kPZDialogReasonKey = "com.plaza.sdk:DialogReasonKey";

class PZShareDialogParams : public PZDialogsParams {
 public:
  bool dataFailuresFatal = false;
  std::optional<std::string> name;
  std::optional<std::string> caption;
  std::optional<std::string> description;
  // Ids or graph objects.
  std::vector<platform::Value> friends;
  platform::Value place;
  std::optional<std::string> ref;

  // Only "http" and "https" links and pictures are kept; any other is
  // dropped (a "developer_errors" entry says so).
  const std::optional<platform::Url>& link() const { return link_; }
  void setLink(std::optional<platform::Url> link);
  const std::optional<platform::Url>& picture() const { return picture_; }
  void setPicture(std::optional<platform::Url> picture);

  platform::Dictionary dictionaryMethodArgs() const override;
  std::optional<std::string> appBridgeVersion() const override;

 private:
  std::optional<platform::Url> link_;
  std::optional<platform::Url> picture_;
};

class PZOpenGraphActionShareDialogParams : public PZDialogsParams {
 public:
  // Nesting of the action deeper than this is refused.
  static constexpr int kMaxActionDepth = 32;

  std::shared_ptr<PZGraphObject> action;
  std::optional<std::string> previewPropertyName;
  std::optional<std::string> actionType;

  platform::Dictionary dictionaryMethodArgs() const override;
  std::optional<std::string> appBridgeVersion() const override;
  // Code 7 with reason "DialogInvalidOpenGraphActionParameters" or
  // "DialogInvalidOpenGraphObject".
  std::optional<platform::Error> validate() const override;
};

class PZDialogs {
 public:
  PZDialogs() = delete;

  static bool canPresentShareDialogWithParams(const PZShareDialogParams& params);
  static bool canPresentShareDialogWithOpenGraphActionParams(const PZOpenGraphActionShareDialogParams& params);
  static bool canPresentLoginDialogWithParams(const PZLoginDialogParams& params);

  // Each answers the call that was sent, or nothing.
  static std::shared_ptr<PZAppCall> presentShareDialogWithParams(const PZShareDialogParams& params,
                                                                 const std::optional<platform::Dictionary>& clientState,
                                                                 PZDialogAppCallCompletionHandler handler);
  // Shortcuts that build PZShareDialogParams from what they are given.
  static std::shared_ptr<PZAppCall> presentShareDialogWithLink(const platform::Url& link,
                                                               PZDialogAppCallCompletionHandler handler);
  static std::shared_ptr<PZAppCall> presentShareDialogWithLink(const platform::Url& link, const std::string& name,
                                                               PZDialogAppCallCompletionHandler handler);
  static std::shared_ptr<PZAppCall> presentShareDialogWithLink(
      const std::optional<platform::Url>& link, const std::optional<std::string>& name,
      const std::optional<std::string>& caption, const std::optional<std::string>& description,
      const std::optional<platform::Url>& picture, const std::optional<platform::Dictionary>& clientState,
      PZDialogAppCallCompletionHandler handler);
  static std::shared_ptr<PZAppCall> presentShareDialogWithOpenGraphActionParams(
      const PZOpenGraphActionShareDialogParams& params, const std::optional<platform::Dictionary>& clientState,
      PZDialogAppCallCompletionHandler handler);
  // Shortcut that builds PZOpenGraphActionShareDialogParams.
  static std::shared_ptr<PZAppCall> presentShareDialogWithOpenGraphAction(
      std::shared_ptr<PZGraphObject> action, const std::string& actionType, const std::string& previewPropertyName,
      const std::optional<platform::Dictionary>& clientState, PZDialogAppCallCompletionHandler handler);
  // Through the dialog services in place (the real dialog unless tests
  // installed another); the handler hears the finished call.
  static std::shared_ptr<PZAppCall> presentLoginDialogWithParams(const PZLoginDialogParams& params,
                                                                 const platform::Dictionary& clientState,
                                                                 PZAppCallHandler handler);
  // The system's share sheet for the social network: no restricted
  // treatment, the "Social" framework there, and the session (the given
  // one, else the active one) not open through a login other than the
  // system account.
  static bool canPresentOSIntegratedShareDialogWithSession(std::shared_ptr<PZSession> session);
  // Shows the sheet modally from `from` with the text, images and links;
  // the handler hears posted (Succeeded) or Cancelled, or Error with code 7
  // and a dialog reason when no sheet could be shown (then false).
  static bool presentOSIntegratedShareDialogModallyFrom(
      const std::shared_ptr<platform::ViewController>& from, std::shared_ptr<PZSession> session,
      const std::optional<std::string>& initialText, const std::vector<std::shared_ptr<const platform::Image>>& images,
      const std::vector<platform::Url>& urls, PZOSIntegratedShareDialogHandler handler);
  // Without a session (the active one), and with one image and one link.
  static bool presentOSIntegratedShareDialogModallyFrom(const std::shared_ptr<platform::ViewController>& from,
                                                        const std::optional<std::string>& initialText,
                                                        std::shared_ptr<const platform::Image> image,
                                                        const std::optional<platform::Url>& url,
                                                        PZOSIntegratedShareDialogHandler handler);

  // The login dialog itself, as the default dialog services present it.
  static std::shared_ptr<PZAppCall> presentNativeLoginDialog(const PZLoginDialogParams& params,
                                                             const std::optional<platform::Dictionary>& clientState,
                                                             PZDialogAppCallCompletionHandler handler);
};

// The older name of the share-sheet entry points.
class PZNativeDialogs {
 public:
  PZNativeDialogs() = delete;
  static bool presentShareDialogModallyFrom(const std::shared_ptr<platform::ViewController>& from,
                                            const std::optional<std::string>& initialText,
                                            std::shared_ptr<const platform::Image> image,
                                            const std::optional<platform::Url>& url,
                                            PZOSIntegratedShareDialogHandler handler);
  static bool presentShareDialogModallyFrom(const std::shared_ptr<platform::ViewController>& from,
                                            std::shared_ptr<PZSession> session,
                                            const std::optional<std::string>& initialText,
                                            const std::vector<std::shared_ptr<const platform::Image>>& images,
                                            const std::vector<platform::Url>& urls,
                                            PZOSIntegratedShareDialogHandler handler);
  static bool canPresentShareDialogWithSession(std::shared_ptr<PZSession> session);
  // The caller's handler wrapped in one of the same shape; empty stays empty.
  static PZOSIntegratedShareDialogHandler handlerFromHandler(PZOSIntegratedShareDialogHandler handler);
};

// Installs the views' bridge and dialogs as the defaults of the session's
// dialog services (social/session/PZDialogServices.h). The library's
// start-up does; calling it again does nothing.
void installDialogDefaults();

}  // namespace fv
