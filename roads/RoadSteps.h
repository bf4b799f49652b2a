#pragma once
// The steps every road is made of: waiting for a screen (an alert that
// turns up instead is noted and tapped away with its first button, as a
// person would), reading what is shown, and tapping what has no title (the
// overflow button, a button inside a row). A step that a person could not
// take answers an Error that says which step it was.
//
// Main thread only, with the driver made before the screens.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/ui/driver/UiDriver.h"

namespace platform {
class AlertPanel;
class BarButtonItem;
class Control;
class TextField;
class View;
}  // namespace platform

namespace fv {
class AppDelegate;
}  // namespace fv

namespace roads {

struct RoadReport;
struct RoadOptions;

namespace steps {

platform::Error roadError(const std::string& what);

// A step's error with what the road was doing.
platform::Status during(const std::string& step, platform::Status status);

template <class Screen>
std::shared_ptr<Screen> topAs(platform::UiDriver& driver) {
  return std::dynamic_pointer_cast<Screen>(driver.topScreen());
}

bool topIsNamed(platform::UiDriver& driver, const std::string& name);

// The text of an alert or sheet, "title: message".
std::string describePanel(const platform::AlertPanel& panel);

enum class Waited { Done, Alert };

// Runs the application until `done` holds or an alert is on top (which is
// noted in the report and tapped away with its first button).
platform::Result<Waited> waitFor(platform::UiDriver& driver, const std::function<bool()>& done,
                                 platform::Duration timeout, const std::string& what, RoadReport& report);

// Runs the application until `done` holds; an alert on the way is not
// taken: the caller looks at it.
platform::Status waitUntil(platform::UiDriver& driver, const std::function<bool()>& done, platform::Duration timeout,
                           const std::string& what);

// Launches `app` and waits for the root screen. A road that goes on in the
// same process after another finds the application running: it is not
// launched again, and the root is to be on top.
platform::Result<Waited> launchToRoot(platform::UiDriver& driver, const std::shared_ptr<fv::AppDelegate>& app,
                                      const RoadOptions& options, RoadReport& report);

// Taps `control` once a person could: while something covers it (a HUD
// over the screen) the road waits, at most `timeout`.
platform::Status tapWhenUsable(platform::UiDriver& driver, platform::Control& control, platform::Duration timeout);

// The first text field shown in `view` or below it.
std::shared_ptr<platform::TextField> shownTextField(const std::shared_ptr<platform::View>& view);

// Taps a bar item that shows an image rather than a title (the overflow
// button), as a person would: nothing when it is disabled.
platform::Status tapBarItem(platform::UiDriver& driver, platform::BarButtonItem& item);

// The title the platform's own Done bar item shows (no strings-table text).
std::string doneTitle();

// The quoted texts of the screen as printed (labels, buttons, rows, the
// alert on top), in order.
std::vector<std::string> shownTexts(platform::UiDriver& driver);

// The key a key row shows (printed as `key "<key>"`), empty when none.
std::string shownKeyRow(platform::UiDriver& driver);

// Whether `text` is shown anywhere on the screen.
bool isShown(platform::UiDriver& driver, const std::string& text);

}  // namespace steps
}  // namespace roads
