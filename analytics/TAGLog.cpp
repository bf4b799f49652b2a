/*
 * Keeps the tag manager's current logger in a process-wide shared slot and implements the default
 * logger's level filter. Each TAGLog call loads a shared reference from the slot and forwards the
 * message to that logger, or does nothing when the slot is empty. setLogger exchanges the slot's
 * content, and a logger still held by a running call stays alive until that call drops its
 * reference.
 */
#include "analytics/TAGLog.h"

#include "analytics/SharedSlot.h"
#include "platform/core/Log.h"

namespace fv {

namespace {

constexpr std::string_view kLibraryName = "LumoTagManager";

// Never destroyed: the tag manager's thread may still log while the process
// runs its static destructors.
SharedSlot<TAGLogger>& currentLogger() {
  static auto* slot = new SharedSlot<TAGLogger>(std::make_shared<TAGDefaultLogger>());
  return *slot;
}

}  // namespace

// --- TAGDefaultLogger.

void TAGDefaultLogger::write(int messageLevel, std::string_view kind, std::string_view message) const {
  // Compared unsigned, so that a negative level reads as above every message.
  if (static_cast<unsigned>(logLevel()) > static_cast<unsigned>(messageLevel)) return;
  // Reached only when the message's level is at least the logger's. At Warning (3), info (2)
  // returns early, while warning and error print.
  platform::logf("%@ %@: %@", kLibraryName, kind, message);
}

void TAGDefaultLogger::error(std::string_view message) { write(TAGLogLevel::Error, "error", message); }
void TAGDefaultLogger::warning(std::string_view message) { write(TAGLogLevel::Warning, "warning", message); }
void TAGDefaultLogger::info(std::string_view message) { write(TAGLogLevel::Info, "info", message); }
void TAGDefaultLogger::debug(std::string_view message) { write(TAGLogLevel::Debug, "debug", message); }
void TAGDefaultLogger::verbose(std::string_view message) { write(TAGLogLevel::Verbose, "verbose", message); }

// --- TAGLog.

void TAGLog::error(std::string_view message) {
  if (auto logger = currentLogger().load()) logger->error(message);
}
void TAGLog::warning(std::string_view message) {
  if (auto logger = currentLogger().load()) logger->warning(message);
}
void TAGLog::info(std::string_view message) {
  if (auto logger = currentLogger().load()) logger->info(message);
}
void TAGLog::debug(std::string_view message) {
  if (auto logger = currentLogger().load()) logger->debug(message);
}
void TAGLog::verbose(std::string_view message) {
  if (auto logger = currentLogger().load()) logger->verbose(message);
}

void TAGLog::setLogger(std::shared_ptr<TAGLogger> logger) { currentLogger().exchange(std::move(logger)); }

std::shared_ptr<TAGLogger> TAGLog::logger() { return currentLogger().load(); }

int TAGLog::logLevel() {
  auto logger = currentLogger().load();
  // Reads the level through the same loaded reference, so a logger replaced after the load is
  // still valid here.
  return logger ? logger->logLevel() : 0;
}

}  // namespace fv
