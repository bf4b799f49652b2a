/*
 * Wraps the social client's PZSession behind the SocialSession seam, each member passing straight
 * through to the wrapped session. installPlazaSocialSession fills the seams' two factories only
 * when the client has a default application id. Each factory call wraps a fresh
 * PlazaSocialSession, and activeSession asks the client for its active session at call time, not
 * at install time.
 */
#include "ui/account/PlazaSocialSession.h"

#include "platform/core/Log.h"
#include "social/base/PZSettings.h"
#include "social/session/PZSession.h"

namespace fv {

PlazaSocialSession::PlazaSocialSession(std::shared_ptr<PZSession> session) : session_(std::move(session)) {}

std::string PlazaSocialSession::appID() const { return session_->appID(); }

bool PlazaSocialSession::handleOpenURL(const platform::Url& url, const std::string& sourceApplication) {
  return session_->handleOpenURL(url, sourceApplication);
}

void PlazaSocialSession::handleDidBecomeActive() { session_->handleDidBecomeActive(); }

void PlazaSocialSession::close() { session_->close(); }

bool isPlazaSignInConfigured() {
  const auto appID = PZSettings::defaultAppID();
  // An id that is present but empty counts as not configured, the same as no id.
  return appID && !appID->empty();
}

bool installPlazaSocialSession(SocialSeams& seams) {
  if (!isPlazaSignInConfigured()) {
    // Logged once however often this is called; the seams keep whatever they held before.
    platform::logfOnce("PlazaSocialSession: %@ is not set: the social network's sign-in is not available",
                       kPZPlistAppIDKey);
    return false;
  }
  seams.createSession = [](const std::vector<std::string>& permissions) -> std::shared_ptr<SocialSession> {
    return std::make_shared<PlazaSocialSession>(PZSession::createWithPermissions(permissions));
  };
  seams.activeSession = []() -> std::shared_ptr<SocialSession> {
    return std::make_shared<PlazaSocialSession>(PZSession::activeSession());
  };
  return true;
}

}  // namespace fv
