#pragma once
// The tag manager's logging facade. TAGLog hands each message to the
// current TAGLogger, which decides by its level whether the message is
// shown; the facade itself does not filter. Until replaced, the current
// logger is a TAGDefaultLogger made on first use; setLogger(nullptr)
// silences every level. Lines go to the platform log.
//
// Easy to get wrong: any thread may log while another replaces the logger.
// Each call holds its own reference to the logger it uses, so a replaced
// logger lives until the calls already using it have returned.

#include <atomic>
#include <memory>
#include <string_view>

namespace fv {

// The tag manager's levels: a logger shows the messages at its level and
// above; None and higher show nothing.
struct TAGLogLevel {
  enum : int { Verbose = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, None = 5 };
};

// A logger the tag manager writes to; the messages come already formatted.
class TAGLogger {
 public:
  virtual ~TAGLogger() = default;
  virtual void error(std::string_view message) = 0;
  virtual void warning(std::string_view message) = 0;
  virtual void info(std::string_view message) = 0;
  virtual void debug(std::string_view message) = 0;
  virtual void verbose(std::string_view message) = 0;
  virtual void setLogLevel(int level) = 0;
  virtual int logLevel() const = 0;
};

// Writes "LumoTagManager <kind>: <message>" lines. Its level starts at
// Warning and may be changed from any thread. A negative level counts as
// above Error and shows nothing.
class TAGDefaultLogger final : public TAGLogger {
 public:
  void error(std::string_view message) override;
  void warning(std::string_view message) override;
  void info(std::string_view message) override;
  void debug(std::string_view message) override;
  void verbose(std::string_view message) override;
  void setLogLevel(int level) override { level_.store(level, std::memory_order_relaxed); }
  int logLevel() const override { return level_.load(std::memory_order_relaxed); }

 private:
  void write(int messageLevel, std::string_view kind, std::string_view message) const;

  std::atomic<int> level_{TAGLogLevel::Warning};
};

class TAGLog {
 public:
  TAGLog() = delete;

  static void error(std::string_view message);
  static void warning(std::string_view message);
  static void info(std::string_view message);
  static void debug(std::string_view message);
  static void verbose(std::string_view message);

  // nullptr silences every level.
  static void setLogger(std::shared_ptr<TAGLogger> logger);
  static std::shared_ptr<TAGLogger> logger();
  // The current logger's level; 0 without a logger.
  static int logLevel();
};

}  // namespace fv
