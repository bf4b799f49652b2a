#pragma once
// AppServices is what a screen asks of the application's delegate: the push
// of a key to a device found nearby, and the social session. The delegate
// (AppDelegate, at the top of ui/, above the screens, since it builds the
// root screen) implements it, so that a screen reaches it without including
// the delegate.
//
// Easy to get wrong: current() answers null when the application's delegate
// is not one of these (a test's own delegate); check before each use, and
// do not keep the answer past the call. Main thread, like every screen.

#include <memory>
#include <string>

#include "transfer/nearby/DetectPeerDeviceInfo.h"
#include "ui/frame/LaterScreens.h"

namespace fv {

class AppServices {
 public:
  virtual ~AppServices() = default;

  // Pushes a key to a device found nearby (the send screen asks).
  virtual void pushKey(const std::string& key, const DetectPeerDeviceInfo& device) = 0;
  // The social session the application made at launch, if any.
  virtual const std::shared_ptr<SocialSession>& pzSession() const = 0;

  // The application's delegate, when it offers these services.
  static std::shared_ptr<AppServices> current();
};

}  // namespace fv
