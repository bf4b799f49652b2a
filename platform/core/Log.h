#pragma once
// The platform log: one call writes one line to the current sink, which is
// standard error unless replaced. Lines from several threads never mix: the
// sink is called under a lock, one line at a time. LogCapture swaps in a
// collecting sink for the length of a scope, for tests.
//
// Easy to get wrong: secrets never go into a line as they are. Pass them
// through redact(), and pass JSON bodies that may carry credentials through
// redactJsonMembers() before logging them. A sink must not log itself.

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/Mutex.h"

namespace platform {

// Receives each line without its trailing line break.
using LogSink = std::function<void(std::string_view line)>;

// Writes one line; a single trailing line break in `text` is dropped.
void log(std::string_view text);

// The sink that drops every line. While it is installed, logf() formats
// nothing, and a caller that builds a costly line itself can ask
// isLogging() first: a program that keeps no log pays nothing for it.
void discardLogLine(std::string_view line);
// False while discardLogLine is the sink.
bool isLogging();

template <class... Args>
void logf(std::string_view formatString, const Args&... args) {
  if (!isLogging()) return;
  log(platform::format(formatString, args...));
}

// Writes the line only the first time this exact text is logged so in the
// process: for a condition that holds on every use (a setting that is not
// configured), so that it is said once rather than on each use.
void logOnce(std::string_view text);

template <class... Args>
void logfOnce(std::string_view formatString, const Args&... args) {
  logOnce(platform::format(formatString, args...));
}

// Installs `sink` for every later line and returns the one it replaces; an
// empty sink means standard error.
LogSink setLogSink(LogSink sink);

// Collects the lines logged while it lives instead of writing them anywhere,
// then puts the previous sink back. Once-only lines are heard afresh while it
// lives (the record of what was said is put back after). Captures nest;
// destroy them in reverse order of creation.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some captured line contains `text`.
  bool contains(std::string_view text) const;
  void clear();

 private:
  mutable Mutex mutex_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
  LogSink previous_;
  std::set<std::string, std::less<>> previousSaid_;
};

// The fixed mask that stands for a secret in logs and descriptions. It is
// the same for every secret, so it tells nothing about length or content.
inline constexpr std::string_view kRedactedMask = "********";
std::string redact(std::string_view secret);

// The JSON text with the value of every member named in `names` (compared
// without regard to ASCII case, at any depth) replaced by the quoted mask.
// Works on partial or malformed text too: a value cut off at the end is
// masked to the end.
std::string redactJsonMembers(std::string_view json, std::initializer_list<std::string_view> names);
std::string redactJsonMembers(std::string_view json, const std::vector<std::string>& names);

}  // namespace platform
