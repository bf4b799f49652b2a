/*
 * Both registries are made on first use and never deleted. A session hook that is unset, or that
 * returns null, falls back to the default signed-out session.
 */
#include "ui/frame/LaterScreens.h"

namespace fv {

LaterScreens& LaterScreens::shared() {
  static auto* screens = new LaterScreens();
  return *screens;
}

SocialSeams& SocialSeams::shared() {
  static auto* seams = new SocialSeams();
  return *seams;
}

std::shared_ptr<SocialSession> SocialSeams::makeSession(const std::vector<std::string>& permissions) const {
  if (createSession)
    if (auto session = createSession(permissions)) return session;
  return std::make_shared<SocialSession>();
}

std::shared_ptr<SocialSession> SocialSeams::active() const {
  if (activeSession)
    if (auto session = activeSession()) return session;
  return std::make_shared<SocialSession>();
}

}  // namespace fv
