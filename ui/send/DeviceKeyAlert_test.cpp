// Why an encrypted key was not pushed, as the person sees it: a changed
// device key shows both fingerprints and goes on to the push only on
// Accept; a device without a key, or a key that could not be checked, is
// said with OK alone.

#include "ui/send/DeviceKeyAlert.h"

#include <gtest/gtest.h>

#include "e2e/Push.h"
#include "platform/ui/driver/UiDriver.h"
#include "ui/UiTestSupport.h"

namespace fv {
namespace {

// Each test starts from a reset shared application, launches the driver with a recording app
// delegate and lets it settle before the test body runs.
class DeviceKeyAlertTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  DeviceKeyAlertTest() { platform::Application::sharedApplication().reset(); }
  ~DeviceKeyAlertTest() override {
    // Fails the test when any localized key the alerts looked up was missing from the main bundle,
    // which catches a misspelled key.
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    keyServer.stop();
    driver.reset();
    platform::Application::sharedApplication().reset();
  }
  void SetUp() override {
    ASSERT_TRUE(driver->launch(std::make_shared<fvtest::RecordingAppDelegate>()));
    driver->settle();
  }
};

// Two freshly generated keys give two different fingerprints. Each case shows a new alert for the
// same push: Cancel leaves the counter at 0, Accept raises it to 1, and either one closes the
// alert.
TEST_F(DeviceKeyAlertTest, AChangedKeyShowsBothFingerprintsAndOnlyAcceptGoesOn) {
  SealedPush changed;
  changed.outcome = SealedPush::Outcome::KeyChanged;
  changed.pinnedFingerprint = e2e::fingerprint(e2e::DeviceKeyPair::generate()->publicKey);
  changed.offeredFingerprint = e2e::fingerprint(e2e::DeviceKeyPair::generate()->publicKey);
  const struct Case {
    const char* button;
    int accepted;
  } cases[] = {{"Cancel", 0}, {"Accept", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    int accepted = 0;
    // The callback bumps this case's own counter, so one case's count cannot leak into the next.
    auto shown = DeviceKeyAlert::show("Birch (Phone)", changed, [&] { ++accepted; });
    auto alert = alertOnTop();
    // The alert on top must be the one the returned object holds, not some other panel.
    ASSERT_EQ(alert, shown->alert());
    EXPECT_EQ(alert->title(), "The device's key changed");
    for (const std::string& part : {std::string("Birch (Phone)"), std::string("Nothing was sent"),
                                    "The key it had: " + changed.pinnedFingerprint,
                                    "The key it has now: " + changed.offeredFingerprint})
      EXPECT_NE(alert->message().find(part), std::string::npos) << part << " in " << alert->message();
    EXPECT_EQ(accepted, 0) << "nothing before an answer";
    ASSERT_TRUE(driver->tapPanelButton(c.button).ok());
    driver->settle();
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(alertOnTop(), nullptr);
  }
}

// NoKey and Failed both offer only OK. Tapping it must not run the callback, even though show is
// given one.
TEST_F(DeviceKeyAlertTest, ADeviceThatCannotOpenItOrAKeyNotCheckedIsSaidWithOkAlone) {
  SealedPush noKey;
  noKey.outcome = SealedPush::Outcome::NoKey;
  SealedPush failed;
  failed.outcome = SealedPush::Outcome::Failed;
  // Failed goes through the default branch of show, which puts this text after the reason.
  failed.failure = "the pins cannot be read";
  const struct Case {
    const SealedPush* push;
    const char* says;
  } cases[] = {{&noKey, "Birch (Phone) cannot receive encrypted keys"},
               {&failed, "could not be checked, so nothing was sent: the pins cannot be read"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    int accepted = 0;
    auto shown = DeviceKeyAlert::show("Birch (Phone)", *c.push, [&] { ++accepted; });
    auto alert = alertOnTop();
    ASSERT_NE(alert, nullptr);
    EXPECT_NE(alert->message().find(c.says), std::string::npos) << alert->message();
    ASSERT_TRUE(driver->tapPanelButton("OK").ok());
    driver->settle();
    EXPECT_EQ(accepted, 0);
  }
}

}  // namespace
}  // namespace fv
