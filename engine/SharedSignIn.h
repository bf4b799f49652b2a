#pragma once
// SharedSignIn lets the key-server tasks of the process share one sign-in
// (registering the device, then logging it in) at a key server: tasks that
// start together without a token must not each register a device of their
// own, nor each log the same device in. The first task that needs a token
// leads: it sends the requests and reports how they ended; every other task
// that needs one at the same key server meanwhile (with no credentials, or
// with the device the leader logs in) waits for that ending and is handed it
// on its own run loop: the credentials and the token, the request that
// failed, or word that the leader gave up (finished or went away) so that
// the waiter tries again itself.
//
// Easy to get wrong: tasks live on different threads. The sign-ins under way
// are guarded by one mutex; an ending is posted to each waiter's loop, never
// run on the leader's, and the loop counts as busy while its task waits (so
// that a wait on another thread's sign-in is not taken for an idle loop).
// A Place must be left (or destroyed) on every way its task stops.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/BaseTask.h"
#include "engine/TaskState.h"
#include "platform/core/OptionalText.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

class SharedSignIn {
 public:
  // How a sign-in ended, as its waiters are told.
  struct Ending {
    enum class Kind {
      SignedIn,   // deviceId, password and token are the device's
      Failed,     // request failed, with failure
      Abandoned,  // the leader stopped before an ending: try again
    };
    Kind kind = Kind::Abandoned;
    platform::OptionalText deviceId;
    platform::OptionalText password;
    platform::OptionalText token;
    RequestOutcome request;
    DetailedState failure = DetailedState::ErrorServerNetwork;
  };
  using Delivery = std::function<void(const Ending&)>;

  // What join() made of the caller.
  enum class Role {
    Lead,   // no sign-in was under way: the caller's is now the one
    Wait,   // the caller waits; `deliver` will be called on its loop
    Alone,  // a sign-in of another device is under way: the caller signs in
            // by itself, as if none were
  };

  // One task's part in the sign-ins: at most one at a time. Leaves it when
  // destroyed.
  class Place {
   public:
    Place() = default;
    ~Place() { leave(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // Leads, or joins, the sign-in at `server` (the login URL's base) of a
    // task holding the credentials of `deviceId` (none: no credentials). A
    // waiter's `deliver` runs once, on `loop`, unless the place leaves
    // first; a leader calling again keeps its lead.
    Role join(const std::string& server, const platform::OptionalText& deviceId,
              std::shared_ptr<platform::RunLoop> loop, Delivery deliver);
    // The leader registered `deviceId` and logs it in next.
    void registered(const platform::OptionalText& deviceId);
    // The leader's sign-in ended: every waiter is handed `ending`, and the
    // next task that needs a token leads a new one. Nothing when not leading.
    void end(const Ending& ending);
    // Stops waiting, or gives up the lead (waiters are told Abandoned).
    void leave();
  };
};

}  // namespace fv
