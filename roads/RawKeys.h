#pragma once
// Raw strings-table keys on screen. Every text a screen shows comes from a
// strings table, so two things are faults a person sees: a text that is
// itself a key of the table (its text was never looked up), and a key the
// code looked up that the table lacks (the key is shown instead of a text).
// rawKeysShown reads the screen texts a recording saved ("NNN-<screen>.txt",
// each text between double quotes) and the bundle's record of missed keys.
//
// Easy to get wrong: a missed key counts even when no saved screen shows
// it, since a HUD or a label that came and went between two recordings
// still showed it.

#include <string>
#include <vector>

namespace platform {
class Bundle;
}  // namespace platform

namespace roads {

struct RawKeyShown {
  std::string key;
  // The screen text's file name, or kLookedUpNotInTables.
  std::string where;
};

inline constexpr const char* kLookedUpNotInTables = "looked up, missing from the strings tables";

// Keys shown on the screens saved in `folder` (empty when none), then the
// keys `bundle` was asked for and lacks.
std::vector<RawKeyShown> rawKeysShown(const std::string& folder, const platform::Bundle& bundle);

}  // namespace roads
