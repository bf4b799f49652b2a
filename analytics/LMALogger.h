#pragma once
// The analytics library's loggers. The library writes every diagnostic to
// one LMALogger (LMA::sharedLogger(), see LMA.h): an LMADefaultLogger
// unless replaced. Once the tag manager runs, it installs an LMALoggerImpl,
// which forwards into TAGLog so that the tag manager's level governs both
// libraries.
//
// Easy to get wrong: the two libraries count levels in opposite directions.
// An analytics logger shows a message when its own level is at least the
// message's (0 shows nothing); a tag-manager logger when the message's
// level is at least its own.

#include <atomic>
#include <string_view>

namespace fv {

// The analytics levels; a logger shows the messages at its level and below.
struct LMALogLevel {
  enum : unsigned { None = 0, Error = 1, Warning = 2, Info = 3, Verbose = 4 };
};

class LMALogger {
 public:
  virtual ~LMALogger() = default;
  virtual void verbose(std::string_view message) = 0;
  virtual void info(std::string_view message) = 0;
  virtual void warning(std::string_view message) = 0;
  virtual void error(std::string_view message) = 0;
  virtual unsigned logLevel() const = 0;
  virtual void setLogLevel(unsigned level) = 0;
};

// Writes "ERROR: <message>" and the like to the platform log. Its level
// starts at Warning.
class LMADefaultLogger final : public LMALogger {
 public:
  void verbose(std::string_view message) override;
  void info(std::string_view message) override;
  void warning(std::string_view message) override;
  void error(std::string_view message) override;
  unsigned logLevel() const override { return level_.load(std::memory_order_relaxed); }
  void setLogLevel(unsigned level) override { level_.store(level, std::memory_order_relaxed); }

 private:
  void write(unsigned messageLevel, std::string_view prefix, std::string_view message) const;

  std::atomic<unsigned> level_{LMALogLevel::Warning};
};

// Forwards each message to TAGLog at the same-named level. Its level is the
// tag manager's, mapped onto the analytics scale; setting it changes
// nothing and says so with a warning.
class LMALoggerImpl final : public LMALogger {
 public:
  void verbose(std::string_view message) override;
  void info(std::string_view message) override;
  void warning(std::string_view message) override;
  void error(std::string_view message) override;
  unsigned logLevel() const override;
  void setLogLevel(unsigned level) override;

  // Tag-manager level 0 and 1 give Verbose, 2 Info, 3 Warning, 4 Error,
  // 5 None; any other value (above 5 or negative) None.
  static unsigned gaLogLevelFromLtkLogLevel(int level);
};

}  // namespace fv
