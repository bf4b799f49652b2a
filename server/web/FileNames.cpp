#include "server/web/FileNames.h"

#include <algorithm>
#include <array>
#include <set>

#include "platform/core/Strings.h"

namespace fvserver::web {
namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxExtensionBytes = 32;
constexpr std::string_view kReplacedAscii = "/\\<>:\"|?*";

// Characters that reorder the text around them: "photo\u202Egpj.exe" shows
// as "photoexe.jpg".
bool isDirectionControl(char32_t c) {
  return c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x061c;
}

char32_t decodeAt(std::string_view text, size_t at, size_t length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1fu) << 6) | (byte(1) & 0x3fu);
    case 3: return ((byte(0) & 0x0fu) << 12) | ((byte(1) & 0x3fu) << 6) | (byte(2) & 0x3fu);
    default:
      return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3fu) << 12) | ((byte(2) & 0x3fu) << 6) | (byte(3) & 0x3fu);
  }
}

bool isReservedDeviceName(std::string_view name) {
  std::string stem = platform::toLowerAscii(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const std::array<std::string_view, 4> plain{"con", "prn", "aux", "nul"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}

// "name.ext" -> {"name", ".ext"}; a leading dot is part of the name.
std::pair<std::string, std::string> splitExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string safeFileName(std::string_view name) {
  const std::string text = platform::replaceControlCharacters(platform::toValidUtf8(name), '_');
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = std::max<size_t>(platform::utf8SequenceLength(text.substr(i)), 1);
    const char32_t c = decodeAt(text, i, std::min(length, text.size() - i));
    if ((length == 1 && kReplacedAscii.find(text[i]) != std::string_view::npos) || isDirectionControl(c)) {
      out += '_';
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  // Windows drops trailing dots and spaces, which would make "a." and "a" one file.
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(0, 1);
  if (out.empty()) return "file";
  // (A new string rather than insert(0, ...), which GCC 12 at -O3 warns about wrongly.)
  if (isReservedDeviceName(out)) out = "_" + out;
  if (out.size() > kMaxNameBytes) {
    auto [stem, extension] = splitExtension(out);
    out = std::string(platform::utf8Prefix(stem, kMaxNameBytes - extension.size())) + extension;
  }
  return out;
}

std::vector<std::string> distinctNames(std::vector<std::string> names) {
  std::set<std::string> taken;
  for (auto& name : names) {
    name = safeFileName(name);
    if (taken.insert(platform::toLowerAscii(name)).second) continue;
    auto [stem, extension] = splitExtension(name);
    // Room for " (NNNNNNN)" within the longest name.
    stem = std::string(platform::utf8Prefix(stem, kMaxNameBytes - extension.size() - 12));
    for (size_t number = 2;; ++number) {
      std::string candidate = stem + " (" + std::to_string(number) + ")" + extension;
      if (taken.insert(platform::toLowerAscii(candidate)).second) {
        name = std::move(candidate);
        break;
      }
    }
  }
  return names;
}

std::string attachmentDisposition(std::string_view name) {
  const std::string safe = safeFileName(name);
  std::string fallback;
  for (size_t i = 0; i < safe.size();) {
    const size_t length = std::max<size_t>(platform::utf8SequenceLength(std::string_view(safe).substr(i)), 1);
    const char c = safe[i];
    fallback += length == 1 && c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%' ? c : '_';
    i += length;
  }
  // RFC 5987's attr-char: letters, digits and !#$&+-.^_`|~ stay; the rest is escaped.
  static constexpr std::string_view kAttrChar = "!#$&+-.^_`|~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : safe) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || platform::isAsciiDigit(c) ||
        kAttrChar.find(c) != std::string_view::npos) {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + escaped;
}

}  // namespace fvserver::web
