/*
 * Cuts a key into UTF-8 characters and gives each a colour. A key of digits alone gets alternating
 * groups; any other key is coloured digit by digit. The letters view joins its labels' texts back
 * into the key for printing.
 */
#include "ui/frame/KeyUtils.h"

#include <algorithm>

#include "data/files/Utils.h"
#include "platform/core/Strings.h"
#include "platform/ui/views/Label.h"

namespace fv {

platform::Color KeyUtils::getDarkColor(int transferType) {
  return transferType == 1 ? platform::Color::rgb255(19, 84, 106) : platform::Color::rgb255(142, 11, 33);
}

platform::Color KeyUtils::getLightColor(int transferType) {
  return transferType == 1 ? platform::Color::rgb255(27, 157, 173) : platform::Color::rgb255(244, 113, 135);
}

std::vector<std::string> KeyUtils::characters(const std::string& key) {
  std::vector<std::string> out;
  std::string_view rest = key;
  while (!rest.empty()) {
    // At least one byte is taken per step, so a byte the decoder cannot size still counts as one
    // character and the loop always moves on.
    const std::size_t length = std::max<std::size_t>(1, platform::utf8SequenceLength(rest));
    out.emplace_back(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  return out;
}

std::vector<platform::Color> KeyUtils::getColors(const std::optional<std::string>& key, const platform::Color& dark,
                                                 const platform::Color& light) {
  std::vector<platform::Color> colors;
  if (!key) return colors;
  const std::vector<std::string> chars = characters(*key);
  if (!Utils::isOnlyNumeric(*key)) {
    // Only a one-byte ASCII digit is dark, so a multibyte character is always light.
    for (const std::string& c : chars) colors.push_back(c.size() == 1 && platform::isAsciiDigit(c[0]) ? dark : light);
    return colors;
  }
  // Digits alone: as many groups of four as keep the rest in groups of
  // three, the last group taking what is left (6 = 3+3, 7 = 4+3, 5 = 3+2).
  const long n = static_cast<long>(chars.size());
  // The count of fours is n - 3*ceil(n/4), floored at zero. For n=10: (13/4)=3, so 10-9=1 four,
  // giving 4+3+3. For n=8: 8-6=2, giving 4+4. For n=5: 5-6 is below zero, so 0, giving 3+2.
  const long fours = std::max(0L, n - 3 * ((n + 3) / 4));
  long group = 0;
  for (long at = 0; at < n; ++group) {
    // The fours come first, and the final group is cut to what remains. Even-numbered groups are
    // dark and odd ones light.
    const long size = std::min(group < fours ? 4L : 3L, n - at);
    for (long i = 0; i < size; ++i) colors.push_back(group % 2 == 0 ? dark : light);
    at += size;
  }
  return colors;
}

std::string KeyLettersView::printedText() const {
  std::string key;
  for (const auto& child : subviews())
    if (auto label = std::dynamic_pointer_cast<platform::Label>(child)) key += label->text();
  return "key " + platform::quotedForPrinting(key);
}

}  // namespace fv
