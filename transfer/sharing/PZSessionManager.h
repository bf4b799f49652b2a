#pragma once
// PZSessionManager holds the application's basic-information session of the
// social network: the one session, with the permissions "basic_info" and
// "email", that the launch refresh, the account screen and the feed posts
// share. Both the permission list and the session are made on first use,
// once, from any thread, and kept for the life of the process.

#include <memory>
#include <string>
#include <vector>

#include "social/session/PZSession.h"

namespace fv {

class PZSessionManager {
 public:
  PZSessionManager() = delete;

  // ["basic_info", "email"].
  static const std::vector<std::string>& basicInfoSessionPermission();
  // The same session on every call.
  static std::shared_ptr<PZSession> basicInfoSession();

  // Closes the session at termination: only one already made (making one
  // needs the application's id, which a process may not have).
  static void closeBasicInfoSession();

  // Tests only: forgets the session, so that the next call makes a new one
  // for the social client's current settings.
  static void reset();
};

}  // namespace fv
