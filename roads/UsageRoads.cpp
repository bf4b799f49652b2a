// The road of the usage reports: the application is used for a moment (the
// settings opened and closed: two screen views and a click on the way) and
// runs on while its reporter sends what it holds to the collection
// endpoint, where whoever drives the road reads the hits.

#include <ostream>

#include "platform/device/Localized.h"
#include "platform/ui/driver/UiDriver.h"
#include "ui/ModeSelector.h"
#include "ui/settings/PrefViewController.h"
#include "roads/MenuSteps.h"
#include "roads/RoadSteps.h"
#include "roads/Roads.h"

namespace roads {

using namespace steps;

// From the root screen, the settings opened and closed; then the
// application runs on until HOLD-FILE appears.
RoadEnd usageRoad(RoadCall& call) {
  if (call.words().size() != 1) return RoadEnd::Misused;
  auto& driver = call.driver();
  if (auto status = atRootScreen(call); !status.ok()) return call.failed(status.error().localizedDescription());
  if (auto status = chooseMenuRow(call, platform::localized("menu_app_settings")); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = waitForStep(call, [&] { return topAs<fv::PrefViewController>(driver) != nullptr; }, "the settings");
      !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = tapDone(driver); !status.ok()) return call.failed(status.error().localizedDescription());
  if (auto status = waitForStep(call, [&] { return topAs<fv::ModeSelector>(driver) != nullptr; }, "the root screen");
      !status.ok())
    return call.failed(status.error().localizedDescription());
  call.check("the settings opened and closed");
  if (auto status = holdUntilFile(call, call.words().front()); !status.ok())
    return call.failed(status.error().localizedDescription());
  return call.done(RoadEnd::AsItShould, "used, and ran on while the reports went out");
}

}  // namespace roads
