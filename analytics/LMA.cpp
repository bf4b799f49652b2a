#include "analytics/LMA.h"

#include "analytics/SharedSlot.h"

namespace fv {

namespace {

SharedSlot<LMALogger>& loggerSlot() {
  static SharedSlot<LMALogger> slot(std::make_shared<LMADefaultLogger>());
  return slot;
}

std::string_view fileName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::shared_ptr<LMALogger> LMA::sharedLogger() { return loggerSlot().load(); }

void LMA::setLogger(std::shared_ptr<LMALogger> logger) { loggerSlot().exchange(std::move(logger)); }

platform::Thread& LMA::thread() {
  // Deliberately never destroyed: work may be handed to the thread until the
  // process ends, from threads that outlive static destruction.
  static platform::Thread* analytics = [] {
    auto* thread = new platform::Thread("LMAThread");
    thread->start();
    return thread;
  }();
  return *analytics;
}

platform::Observable<bool>& LMA::optOut() {
  static platform::Observable<bool> flag(false);
  return flag;
}

std::string lmaLogLine(std::string_view function, std::string_view file, unsigned line, std::string_view message) {
  return platform::format("%@ %@ %s (%@:%d): ", LMA::kLibraryName, LMA::kVersion, function, fileName(file), line) +
         std::string(message);
}

bool lmaLogs(unsigned level) {
  auto logger = LMA::sharedLogger();
  return logger && logger->logLevel() >= level;
}

void lmaLog(unsigned level, const std::source_location& where, std::string_view message) {
  auto logger = LMA::sharedLogger();
  if (!logger) return;
  std::string line = lmaLogLine(where.function_name(), where.file_name(), where.line(), message);
  switch (level) {
    case LMALogLevel::Error: logger->error(line); break;
    case LMALogLevel::Warning: logger->warning(line); break;
    case LMALogLevel::Info: logger->info(line); break;
    default: logger->verbose(line); break;
  }
}

}  // namespace fv
