#include "social/session/PZLoginDialogParams.h"

#include "platform/core/Error.h"
#include "platform/core/Strings.h"
#include "social/base/PZSettings.h"
#include "social/session/PZDialogServices.h"

namespace fv {

platform::Dictionary PZDialogsParams::dictionaryMethodArgs() const {
  throw platform::Exception("NSInternalInconsistencyException",
                            "You must override dictionaryMethodArgs in a subclass");
}

std::optional<std::string> PZDialogsParams::appBridgeVersion() const {
  throw platform::Exception("NSInternalInconsistencyException", "You must override appBridgeVersion in a subclass");
}

platform::Dictionary PZLoginDialogParams::dictionaryMethodArgs() const {
  platform::Dictionary args;
  // An empty list is sent as basic_info; e.g. {"email", "user_likes"} becomes "email,user_likes".
  args.set("permissions", permissions.empty() ? std::string("basic_info") : platform::join(permissions, ","));
  if (writePrivacy != PZSessionDefaultAudience::None) {
    // Starting from NONE means an audience value outside the named ones still sends write_privacy,
    // with NONE.
    const char* privacy = "NONE";
    switch (writePrivacy) {
      case PZSessionDefaultAudience::JustMe: privacy = "SELF"; break;
      case PZSessionDefaultAudience::Friends: privacy = "ALL_FRIENDS"; break;
      case PZSessionDefaultAudience::Everyone: privacy = "EVERYONE"; break;
      default: break;
    }
    args.set("write_privacy", privacy);
  }
  args.set("is_refresh_only", "1");
  return args;
}

std::optional<std::string> PZLoginDialogParams::appBridgeVersion() const {
  auto version = PZDialogServices::current()->installedNativeAppVersion("auth3", kPZNativeLoginDialogVersion);
  // The application shows this one's name on its login screen.
  if (version && *version == kPZNativeLoginDialogVersion && !PZSettings::defaultDisplayName()) return std::nullopt;
  return version;
}

}  // namespace fv
