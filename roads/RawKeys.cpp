/*
 * Finds raw strings-table keys. Each ".txt" file in a folder is read in file-name order for its
 * double-quoted texts. A text is reported with its file's name when the bundle holds it as a key
 * whose text differs from it. The bundle's missed keys are then appended, tagged
 * kLookedUpNotInTables.
 */
#include "roads/RawKeys.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/device/Bundle.h"

namespace roads {

namespace {

// Every text between double quotes on each line of the file.
std::vector<std::string> quotedTexts(const std::filesystem::path& file) {
  std::vector<std::string> texts;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // After a pair, the search restarts past its closing quote, so text between two pairs is never
    // taken: `"Send" "btn_receive"` gives Send and btn_receive.
    for (auto open = line.find('"'); open != std::string::npos; open = line.find('"', open + 1)) {
      const auto close = line.find('"', open + 1);
      // An unpaired quote ends that line's search.
      if (close == std::string::npos) break;
      texts.push_back(line.substr(open + 1, close - open - 1));
      open = close;
    }
  }
  return texts;
}

}  // namespace

std::vector<RawKeyShown> rawKeysShown(const std::string& folder, const platform::Bundle& bundle) {
  std::vector<RawKeyShown> found;
  std::vector<std::filesystem::path> screens;
  // A folder that cannot be listed yields no screens instead of throwing.
  std::error_code error;
  if (!folder.empty())
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
      if (entry.path().extension() == ".txt") screens.push_back(entry.path());
  // Sorted by path, so "001-" findings come before "002-".
  std::sort(screens.begin(), screens.end());
  for (const auto& screen : screens)
    for (const auto& text : quotedTexts(screen))
      if (bundle.hasLocalizedString(text) && bundle.localizedString(text) != text)
        found.push_back({text, screen.filename().string()});
  // Appended whether or not any saved screen showed the key.
  for (const auto& key : bundle.missingLocalizedKeys()) found.push_back({key, kLookedUpNotInTables});
  return found;
}

}  // namespace roads
