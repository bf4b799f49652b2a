/*
 * Checks localized() and localizedFormat() against a strings table installed in the main bundle,
 * including that keys without an entry come back as themselves and are recorded in the order they
 * were asked for. The fixture clears the table and the missing-key list on entry and exit, so
 * nothing carries across tests.
 */
#include "platform/device/Localized.h"

#include <gtest/gtest.h>

#include "platform/device/Bundle.h"

namespace platform {
namespace {

class LocalizedTest : public ::testing::Test {
 protected:
  LocalizedTest() {
    Bundle::main().setLocalizedStrings(Dictionary{
        {"mvsnd_sendto_filelist_subtitle", "Files ($$FILE_CNT$$)"},
        {"do_you_send_key_to_1_from", "Send the key to %@?"},
        {"two", "$$A$$ and $$B$$, $$A$$ again"},
    });
    Bundle::main().clearMissingLocalizedKeys();
  }
  ~LocalizedTest() override {
    Bundle::main().setLocalizedStrings({});
    Bundle::main().clearMissingLocalizedKeys();
  }
};

TEST_F(LocalizedTest, KeysShowTheirTextOrThemselvesAndMissingOnesAreListed) {
  EXPECT_EQ(localized("mvsnd_sendto_filelist_subtitle", {{"FILE_CNT", "25"}}), "Files (25)");
  // Values go in as they are, whatever they hold and in whatever order.
  EXPECT_EQ(localized("two", {{"A", "x"}, {"B", "$$A$$"}}), "x and $$A$$, x again");
  // Both orders give the same text because the scan is one pass: "$$A$$" inside B's value is
  // appended and stepped over, never rescanned.
  EXPECT_EQ(localized("two", {{"B", "$$A$$"}, {"A", "x"}}), "x and $$A$$, x again");
  EXPECT_EQ(localizedFormat("do_you_send_key_to_1_from", "Kim (phone)"), "Send the key to Kim (phone)?");
  EXPECT_EQ(localized("btn_confirm"), "btn_confirm");
  // A missing key with placeholders still comes back unchanged, since its text holds no "$$".
  EXPECT_EQ(localized("btn_cancel", {{"X", "y"}}), "btn_cancel");
  EXPECT_EQ(Bundle::main().missingLocalizedKeys(), (std::vector<std::string>{"btn_confirm", "btn_cancel"}));
}

}  // namespace
}  // namespace platform
