/*
 * Helpers that drive the application's screens for a test: each wait, tap or read goes through the
 * UiDriver. Failures come back as road errors that carry the step's name. Waits stop early when an
 * alert or sheet appears, and the alert is recorded in the report and dismissed. Screen texts are
 * read from the driver's printed screen.
 */
#include "ui/testing/RoadSteps.h"

#include <algorithm>

#include "platform/ui/views/Application.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Control.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/View.h"
#include "ui/AppDelegate.h"
#include "ui/ModeSelector.h"
#include "ui/testing/MainRoad.h"

namespace fvtest::road {

using platform::Duration;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::UiDriver;

Error roadError(const std::string& what) {
  return Error(kRoadErrorDomain, 1, platform::Dictionary{{platform::kLocalizedDescriptionKey, what}});
}

// An OK status passes through unchanged; a failure becomes a road error reading "step:
// description".
Status during(const std::string& step, Status status) {
  if (status.ok()) return status;
  return roadError(step + ": " + status.error().localizedDescription());
}

bool topIsNamed(UiDriver& driver, const std::string& name) {
  auto top = driver.topScreen();
  return top && top->screenName() == name;
}

std::string describePanel(const platform::AlertPanel& panel) {
  std::string text = panel.title();
  if (auto* alert = dynamic_cast<const platform::AlertView*>(&panel)) text += ": " + alert->message();
  return text;
}

Result<Waited> waitFor(UiDriver& driver, const std::function<bool()>& done, Duration timeout, const std::string& what,
                       RoadReport& report) {
  // The run stops as soon as any panel shows, so an unexpected alert ends the wait instead of
  // running out the timeout.
  auto status = driver.runUntil([&] { return done() || driver.topPanel() != nullptr; }, timeout);
  if (!status.ok()) return roadError("waiting for " + what + ": " + status.error().localizedDescription());
  // Done is checked before the panel, so a condition met at the same moment an alert appears
  // counts as Done.
  if (done()) return Waited::Done;
  auto panel = driver.topPanel();
  report.alert = describePanel(*panel);
  const auto& titles = panel->buttonTitles();
  // The first button is tapped to dismiss the panel, and the tap's result is ignored; a panel
  // without buttons stays up.
  if (!titles.empty()) (void)driver.tapPanelButton(titles.front());
  return Waited::Alert;
}

Status waitUntil(UiDriver& driver, const std::function<bool()>& done, Duration timeout, const std::string& what) {
  return during("waiting for " + what, driver.runUntil(done, timeout));
}

Result<Waited> launchToRoot(UiDriver& driver, const std::shared_ptr<fv::AppDelegate>& app, const RoadOptions& options,
                            RoadReport& report) {
  // Launching only once lets later calls reuse the running application and simply wait for its
  // root screen again.
  if (!platform::Application::sharedApplication().isLaunched()) driver.launch(app);
  return waitFor(
      driver, [&] { return topAs<fv::ModeSelector>(driver) != nullptr; }, options.stepTimeout, "the root screen",
      report);
}

Status tapWhenUsable(UiDriver& driver, platform::Control& control, Duration timeout) {
  const auto clock = platform::Clock::current();
  const auto deadline = clock->now().addingSeconds(timeout.count());
  for (;;) {
    auto status = driver.tap(control);
    // Only a NotUsable refusal is retried. Success or any other error is returned at once, as is
    // NotUsable once the deadline has passed.
    const bool covered = !status.ok() && status.error().code() == static_cast<long>(platform::UiDriverError::NotUsable);
    if (!covered || clock->now().secondsSince(deadline) >= 0) return status;
    // Whatever covers it goes by itself (a HUD hides when its work is done).
    (void)driver.runUntil([] { return false; }, Duration(0.25));
  }
}

std::shared_ptr<platform::TextField> shownTextField(const std::shared_ptr<platform::View>& view) {
  if (!view || view->isHidden()) return nullptr;
  // The search is depth first, and a hidden view hides its whole subtree. A field that is not
  // visible on screen is passed over, but its children are still searched.
  if (auto field = std::dynamic_pointer_cast<platform::TextField>(view); field && field->isVisibleOnScreen())
    return field;
  for (const auto& child : view->subviews())
    if (auto field = shownTextField(child)) return field;
  return nullptr;
}

Status tapBarItem(UiDriver& driver, platform::BarButtonItem& item) {
  driver.settle();
  // Activating the item directly would bypass the covering panel, so the tap is refused here, as a
  // real touch would be.
  if (driver.topPanel()) return roadError("an alert or sheet covers the bar");
  if (!item.isEnabled()) return roadError("the bar item is disabled");
  item.activate();
  driver.settle();
  return {};
}

std::string doneTitle() {
  return platform::BarButtonItem::system(platform::BarButtonSystemItem::Done)->displayTitle();
}

std::vector<std::string> shownTexts(UiDriver& driver) {
  std::vector<std::string> texts;
  const std::string printed = driver.printScreen();
  std::size_t line = 0;
  while (line < printed.size()) {
    std::size_t end = printed.find('\n', line);
    if (end == std::string::npos) end = printed.size();
    // Texts are printed between double quotes, several to a line.
    for (std::size_t open = printed.find('"', line); open < end; open = printed.find('"', open + 1)) {
      const std::size_t close = printed.find('"', open + 1);
      if (close >= end) break;
      texts.push_back(printed.substr(open + 1, close - open - 1));
      open = close;
    }
    line = end + 1;
  }
  return texts;
}

std::string shownKeyRow(UiDriver& driver) {
  const std::string printed = driver.printScreen();
  const std::string marker = "key \"";
  for (auto at = printed.find(marker); at != std::string::npos; at = printed.find(marker, at + 1)) {
    // The marker must start the text or follow a space, so a word ending in "key" does not match.
    if (at > 0 && printed[at - 1] != ' ') continue;
    const auto close = printed.find('"', at + marker.size());
    if (close == std::string::npos) break;
    return printed.substr(at + marker.size(), close - at - marker.size());
  }
  return {};
}

// Only whole quoted texts match; a part of a text is not enough.
bool isShown(UiDriver& driver, const std::string& text) {
  const auto texts = shownTexts(driver);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace fvtest::road
