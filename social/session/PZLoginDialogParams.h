#pragma once
// The parameters of a native dialog sent to the social network's
// application, and those of the native login, which the session fills in:
// each turns its properties into the call's arguments and names the
// protocol version it needs. The share dialogs' parameters derive from the
// same base (social/views/PZDialogs.h).
//
// The login's version is a question for the bridge: it is asked through the
// dialog services in place (social/session/PZDialogServices.h), whose
// defaults the views install.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "social/session/PZSessionTypes.h"

namespace fv {

class PZSession;

// The protocol version of the native login; with it the application shows
// this one's display name.
inline constexpr const char* kPZNativeLoginDialogVersion = "20131219";

class PZDialogsParams {
 public:
  virtual ~PZDialogsParams() = default;
  // Both raise NSInternalInconsistencyException unless overridden.
  virtual platform::Dictionary dictionaryMethodArgs() const;
  virtual std::optional<std::string> appBridgeVersion() const;
  // Nothing when the params can be sent.
  virtual std::optional<platform::Error> validate() const { return std::nullopt; }
};

// The arguments of a native login.
class PZLoginDialogParams : public PZDialogsParams {
 public:
  bool isRefreshOnly = true;
  std::vector<std::string> permissions;
  // Sent only when not None.
  PZSessionDefaultAudience writePrivacy = PZSessionDefaultAudience::None;
  // Whose app ID and URL-scheme suffix address the call.
  std::shared_ptr<PZSession> session;

  // "permissions" joined by "," ("basic_info" when none), "write_privacy"
  // ("SELF", "ALL_FRIENDS", "EVERYONE", "NONE") when the audience is not
  // None, and "is_refresh_only" = "1".
  platform::Dictionary dictionaryMethodArgs() const override;
  platform::Dictionary methodArgs() const { return dictionaryMethodArgs(); }
  // "20131219" when installed and a display name is set.
  std::optional<std::string> appBridgeVersion() const override;
};

}  // namespace fv
