/*
 * Makes names a sender supplies fit to save or offer. safeFileName runs one component through a
 * fixed order: valid UTF-8, control and reserved characters to '_', unseen characters written out,
 * trailing dots and spaces and leading spaces trimmed, empty made "file", device names prefixed,
 * then a cut to 255 bytes. safeFilePath applies it to each '/'-separated part, and distinctNames
 * and attachmentDisposition start from those results. distinctNames carries its sets from one name
 * to the next, so earlier names keep their form and later ones are renamed.
 */
#include "server/web/FileNames.h"

#include <algorithm>
#include <array>
#include <set>

#include "platform/core/Strings.h"

namespace fvserver::web {
namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxDownloadNameBytes = 200;
constexpr size_t kMaxPathDepth = 32;
constexpr size_t kMaxPathBytes = 1024;
constexpr size_t kMaxExtensionBytes = 32;
constexpr std::string_view kReplacedAscii = "/\\<>:\"|?*";

// Looks at the part before the first dot, lowercased, with trailing spaces dropped. "CON .txt"
// gives "con" and "COM1.log" gives "com1", both reserved, while "console.txt" gives "console",
// which is not.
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
  // The last dot splits, so "a.tar.gz" gives {"a.tar", ".gz"}. A dot at 0, or an extension over 32
  // bytes with the dot included, counts as no extension; this also keeps the subtraction in
  // shortened and numbered from wrapping.
  if (dot == std::string::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// `name` in at most `most` bytes, its extension kept, cut on a character boundary.
std::string shortened(const std::string& name, size_t most) {
  if (name.size() <= most) return name;
  auto [stem, extension] = splitExtension(name);
  // For 300 'a's plus ".txt" with most at 255, the stem is cut to 251 bytes.
  return std::string(platform::utf8Prefix(stem, most - extension.size())) + extension;
}

// A name with its number: "a.txt", 2 -> "a (2).txt", within the longest name.
std::string numbered(const std::string& name, size_t number) {
  auto [stem, extension] = splitExtension(name);
  const std::string suffix = " (" + std::to_string(number) + ")";
  // For "a.txt" and 2 the suffix is " (2)", four bytes, so the stem may keep up to 255 - 4 - 4 =
  // 247 bytes.
  return std::string(platform::utf8Prefix(stem, kMaxNameBytes - extension.size() - suffix.size())) + suffix + extension;
}

}  // namespace

std::string safeFileName(std::string_view name) {
  const std::string text = platform::replaceControlCharacters(platform::toValidUtf8(name), '_');
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // The length is at least 1, so the loop always advances. Only single-byte characters are
    // checked against the replaced set.
    const size_t length = std::max<size_t>(platform::utf8SequenceLength(std::string_view(text).substr(i)), 1);
    if (length == 1 && kReplacedAscii.find(text[i]) != std::string_view::npos) {
      out += '_';
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  // Shown, not dropped: "notes\u200b.txt" must not pass for "notes.txt",
  // nor "photo\u202egpj.exe" for "photoexe.jpg".
  out = platform::withInvisibleCharactersShown(out);
  // Windows drops trailing dots and spaces, which would make "a." and "a" one file.
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(0, 1);
  // ".." and " . " reach here empty, since every character was stripped as a trailing dot or
  // space.
  if (out.empty()) return "file";
  // (A new string rather than insert(0, ...), which GCC 12 at -O3 warns about wrongly.)
  if (isReservedDeviceName(out)) out = "_" + out;
  // The cut comes last, so a '_' added for a device name counts within the 255 bytes.
  return shortened(out, kMaxNameBytes);
}

std::string safeFilePath(std::string_view name) {
  std::vector<std::string> parts;
  for (const auto& part : platform::split(name, "/")) {
    const std::string_view trimmed = platform::trimView(part);
    // The trimmed copy is used only to decide: " .. " is dropped, while a kept part goes to
    // safeFileName untrimmed, and safeFileName trims it itself. Backslashes are not separators
    // here; safeFileName turns them into '_'.
    if (trimmed.empty() || trimmed == "." || trimmed == "..") continue;
    parts.push_back(safeFileName(part));
  }
  if (parts.empty()) return "file";
  auto bytes = [&] {
    size_t total = parts.size() - 1;
    for (const auto& part : parts) total += part.size();
    return total;
  };
  while (parts.size() > 1 && (parts.size() > kMaxPathDepth || bytes() > kMaxPathBytes)) parts.erase(parts.begin());
  return platform::join(parts, "/");
}

std::vector<std::string> distinctNames(std::vector<std::string> names) {
  std::set<std::string> files;
  std::set<std::string> folders;
  for (auto& name : names) {
    name = safeFilePath(name);
    // Folders of the path, outermost first, folded as they are compared.
    std::vector<std::string> prefixes;
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      prefixes.push_back(platform::foldedForComparison(name.substr(0, slash)));
    }
    // A path under an earlier file cannot be saved as it stands, so it keeps only its leaf: after
    // "dir", "Dir/one.txt" becomes "one.txt".
    if (std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& folder) { return files.contains(folder); })) {
      name = name.substr(name.rfind('/') + 1);
      prefixes.clear();
    }
    const auto leafAt = name.rfind('/');
    const std::string folder = leafAt == std::string::npos ? "" : name.substr(0, leafAt + 1);
    const std::string leaf = name.substr(folder.size());
    std::string candidate = name;
    // Tries "name (2)", "name (3)", … on the leaf only, keeping the folder, until the folded path
    // is neither a file nor a folder already taken.
    for (size_t number = 2;; ++number) {
      const std::string folded = platform::foldedForComparison(candidate);
      if (!files.contains(folded) && !folders.contains(folded)) {
        files.insert(folded);
        break;
      }
      candidate = folder + numbered(leaf, number);
    }
    name = std::move(candidate);
    // Folders are recorded only after the name is placed, so a path never collides with its own
    // folders.
    folders.insert(prefixes.begin(), prefixes.end());
  }
  return names;
}

std::string attachmentDisposition(std::string_view name) {
  const std::string safe = shortened(safeFileName(name), kMaxDownloadNameBytes);
  std::string fallback;
  for (size_t i = 0; i < safe.size();) {
    const size_t length = std::max<size_t>(platform::utf8SequenceLength(std::string_view(safe).substr(i)), 1);
    const char c = safe[i];
    // Writes one '_' per character whatever its byte length, so "日本.txt" gives "__.txt".
    fallback += length == 1 && c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%' ? c : '_';
    i += length;
  }
  // RFC 5987's attr-char: letters, digits and !#$&+-.^_`|~ stay; the rest is escaped.
  static constexpr std::string_view kAttrChar = "!#$&+-.^_`|~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  // Escapes byte by byte, so é becomes %C3%A9 and a space becomes %20.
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
