/*
 * Computes the device facts and small values that a hit carries: the User-Agent text, the
 * lower-cased language and country, the screen size from an installable provider, elapsed
 * milliseconds, client ids and the sampling hash. The hash runs over the first UTF-16 unit of each
 * composed character. The helpers find those units by decoding surrogate pairs and folding
 * combining marks and joined sequences into the character before them.
 */
#include "analytics/LMAHitUtil.h"

#include <cmath>

#include "analytics/LMA.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/device/Device.h"
#include "platform/device/Locale.h"
#include "platform/security/Random.h"

namespace fv {

namespace {

// Code points that belong to the character before them: combining marks,
// variation selectors and the joiners of composed sequences.
bool extendsPrevious(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x1F3FB && c <= 0x1F3FF) || c == 0x200C || c == 0x200D;
}

// Decodes a surrogate pair into one code point; a surrogate without its partner comes back as the
// unit itself, so the caller still advances by one unit. For example, D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600.
char32_t codePointAt(const std::u16string& text, std::size_t i) {
  char16_t unit = text[i];
  if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
    return 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
  }
  return unit;
}

// The first UTF-16 unit of each composed character, in order.
std::vector<char16_t> composedCharacterHeads(std::string_view text) {
  // Text that fails to convert yields no heads, so gaHash returns 0 for it rather than the 1 it
  // gives for empty text.
  std::u16string units = platform::utf8ToUtf16(text).value_or(std::u16string());
  std::vector<char16_t> heads;
  bool joinNext = false;
  for (std::size_t i = 0; i < units.size();) {
    char32_t c = codePointAt(units, i);
    // A code point starts a new character unless it extends the previous one or follows a
    // zero-width joiner; the first one always starts a character, even when it is a mark. Only its
    // first unit is kept, which for a pair is the high surrogate.
    if (heads.empty() || !(joinNext || extendsPrevious(c))) heads.push_back(units[i]);
    joinNext = c == 0x200D;
    // A code point above 0xFFFF took two units, so both are skipped together.
    i += c > 0xFFFF ? 2 : 1;
  }
  return heads;
}

}  // namespace

std::string LMAHitUtil::userAgentString() {
  const auto& device = platform::Device::current();
  return userAgentStringWithProduct(LMA::kLibraryName, LMA::kVersion, device.model(), device.systemName(),
                                    device.systemVersion(), systemLanguage(), systemCountry());
}

std::string LMAHitUtil::userAgentStringWithProduct(std::string_view product, std::string_view version,
                                                   std::string_view deviceModel, std::string_view systemName,
                                                   std::string_view systemVersion, std::string_view systemLanguage,
                                                   std::string_view systemCountry) {
  return platform::format("%@/%@ (%@; U; CPU %@ %@ like Mac OS X; %@-%@)", product, version, deviceModel, systemName,
                          systemVersion, systemLanguage, systemCountry);
}

std::string LMAHitUtil::systemLanguage() { return systemLanguageFromLanguages(platform::preferredLanguages()); }

std::string LMAHitUtil::systemLanguageFromLanguages(const std::vector<std::string>& languages) {
  // An empty preference list falls back to "en"; otherwise only the first language is used,
  // lowered.
  return languages.empty() ? std::string("en") : platform::toLowerAscii(languages.front());
}

std::string LMAHitUtil::systemCountry() { return platform::toLowerAscii(platform::currentCountryCode()); }

std::string LMAHitUtil::systemCountryFromLocale(std::string_view locale) {
  return platform::toLowerAscii(platform::countryCodeOfLocale(locale));
}

std::string LMAHitUtil::systemScreenResolution() {
  const auto size = mainScreenSizeProvider().get();
  // With no size installed the provider gives nothing, and the resolution reads "0x0".
  if (!size) return "0x0";
  // Each side is truncated before the int cast, so 768.9 by 1024.5 gives "768x1024".
  return platform::format("%dx%d", static_cast<int>(std::trunc(size->width)),
                          static_cast<int>(std::trunc(size->height)));
}

platform::Provider<std::optional<platform::Size>>& LMAHitUtil::mainScreenSizeProvider() {
  // Deliberately never destroyed: hits are made until the process ends.
  static auto* provider = new platform::Provider<std::optional<platform::Size>>();
  return *provider;
}

std::string LMAHitUtil::systemScreenColorDepth() { return "24-bit"; }

std::int64_t LMAHitUtil::millisecondsElapsedFrom(platform::Date from, platform::Date to) {
  // The difference in seconds is scaled to milliseconds and truncated toward zero, so 0.0019 s
  // gives 1 and -2.5 s gives -2500.
  return static_cast<std::int64_t>(std::trunc(to.secondsSince(from) * 1000.0));
}

std::uint32_t LMAHitUtil::gaHash(std::string_view text) {
  if (text.empty()) return 1;
  std::uint32_t h = 0;
  auto heads = composedCharacterHeads(text);
  // Heads are folded from last to first. Each step shifts h left by 6 within 28 bits, adds the
  // unit and the unit shifted by 14, then xors the bits from 21 up, masked to seven, back into the
  // low bits. For "a": 97 + 97 × 16384 = 1589345, which is below 2^21, so the xor leaves it
  // unchanged.
  for (auto it = heads.rbegin(); it != heads.rend(); ++it) {
    const std::uint32_t c = *it;
    h = ((h << 6) & 0x0FFFFFC0) + c + (c << 14);
    h ^= (h >> 21) & 0x7F;
  }
  return h;
}

std::string LMAHitUtil::generateClientId() { return platform::toLowerAscii(platform::uuidString()); }

}  // namespace fv
