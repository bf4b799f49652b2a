/*
 * Implements the diagnostic log. A logger buffers text only if its behaviour was enabled when it
 * was built, and emitToNSLog writes it after masking registered texts and cutting it to 10000
 * UTF-16 units. An atomic counter hands out serial numbers, and one mutex guards the replacement
 * list and the tagged start times. The mutex is never held while a line is written, because
 * writing masks texts and so takes the same mutex.
 */
#include "social/base/PZLogger.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "social/base/PZSettings.h"
#include "social/base/PZUtility.h"

namespace fv {

namespace {

// The first serial number handed out, and the value reset() restores.
constexpr std::uint64_t kFirstSerialNumber = 1111;

std::atomic<std::uint64_t> serialCounter{kFirstSerialNumber};

// Both tables sit behind one mutex, so masking and timing from different threads never see a
// half-updated list or map.
struct LoggerTables {
  std::mutex mutex;
  // Texts to replace, longest first (equal lengths in registration order), so
  // that a token containing a shorter registered one is masked whole.
  std::vector<std::pair<std::string, std::string>> replacements;
  // Start times in milliseconds by tag.
  std::map<std::uint64_t, std::uint32_t> startTimes;
};

// A function-local static is built on first use, and the language makes that first build safe from
// concurrent callers.
LoggerTables& loggerTables() {
  static LoggerTables instance;
  return instance;
}

// One pass from left to right; at each position the longest registered text
// that starts there is replaced, and the replacement itself is not searched
// again.
std::string replaceRegisteredTexts(const std::string& text) {
  // Matching entries are copied under the lock so the scan below runs unlocked. They keep their
  // longest-first order, so the first match at a position is the longest. Example: with "xxabcyy"
  // and "abc" registered, "xxabc" copies "xx", then "abc" becomes its replacement.
  std::vector<std::pair<std::string, std::string>> present;
  {
    auto& t = loggerTables();
    std::lock_guard lock(t.mutex);
    for (const auto& entry : t.replacements) {
      if (text.find(entry.first) != std::string::npos) present.push_back(entry);
    }
  }
  if (present.empty()) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [from, to] : present) {
      if (text.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

PZLogger::PZLogger(std::string loggingBehavior)
    : behavior_(std::move(loggingBehavior)), active_(isEnabled(behavior_)) {
  // Only active loggers take a number, so inactive ones leave the sequence unbroken.
  if (active_) serial_ = newSerialNumber();
}

void PZLogger::appendString(std::string_view text) {
  if (active_) contents_ += text;
}

void PZLogger::appendKey(std::string_view key, std::string_view value) {
  if (active_ && !value.empty()) contents_ += platform::format("  %@:\t%@\n", key, value);
}

void PZLogger::setContents(std::string text) {
  if (active_) contents_ = std::move(text);
}

void PZLogger::emitToNSLog() {
  if (!active_) return;
  std::string text = replaceRegisteredTexts(contents_);
  // Length is counted in UTF-16 units, not bytes; the prefix keeps whole characters, so a pair
  // that would cross the limit is dropped entirely.
  if (platform::utf16Length(text) > kMaxEntryLength) {
    text = platform::format("TRUNCATED: %@", platform::utf16Prefix(text, kMaxEntryLength));
  }
  platform::log(platform::format("PZSDKLog: %@", text));
  // Emptied so the same logger can collect and write another entry.
  contents_.clear();
}

// fetch_add returns the value before the increment, so the first call answers 1111.
std::uint64_t PZLogger::newSerialNumber() { return serialCounter.fetch_add(1); }

void PZLogger::singleShotLogEntry(std::string_view behavior, std::string_view text) {
  if (!isEnabled(behavior)) return;
  // This temporary logger also takes a serial number.
  PZLogger logger{std::string(behavior)};
  logger.appendString(text);
  logger.emitToNSLog();
}

void PZLogger::logAlways(std::string_view text) {
  platform::log(replaceRegisteredTexts(std::string(text)));
}

void PZLogger::registerCurrentTime(std::string_view behavior, std::uint64_t tag) {
  if (!isEnabled(behavior)) return;
  bool crowded = false;
  {
    auto& t = loggerTables();
    std::lock_guard lock(t.mutex);
    // Checked before inserting, so the warning comes with the 1001st outstanding start, once 1000
    // are already stored.
    crowded = t.startTimes.size() >= kStartTimeWarningThreshold;
    // Registering a tag that is still outstanding restarts its timing.
    t.startTimes.insert_or_assign(tag, PZUtility::currentTimeInMilliseconds());
  }
  // Written after the lock is released: writing masks texts, which locks the same mutex, and the
  // mutex is not recursive.
  if (crowded) {
    singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors,
                       "Unexpectedly large number of outstanding perf logging start times, something is likely wrong.");
  }
}

std::optional<std::uint32_t> PZLogger::takeElapsedMilliseconds(std::uint64_t tag) {
  std::uint32_t start = 0;
  {
    auto& t = loggerTables();
    std::lock_guard lock(t.mutex);
    auto found = t.startTimes.find(tag);
    if (found == t.startTimes.end()) return std::nullopt;
    start = found->second;
    // Erased as it is read, so a second timestamp entry for the tag writes nothing.
    t.startTimes.erase(found);
  }
  // Unsigned arithmetic: a reading that wrapped around still gives the span.
  return static_cast<std::uint32_t>(PZUtility::currentTimeInMilliseconds() - start);
}

void PZLogger::registerStringToReplace(std::string text, std::optional<std::string> replacement) {
  // An empty text would match at every position without advancing the scan.
  if (text.empty()) return;
  auto& t = loggerTables();
  std::lock_guard lock(t.mutex);
  auto& list = t.replacements;
  // Any earlier record for the text goes first, so each text has at most one replacement.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == text; }),
             list.end());
  if (!replacement) return;
  // Inserted before the first strictly shorter entry, after equal lengths, which keeps them in
  // registration order.
  auto at = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first.size() < text.size(); });
  list.emplace(at, std::move(text), std::move(*replacement));
}

void PZLogger::reset() {
  serialCounter = kFirstSerialNumber;
  auto& t = loggerTables();
  std::lock_guard lock(t.mutex);
  t.replacements.clear();
  t.startTimes.clear();
}

bool PZLogger::isEnabled(std::string_view behavior) { return PZSettings::isLoggingBehaviorEnabled(behavior); }

}  // namespace fv
