#pragma once
// Test support for the analytics tests: loggers that record what they are
// given, and scopes that install a logger as the analytics or the tag
// manager's current one and put the previous one back.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "analytics/LMA.h"
#include "analytics/LMALogger.h"
#include "analytics/TAGLog.h"

namespace fvtest {

// One message as a logger received it: its kind ("error", "verbose"...)
// and its text.
struct LoggedMessage {
  std::string kind;
  std::string text;
  friend bool operator==(const LoggedMessage&, const LoggedMessage&) = default;
};

// Keeps every message, whatever its level. Any thread.
class MessageRecord {
 public:
  void add(std::string kind, std::string_view text) {
    std::lock_guard lock(mutex_);
    messages_.push_back({std::move(kind), std::string(text)});
  }
  std::vector<LoggedMessage> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The texts of the messages of one kind.
  std::vector<std::string> texts(std::string_view kind) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& m : messages_)
      if (m.kind == kind) out.push_back(m.text);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedMessage> messages_;
};

class RecordingLMALogger final : public fv::LMALogger, public MessageRecord {
 public:
  void verbose(std::string_view message) override { add("verbose", message); }
  void info(std::string_view message) override { add("info", message); }
  void warning(std::string_view message) override { add("warning", message); }
  void error(std::string_view message) override { add("error", message); }
  unsigned logLevel() const override { return level_; }
  void setLogLevel(unsigned level) override { level_ = level; }

 private:
  std::atomic<unsigned> level_{fv::LMALogLevel::Verbose};
};

class RecordingTAGLogger final : public fv::TAGLogger, public MessageRecord {
 public:
  void error(std::string_view message) override { add("error", message); }
  void warning(std::string_view message) override { add("warning", message); }
  void info(std::string_view message) override { add("info", message); }
  void debug(std::string_view message) override { add("debug", message); }
  void verbose(std::string_view message) override { add("verbose", message); }
  void setLogLevel(int level) override { level_ = level; }
  int logLevel() const override { return level_; }

 private:
  std::atomic<int> level_{fv::TAGLogLevel::Verbose};
};

// Makes `logger` the current one of a logger slot while it lives.
template <class Logger, std::shared_ptr<Logger> (*current)(), void (*install)(std::shared_ptr<Logger>)>
class ScopedLogger {
 public:
  explicit ScopedLogger(std::shared_ptr<Logger> logger) : previous_(current()) { install(std::move(logger)); }
  ~ScopedLogger() { install(previous_); }
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  std::shared_ptr<Logger> previous_;
};

using ScopedLMALogger = ScopedLogger<fv::LMALogger, &fv::LMA::sharedLogger, &fv::LMA::setLogger>;
using ScopedTAGLogger = ScopedLogger<fv::TAGLogger, &fv::TAGLog::logger, &fv::TAGLog::setLogger>;

// Records the analytics library's diagnostics while it lives.
class AnalyticsLogRecorder {
 public:
  AnalyticsLogRecorder() : scope_(logger_) {}
  std::vector<std::string> texts(std::string_view kind) const { return logger_->texts(kind); }
  std::vector<LoggedMessage> messages() const { return logger_->messages(); }
  // True when some message of that kind ends with `text`.
  bool logged(std::string_view kind, std::string_view text) const {
    for (const auto& t : texts(kind))
      if (t.ends_with(text)) return true;
    return false;
  }
  // True when some message of that kind contains `text`.
  bool loggedContaining(std::string_view kind, std::string_view text) const {
    for (const auto& t : texts(kind))
      if (t.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<RecordingLMALogger> logger_ = std::make_shared<RecordingLMALogger>();
  ScopedLMALogger scope_;
};

}  // namespace fvtest
