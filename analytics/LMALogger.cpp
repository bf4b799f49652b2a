/*
 * Implements the two analytics loggers. LMADefaultLogger checks each message against its own
 * atomic level and writes it, with a level prefix, to the platform log. LMALoggerImpl hands every
 * message to TAGLog and reads its level from the tag manager's level, translated onto the
 * analytics scale.
 */
#include "analytics/LMALogger.h"

#include "analytics/TAGLog.h"
#include "platform/core/Log.h"

namespace fv {

// --- LMADefaultLogger.

void LMADefaultLogger::write(unsigned messageLevel, std::string_view prefix, std::string_view message) const {
  // A message shows when the logger's level is at least the message's. At the default Warning (2),
  // error (1) and warning (2) pass, while info (3) and verbose (4) are dropped; level 0 drops
  // every message.
  if (logLevel() < messageLevel) return;
  platform::logf("%@: %@", prefix, message);
}

void LMADefaultLogger::verbose(std::string_view message) { write(LMALogLevel::Verbose, "VERBOSE", message); }
void LMADefaultLogger::info(std::string_view message) { write(LMALogLevel::Info, "INFO", message); }
void LMADefaultLogger::warning(std::string_view message) { write(LMALogLevel::Warning, "WARNING", message); }
void LMADefaultLogger::error(std::string_view message) { write(LMALogLevel::Error, "ERROR", message); }

// --- LMALoggerImpl.

void LMALoggerImpl::verbose(std::string_view message) { TAGLog::verbose(message); }
void LMALoggerImpl::info(std::string_view message) { TAGLog::info(message); }
void LMALoggerImpl::warning(std::string_view message) { TAGLog::warning(message); }
void LMALoggerImpl::error(std::string_view message) { TAGLog::error(message); }

// No level is stored here: each call reads the tag manager's current level, so the result follows
// changes made there.
unsigned LMALoggerImpl::logLevel() const { return gaLogLevelFromLtkLogLevel(TAGLog::logLevel()); }

void LMALoggerImpl::setLogLevel(unsigned) {
  TAGLog::warning("GA uses LTK logger. Please use TAGManager.logger.logLevel instead.");
}

unsigned LMALoggerImpl::gaLogLevelFromLtkLogLevel(int level) {
  switch (level) {
    case TAGLogLevel::Verbose:
    case TAGLogLevel::Debug: return LMALogLevel::Verbose;
    case TAGLogLevel::Info: return LMALogLevel::Info;
    case TAGLogLevel::Warning: return LMALogLevel::Warning;
    case TAGLogLevel::Error: return LMALogLevel::Error;
    default: return LMALogLevel::None;
  }
}

}  // namespace fv
