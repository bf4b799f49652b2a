/*
 * Helpers for the UI tour's roads drive the application through the call's driver, and each
 * returns a Status whose error names the step that failed. Waits go through waitForStep, or
 * waitUntil with a longer timeout, and every FERRO_TRY returns the first error at once.
 * chooseMenuRow taps the overflow button, then a panel row, and waits for that panel to change.
 * sendComposed lists the outbox before and after sending and compares the two. holdUntilFile keeps
 * closing alerts until the file appears.
 */
#include "roads/MenuSteps.h"

#include <ostream>

#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/handoff/Outbox.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "roads/RoadSteps.h"
#include "roads/MainRoad.h"
#include "roads/Roads.h"

namespace roads::steps {

using platform::Status;
using platform::UiDriver;

Status waitForStep(RoadCall& call, const std::function<bool()>& done, const std::string& what) {
  // Every wait here is bounded by the options' stepTimeout; only holdUntilFile uses
  // transferTimeout instead.
  return waitUntil(call.driver(), done, call.options().stepTimeout, what);
}

Status atRootScreen(RoadCall& call) {
  RoadReport report;
  auto waited = FERRO_TRY(launchToRoot(call.driver(), call.app(), call.options(), report));
  // Reaching the root is success, but if the wait ended on an alert, its text becomes the road's
  // error.
  if (waited == Waited::Alert) return roadError("an alert on the way: " + report.alert);
  return {};
}

Status chooseMenuRow(RoadCall& call, const std::string& row) {
  auto& driver = call.driver();
  auto screen = driver.topScreen();
  // A missing top screen and a screen without a right bar item both end in the same error.
  auto overflow = screen ? screen->navigationItem().rightBarButtonItem() : nullptr;
  if (!overflow) return roadError("the screen on top has no overflow button");
  FERRO_TRY(during("tapping the overflow button", tapBarItem(driver, *overflow)));
  FERRO_TRY(waitForStep(
      call, [&] { return driver.topPanel() != nullptr; }, "the option menu"));
  // The panel is kept so that the last wait ends once a different panel, or none, is on top.
  const auto menu = driver.topPanel();
  FERRO_TRY(during("choosing " + row, driver.tapPanelButton(row)));
  // What the row opens may be an alert or a sheet of its own.
  return waitForStep(call, [&] { return driver.topPanel() != menu; }, "the option menu to go");
}

Status tapDone(UiDriver& driver) { return during("tapping " + doneTitle(), driver.tap(doneTitle())); }

std::set<std::string> outboxFiles() {
  const auto names = platform::FileManager::contentsOfDirectory(platform::Outbox::directory());
  // If the listing fails, the set is empty, so sendComposed would count every later file as
  // gained.
  if (!names) return {};
  return {names->begin(), names->end()};
}

namespace {

bool isComposer(const std::shared_ptr<platform::ViewController>& screen) {
  return screen && screen->screenName().ends_with("ComposeScreen");
}

}  // namespace

Status sendComposed(RoadCall& call, const std::string& channel, const std::string& sendTitle) {
  auto& driver = call.driver();
  // The snapshot is taken before the composer is awaited, so only files written after this point
  // count as gained.
  const std::set<std::string> before = outboxFiles();
  FERRO_TRY(waitForStep(
      call, [&] { return isComposer(driver.topScreen()) || driver.topPanel() != nullptr; },
      "the " + channel + " composer"));
  // The wait also ends on any panel, so a panel on top means an alert came instead of the
  // composer.
  if (auto panel = driver.topPanel()) return roadError("an alert instead of the composer: " + describePanel(*panel));
  const auto composer = driver.topScreen();
  // A mail or a text message goes to someone: the person types who.
  const std::string name = composer ? composer->screenName() : std::string();
  // For example, "MailComposeScreen" gets kMailAddressee, while a social composer gets "" and
  // nothing is typed into "To:".
  const std::string addressee = name == "MailComposeScreen"      ? kMailAddressee
                                : name == "MessageComposeScreen" ? kTextAddressee
                                                                 : "";
  if (!addressee.empty()) {
    FERRO_TRY(during("addressing the " + channel, driver.typeInto("To:", addressee)));
  }
  (void)driver.recordMoment(channel);
  call.check("the " + channel + " composer shows: " + platform::join(shownTexts(driver), " | "));
  FERRO_TRY(during("tapping " + sendTitle, driver.tap(sendTitle)));
  // The composer has gone only when no panel is up and some other screen is on top.
  FERRO_TRY(waitForStep(
      call, [&] { return !driver.topPanel() && driver.topScreen() && driver.topScreen() != composer; },
      "the " + channel + " composer to go"));
  bool gained = false;
  for (const auto& name : outboxFiles()) {
    if (before.contains(name)) continue;
    call.out() << "outbox: " << channel << " " << platform::Outbox::directory() << "/" << name << std::endl;
    gained = true;
  }
  if (!gained) return roadError("the " + channel + " composer sent nothing to the outbox");
  return {};
}

Status holdUntilFile(RoadCall& call, const std::string& file) {
  auto& driver = call.driver();
  call.out() << "holding until: " << file << std::endl;
  // Each alert closed restarts the wait with a full transferTimeout, and success comes only when
  // the wait ends with no panel on top.
  for (;;) {
    FERRO_TRY(waitUntil(
        driver, [&] { return platform::FileManager::fileExists(file) || driver.topPanel() != nullptr; },
        call.options().transferTimeout, "the tour's word in " + file));
    auto panel = driver.topPanel();
    if (!panel) return {};
    // What the work going on says (a failure) is noted for the reader.
    call.out() << "alert: " << describePanel(*panel) << std::endl;
    FERRO_TRY(during("closing the alert", driver.tapPanelButton(0)));
  }
}

}  // namespace roads::steps
