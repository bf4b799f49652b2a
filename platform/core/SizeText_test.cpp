#include "platform/core/SizeText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The table of docs/sizes.md (the pages' script is held to the same one):
// each line of its ```sizes block is "bytes = text".
std::vector<std::pair<std::uint64_t, std::string>> documentedSizes() {
  std::ifstream doc(FV_SIZES_DOC);
  std::vector<std::pair<std::uint64_t, std::string>> table;
  std::string line;
  bool inside = false;
  while (std::getline(doc, line)) {
    if (line == "```sizes") {
      inside = true;
    } else if (inside && line == "```") {
      break;
    } else if (inside) {
      const auto at = line.find(" = ");
      if (at == std::string::npos) continue;
      table.emplace_back(std::stoull(line.substr(0, at)), line.substr(at + 3));
    }
  }
  return table;
}

TEST(SizeText, ReadsAsTheDocumentedTableSays) {
  const auto table = documentedSizes();
  ASSERT_FALSE(table.empty()) << "no ```sizes block in " << FV_SIZES_DOC;
  for (const auto& [bytes, text] : table) EXPECT_EQ(platform::sizeText(bytes), text) << bytes << " bytes";
}

// Around every unit's edge: the number shown stays below 1,000 and at least
// 1.0, so a size never reads as "1000.0 kB" nor as "0.9 MB".
TEST(SizeText, NeverShowsAThousandOfAUnitNorLessThanOne) {
  for (std::uint64_t unit = 1000; unit <= 1000000000000000000ull; unit *= 1000) {
    for (std::uint64_t bytes : {unit - 51 * unit / 1000000, unit - 50 * unit / 1000000, unit - 1, unit, unit + 1}) {
      const std::string text = platform::sizeText(bytes);
      const double shown = std::stod(text);
      EXPECT_GE(shown, 1.0) << bytes << ": " << text;
      EXPECT_LT(shown, 1000.0) << bytes << ": " << text;
    }
  }
}

}  // namespace
