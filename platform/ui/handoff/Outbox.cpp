/*
 * Outbox decides where composer output lands and under which name. Outside names are cut to their
 * last component, stripped of control bytes and, when confined, capped at 120 bytes.
 * numberedPathIn then puts a counter in front so that each file gets a fresh name in its folder.
 * write() stores one file atomically with mode 0600. writeText() writes the attachment files first
 * and then a text file that names them after its header lines.
 */
#include "platform/ui/handoff/Outbox.h"

#include <cmath>
#include <filesystem>

#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/net/HttpDate.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"

namespace platform {

namespace {

// The byte cap for confined names, and the highest counter numberedPathIn will use.
constexpr std::size_t kMaxNameBytes = 120;
constexpr int kMaxNumber = 99999;

}  // namespace

namespace {

// Keeps what follows the last '/' or '\', with UTF-8 repaired and control bytes and DEL dropped,
// trimmed and then cut to maxBytes. For example "../docs/Re\tport.pdf" gives "Report.pdf".
std::string printableOrEmpty(std::string_view name, std::size_t maxBytes) {
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string kept;
  for (char c : toValidUtf8(name)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    kept += c;
  }
  kept = std::string(utf8Prefix(trim(kept), maxBytes));
  // "." and ".." would name the folder or its parent, so they become empty and the caller's
  // fallback is used.
  if (kept == "." || kept == "..") kept.clear();
  return kept;
}

}  // namespace

std::string printableFileName(std::string_view name, std::string_view fallback) {
  // npos means no length cap, which suits names that are only shown.
  std::string kept = printableOrEmpty(name, std::string::npos);
  return kept.empty() ? std::string(fallback) : kept;
}

std::string confinedFileName(std::string_view name, std::string_view fallback) {
  std::string kept = printableOrEmpty(name, kMaxNameBytes);
  return kept.empty() ? std::string(fallback) : kept;
}

Result<std::string> numberedPathIn(const std::string& directory, std::string_view name) {
  // The folder and any missing parents are made with mode 0700; a failure is returned as the
  // result.
  FERRO_TRY(FileManager::createDirectory(directory, Intermediates::Create, 0700));
  const std::string confined = confinedFileName(name, "file");
  // One counter for the folder: the next after the highest taken.
  int next = 1;
  if (auto names = FileManager::contentsOfDirectory(directory)) {
    for (const auto& existing : *names) {
      // Only names with digits before their first dash count, so files without a counter prefix
      // cannot raise it.
      const auto dash = existing.find('-');
      if (dash == std::string::npos || dash == 0) continue;
      // With "0003-a.txt" and "0010-b.txt" present, next is 11 and the path is "0011-<name>".
      // Numbers at or above 99999 are left out, which keeps next within the range.
      if (auto n = parseInt64(std::string_view(existing).substr(0, dash)); n && *n >= next && *n < kMaxNumber)
        next = static_cast<int>(*n) + 1;
    }
  }
  for (int n = next; n <= kMaxNumber; ++n) {
    // %04d pads to four digits but does not cut, so 12345 shows as "12345".
    std::string path = format("%@/%04d-%@", directory, n, confined);
    if (!FileManager::attributes(path)) return path;  // nothing there, not even a dangling link
  }
  // Reached only when every counter from next up to 99999 already names something.
  return Error(kCocoaErrorDomain, cocoa_error::kFileWriteUnknown,
               Dictionary{{kLocalizedDescriptionKey, "no free numbered name for " + confined + " in " + directory}});
}

std::string Outbox::directory() { return Sandbox::current()->libraryDirectory() + "/Outbox"; }

Result<std::string> Outbox::write(std::string_view name, ByteView bytes) {
  auto path = FERRO_TRY(numberedPathIn(directory(), name));
  FERRO_TRY(FileManager::writeAtomically(path, std::span(bytes.data(), bytes.size()), 0600));
  return path;
}

Result<std::vector<std::string>> Outbox::writeText(std::string_view name, const std::vector<std::string>& headerLines,
                                                   std::string_view fileLabel,
                                                   const std::vector<std::pair<std::string, Bytes>>& files,
                                                   std::string_view body) {
  std::vector<std::string> written;
  // Any failed write returns its error at once, and files written before it stay in the folder.
  for (const auto& [fileName, bytes] : files) {
    auto path = FERRO_TRY(write(fileName, ByteView(bytes)));
    written.push_back(path);
  }
  std::string text;
  for (const auto& line : headerLines) text += line + "\n";
  for (const auto& path : written)
    text += std::string(fileLabel) + ": " + std::filesystem::path(path).filename().string() + "\n";
  text.append("\n").append(body).append("\n");
  auto path = FERRO_TRY(write(name, ByteView(text)));
  written.insert(written.begin(), path);
  return written;
}

std::string Outbox::dateNow() {
  // Floors to whole seconds, so 1400000000.9 dates as 1400000000.
  return formatHttpDate(static_cast<std::int64_t>(std::floor(Clock::current()->now().secondsSince1970)));
}

}  // namespace platform
