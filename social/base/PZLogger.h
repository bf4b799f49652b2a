#pragma once
// PZLogger is the social-network client's diagnostic log. Every entry
// belongs to a logging behaviour (a short name such as "pz_requests") and is
// written only when PZSettings enables that behaviour. A logger object
// collects a multi-line entry for one request or connection and writes it in
// one go; the class methods write single entries, measure durations between
// a tagged start and a later entry, and number loggers and connections.
// Before anything is written, registered secrets (access tokens) are
// replaced by their placeholder, and entries longer than 10000 UTF-16 units
// are cut. Output goes to the platform log, prefixed "PZSDKLog: ".
//
// Threads: a logger object belongs to one thread at a time; the class
// methods, the serial counter and the two tables are safe from any thread
// (the disk cache's queue and the main thread both log).
//
// Easy to get wrong: a logger's activity is fixed when it is made, from the
// behaviours enabled then. Secrets are registered whatever is enabled, so
// that a behaviour switched on later still masks the tokens sent earlier.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Format.h"

namespace fv {

// The logging behaviours.
inline constexpr const char* kPZLoggingBehaviorDeveloperErrors = "developer_errors";
inline constexpr const char* kPZLoggingBehaviorAccessTokens = "include_access_tokens";
inline constexpr const char* kPZLoggingBehaviorPZRequests = "pz_requests";
inline constexpr const char* kPZLoggingBehaviorPZURLConnections = "pzurl_connections";
inline constexpr const char* kPZLoggingBehaviorPerformanceCharacteristics = "perf_characteristics";
inline constexpr const char* kPZLoggingBehaviorSessionStateTransitions = "state_transitions";
inline constexpr const char* kPZLoggingBehaviorInformational = "informational";
inline constexpr const char* kPZLoggingBehaviorAppEvents = "app_events";

// What the connections put in place of an access token.
inline constexpr const char* kPZAccessTokenReplacement = "ACCESS_TOKEN_REMOVED";

class PZLogger {
 public:
  // Entries longer than this many UTF-16 units are cut.
  static constexpr std::size_t kMaxEntryLength = 10000;
  // Start times kept before a warning that some are never consumed.
  static constexpr std::size_t kStartTimeWarningThreshold = 1000;

  explicit PZLogger(std::string loggingBehavior);
  PZLogger(const PZLogger&) = delete;
  PZLogger& operator=(const PZLogger&) = delete;

  const std::string& loggingBehavior() const { return behavior_; }
  bool isActive() const { return active_; }
  // The collected text; empty for an inactive logger.
  const std::string& contents() const { return contents_; }
  // 0 for an inactive logger.
  std::uint64_t loggerSerialNumber() const { return serial_; }

  // Each does nothing for an inactive logger.
  void appendString(std::string_view text);
  template <class... Args>
  void appendFormat(std::string_view format, const Args&... args) {
    if (active_) contents_ += platform::format(format, args...);
  }
  // "  key:<tab>value" and a line end, only when the value is not empty.
  void appendKey(std::string_view key, std::string_view value);
  void setContents(std::string text);
  // Writes the entry (secrets replaced, cut when too long) and empties it.
  void emitToNSLog();

  // --- Class methods, any thread.

  // 1111, 1112, ...: loggers and URL connections number themselves with it.
  static std::uint64_t newSerialNumber();
  static void singleShotLogEntry(std::string_view behavior, std::string_view text);
  // Formats only when the behaviour is enabled.
  template <class... Args>
  static void singleShotLogEntryFormat(std::string_view behavior, std::string_view format, const Args&... args) {
    if (isEnabled(behavior)) singleShotLogEntry(behavior, platform::format(format, args...));
  }
  // Remembers now (in milliseconds) under `tag` when the behaviour is on.
  static void registerCurrentTime(std::string_view behavior, std::uint64_t tag);
  // Writes the formatted text followed by "<elapsed> msec" and forgets the
  // tag; nothing when no start is stored under it.
  template <class... Args>
  static void singleShotLogEntryTimestamp(std::string_view behavior, std::uint64_t tag, std::string_view format,
                                          const Args&... args) {
    if (!isEnabled(behavior)) return;
    if (auto elapsed = takeElapsedMilliseconds(tag)) {
      singleShotLogEntry(behavior, platform::format("%@%lu msec", platform::format(format, args...), *elapsed));
    }
  }
  // Writes `text` whatever is enabled, registered secrets replaced: for the
  // few lines the client always writes.
  static void logAlways(std::string_view text);
  // Every later entry shows `replacement` in place of `text`; no
  // replacement removes the record.
  static void registerStringToReplace(std::string text, std::optional<std::string> replacement);

  // Back to a fresh process: counter at 1111, no replacements, no start
  // times. For tests.
  static void reset();

 private:
  static bool isEnabled(std::string_view behavior);
  static std::optional<std::uint32_t> takeElapsedMilliseconds(std::uint64_t tag);

  const std::string behavior_;
  const bool active_;
  std::string contents_;
  std::uint64_t serial_ = 0;
};

}  // namespace fv
