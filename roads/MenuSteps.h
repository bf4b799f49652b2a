#pragma once
// Steps the roads of the menus, settings, sharing and the account take on
// top of RoadSteps: the application launched to its root, a screen waited
// for, the option menu opened from a main screen's overflow button and one
// of its rows chosen, a screen left by its Done, the composers a share
// opens sent and what the outbox gained, and the application held running
// while the tour reads a stand-in. Each answers an Error that says which
// step a person could not take.
//
// Main thread only, with the driver made before the screens.

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/core/Result.h"
#include "platform/core/Try.h"
#include "roads/RoadSteps.h"
#include "roads/Roads.h"

namespace platform {
class UiDriver;
}  // namespace platform

namespace roads::steps {

// Waits until `done` holds; the step's name says what was waited for.
platform::Status waitForStep(RoadCall& call, const std::function<bool()>& done, const std::string& what);

// Waits until a screen of that class is on top; answers it.
template <class Screen>
platform::Result<std::shared_ptr<Screen>> waitForScreen(RoadCall& call, const std::string& what) {
  std::shared_ptr<Screen> screen;
  FERRO_TRY(waitForStep(
      call, [&] { return (screen = topAs<Screen>(call.driver())) != nullptr; }, what));
  return screen;
}

// Launches the application and waits for its root screen; an alert on
// the way is an error of the road.
platform::Status atRootScreen(RoadCall& call);

// From the main screen on top: its overflow button, then the menu's row
// titled `row`; the menu is gone when this returns.
platform::Status chooseMenuRow(RoadCall& call, const std::string& row);

// Taps the Done bar item of the screen on top.
platform::Status tapDone(platform::UiDriver& driver);

// The names of the files in the sandbox's outbox.
std::set<std::string> outboxFiles();

// Whom the roads address a mail and a text message to.
inline constexpr const char* kMailAddressee = "friend@example.org";
inline constexpr const char* kTextAddressee = "+15550100";

// On a composer a share opened (mail, text message or social post): types
// the addressee of a mail or a text message into its "To:" line, notes its
// texts, taps its send button (`sendTitle`), waits until it has gone and
// prints each file the outbox gained as "outbox: <channel> <path>".
platform::Status sendComposed(RoadCall& call, const std::string& channel, const std::string& sendTitle);

// The application runs on (its network work finishing) until whoever
// reads what the road did elsewhere (the tour, at a stand-in) writes
// `file`; printed first as "holding until: <file>". An alert on the way
// is printed as "alert: <text>" and closed.
platform::Status holdUntilFile(RoadCall& call, const std::string& file);

}  // namespace roads::steps
