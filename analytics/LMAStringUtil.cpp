#include "analytics/LMAStringUtil.h"

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"

namespace fv {

namespace {

// Characters a URL may carry that the collection protocol escapes as well.
// The typographic apostrophe is not ASCII, so it is escaped with every
// other non-ASCII byte; the ASCII apostrophe is not in the set and passes.
constexpr std::string_view kEscapedReserved = ":/?#[]@!$&()*+,;=";

std::string withoutTrailingZeros(std::string text) {
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text;
}

}  // namespace

std::string LMAStringUtil::percentEncode(std::string_view text) {
  // A "%" of the text is escaped as "%25", so every "%20" of the result
  // stands for a space.
  return platform::replaceAll(platform::percentEscape(text, kEscapedReserved), "%20", "+");
}

std::optional<std::string> LMAStringUtil::percentDecode(std::string_view text) {
  return platform::percentUnescape(platform::replaceAll(text, "+", " "));
}

std::string LMAStringUtil::stripLeadingAmpersand(std::string_view key) {
  if (key.starts_with('&')) key.remove_prefix(1);
  return std::string(key);
}

std::string LMAStringUtil::urlParams(std::string_view url) {
  auto question = url.find('?');
  return question == std::string_view::npos ? std::string() : std::string(url.substr(question + 1));
}

platform::Dictionary LMAStringUtil::decodeParametersFromQuery(std::string_view query) {
  platform::Dictionary parameters;
  for (const auto& piece : platform::split(query, "&")) {
    if (piece.empty()) continue;
    auto equals = piece.find('=');
    auto key = percentDecode(std::string_view(piece).substr(0, equals));
    auto value = equals == std::string::npos ? std::optional<std::string>("")
                                             : percentDecode(std::string_view(piece).substr(equals + 1));
    if (key && value) parameters.set(std::move(*key), std::move(*value));
  }
  return parameters;
}

std::optional<platform::Dictionary> LMAStringUtil::decodeParametersFromUrl(std::string_view url) {
  auto parsed = platform::Url::parse(url);
  if (!parsed) return std::nullopt;
  if (!parsed->query()) return platform::Dictionary();
  return decodeParametersFromQuery(*parsed->query());
}

std::string LMAStringUtil::trim(std::string_view text) { return platform::trim(text); }

std::string LMAStringUtil::intString(std::int64_t value) { return platform::format("%lld", value); }

std::string LMAStringUtil::uintString(std::uint64_t value) { return platform::format("%llu", value); }

std::string LMAStringUtil::decimalString(double value, int decimals) {
  std::string text = platform::format("%.*f", decimals, value);
  if (text.find('.') == std::string::npos) return text;
  text = withoutTrailingZeros(std::move(text));
  if (text.ends_with('.')) text.pop_back();
  return text;
}

std::string LMAStringUtil::currencyMicrosString(std::int64_t micros) {
  const char* sign = micros < 0 ? "-" : "";
  // The magnitude is taken unsigned: negating INT64_MIN as a signed value
  // would overflow.
  const std::uint64_t magnitude =
      micros < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
  const std::uint64_t whole = magnitude / 1000000;
  const std::uint64_t fraction = magnitude % 1000000;
  if (fraction == 0) return platform::format("%s%llu", sign, whole);
  std::string digits = withoutTrailingZeros(platform::format("%06llu", fraction));
  if (whole == 0) return platform::format("%s.%@", sign, digits);
  return platform::format("%s%llu.%@", sign, whole, digits);
}

}  // namespace fv
