#pragma once
// PlazaSocialSession puts the social-network client's own session
// (PZSession) behind the application's SocialSession seam, so that start-up
// (URLs, becoming active, termination) and the screens that reach the
// client's session through the application delegate (the feed post of a
// device key) work on the real one.
//
// Easy to get wrong: the client refuses to make a session without an
// application id, so installPlazaSocialSession leaves the seams empty (the
// application then runs with a signed-out session) unless one is
// configured, in code or in the main bundle's information. Main thread
// only, like the sessions it hands out.

#include <memory>
#include <string>

#include "ui/frame/LaterScreens.h"

namespace fv {

class PlazaSocialSession : public SocialSession {
 public:
  explicit PlazaSocialSession(std::shared_ptr<PZSession> session);

  std::string appID() const override;
  bool handleOpenURL(const platform::Url& url, const std::string& sourceApplication) override;
  void handleDidBecomeActive() override;
  void close() override;
  std::shared_ptr<PZSession> plazaSession() const override { return session_; }

 private:
  std::shared_ptr<PZSession> session_;
};

// Whether the client has an application id to make sessions with (set in
// code or in the main bundle's information). Without one, nothing may make
// a session or a login view: the client refuses by throwing.
bool isPlazaSignInConfigured();

// Fills createSession and activeSession with the client's sessions when an
// application id is configured; answers whether it did.
bool installPlazaSocialSession(SocialSeams& seams);

}  // namespace fv
