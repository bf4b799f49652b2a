#pragma once
// LMA is the analytics library's entry point. So far it holds the
// process-wide pieces the rest of the library stands on: the logger that
// every analytics diagnostic goes to, the analytics thread "LMAThread", on
// which the hit store, the dispatcher and collection requests do their work,
// and the user's opt-out. The trackers and settings of the entry point join
// them here.
//
// Every analytics diagnostic is one line, "LumoAnalytics 3.06 <function>
// (<file>:<line>): <message>", written through lmaLogError() and its
// siblings below, which take the function, file and line from the call
// site.
//
// Easy to get wrong: the analytics thread is never stopped. Work handed to
// it must not wait for the thread that handed it over (see Thread.h).

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "analytics/LMALogger.h"
#include "platform/core/Format.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/Thread.h"

namespace fv {

class LMA {
 public:
  static constexpr std::string_view kLibraryName = "LumoAnalytics";
  static constexpr std::string_view kVersion = "3.06";

  LMA() = delete;

  // The analytics logger: an LMADefaultLogger until replaced; nullptr
  // silences the library. Any thread; a replacement never frees a logger
  // another thread is using.
  static std::shared_ptr<LMALogger> sharedLogger();
  static void setLogger(std::shared_ptr<LMALogger> logger);

  // The analytics thread, started on first use (thread-safely) and never
  // stopped.
  static platform::Thread& thread();

  // The user's opt-out, false at start: while it is on, no hit is stored,
  // and turning it on deletes the stored ones (the dispatcher observes it).
  // Observers run on the thread that sets it.
  static platform::Observable<bool>& optOut();
};

// Where a diagnostic is written: made from the format text at the call, so
// that the call's function, file and line come with it.
struct LMALogSite {
  LMALogSite(const char* formatText, std::source_location site = std::source_location::current())
      : format(formatText), where(site) {}
  std::string_view format;
  std::source_location where;
};

// "LumoAnalytics 3.06 <function> (<file name>:<line>): <message>".
std::string lmaLogLine(std::string_view function, std::string_view file, unsigned line, std::string_view message);

// Writes the line for `message` to LMA::sharedLogger() at `level`
// (LMALogLevel).
void lmaLog(unsigned level, const std::source_location& where, std::string_view message);
// Whether the current logger shows messages at `level`; a message it would
// drop is not even formatted.
bool lmaLogs(unsigned level);

template <class... Args>
void lmaLogError(LMALogSite site, const Args&... args) {
  if (lmaLogs(LMALogLevel::Error)) lmaLog(LMALogLevel::Error, site.where, platform::format(site.format, args...));
}
template <class... Args>
void lmaLogWarning(LMALogSite site, const Args&... args) {
  if (lmaLogs(LMALogLevel::Warning)) lmaLog(LMALogLevel::Warning, site.where, platform::format(site.format, args...));
}
template <class... Args>
void lmaLogInfo(LMALogSite site, const Args&... args) {
  if (lmaLogs(LMALogLevel::Info)) lmaLog(LMALogLevel::Info, site.where, platform::format(site.format, args...));
}
template <class... Args>
void lmaLogVerbose(LMALogSite site, const Args&... args) {
  if (lmaLogs(LMALogLevel::Verbose)) lmaLog(LMALogLevel::Verbose, site.where, platform::format(site.format, args...));
}

}  // namespace fv
