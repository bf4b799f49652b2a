/*
 * Checks which texts rawKeysShown reports: a key shown as text, and a key looked up but missing
 * from the table. Plain words, a text that is no key, and quotes in a non-text file are not
 * reported.
 */
#include "roads/RawKeys.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/device/Bundle.h"
#include "testing/TemporaryDirectory.h"

namespace roads {
namespace {

// The tests' own support (temporary folders, child processes, servers).
using namespace fvtest;

TEST(RawKeysTest, KeysShownAsTextsAndKeysMissingFromTheTableAreFoundTextsAreNot) {
  TemporaryDirectory dir{"raw-keys"};
  // "Send" is no key; "btn_receive" is a key whose text is "Receive", so it is found here.
  std::ofstream(dir.file("001-ModeSelector.txt")) << "screen ModeSelector\n  button \"Send\" \"btn_receive\"\n";
  // "progdlg_waiting" is not in the table, so it is not found on screen; the long label is no key.
  std::ofstream(dir.file("002-Hud.txt")) << "  label \"progdlg_waiting\"\n  label \"btn_send is a word here\"\n";
  // Skipped for its extension, although it quotes a key.
  std::ofstream(dir.file("002-Hud.png")) << "\"btn_send\"";
  platform::Bundle bundle;
  bundle.setLocalizedStrings(platform::Dictionary{{"btn_send", "Send"}, {"btn_receive", "Receive"}});
  (void)bundle.localizedString("btn_send");
  (void)bundle.localizedString("progdlg_waiting");

  const auto found = rawKeysShown(dir.path().string(), bundle);
  // btn_receive from the screen, then progdlg_waiting from the missed lookups; btn_send was found,
  // so it is not missed.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].key, "btn_receive");
  EXPECT_EQ(found[0].where, "001-ModeSelector.txt");
  EXPECT_EQ(found[1].key, "progdlg_waiting");
  EXPECT_EQ(found[1].where, kLookedUpNotInTables);
}

}  // namespace
}  // namespace roads
