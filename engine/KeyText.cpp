#include "engine/KeyText.h"

#include <algorithm>

#include "platform/core/Strings.h"

namespace fv {
namespace {

bool isKeyCharacter(char c) {
  return platform::isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSeparator(char c) { return c == ' ' || c == '-' || c == '\t'; }

}  // namespace

std::string normalizedKey(std::string_view text) {
  const std::string_view trimmed = platform::trimView(text);
  const bool typed = std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return isKeyCharacter(c) || isSeparator(c); });
  if (!typed) return std::string(trimmed);
  std::string key;
  for (char c : trimmed)
    if (isKeyCharacter(c)) key += c;
  return platform::toLowerAscii(key);
}

}  // namespace fv
