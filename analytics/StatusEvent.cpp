/*
 * Reports the app's life cycle, screens and user events to the analytics default tracker. At
 * launch it sets up LMA (dispatch interval, dry run off, logger silenced, exception tracking on)
 * and creates a tracker from the bundle's tracking id. Screen changes set the tracker's screen
 * name and send an app-view hit. Each event callback calls record, turns its codes, counts and
 * sizes into text parameters, and posts a companion exOn… function to the main run loop. That
 * companion builds an event hit and sends it only when a default tracker exists.
 */
#include "analytics/StatusEvent.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "analytics/LMA.h"
#include "analytics/LMADictionaryBuilder.h"
#include "analytics/LMAFields.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

using platform::Dictionary;
using platform::OptionalText;
using platform::Value;

namespace {

constexpr double kLaunchDispatchInterval = 120.0;

// Indexed by code minus one: code 1 gives "SENT_FILE", and the 26th entry is the last valid code.
constexpr const char* kEventNames[] = {
    "SENT_FILE",    "FILE_ON_SERVER",  "DEVICE_LIST",  "APP_SETTINGS",   "INTRODUCE_APP",   "CHNAGED_PROFILE",
    "SELECT_PHOTO", "SELECT_AUDIO",    "SELECT_VIDEO", "SELECT_CONTACT", "SELECT_APP",      "SELECT_FILE",
    "STOP_WAIT",    "WAIT_TIMEOUT",    "UPLOAD_FILE",  "STOP_SEND",      "SEND_KEY",        "OPEN_QRCODE",
    "SEND_LINK",    "START_RECV",      "STOP_RECV",    "SCAN_QRCODE",    "DISCOVERABLE_ON", "DISCOVERABLE_OFF",
    "RECV_KEY_OK",  "RECV_KEY_CANCEL",
};

// Each unit is 1024 times the one before it; sizes beyond TB stay in TB.
constexpr const char* kSizeUnits[] = {"B", "KB", "MB", "GB", "TB"};

// A non-string or missing parameter becomes an absent field, not text.
OptionalText textOf(const Value& value) {
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

}  // namespace

// ---------------------------------------------------------------- Life cycle

void StatusEvent::applicationDidFinishLaunchingWithOptions() {
  record("applicationDidFinishLaunchingWithOptions");
  LMA& analytics = LMA::sharedInstance();
  analytics.setDispatchInterval(kLaunchDispatchInterval);
  analytics.setDryRun(false);
  // Skipped when no logger is installed.
  if (auto logger = LMA::sharedLogger()) logger->setLogLevel(LMALogLevel::None);
  analytics.setTrackUncaughtExceptions(true);
  const Value configured = platform::Bundle::main().objectForInfoDictionaryKey(kTrackingIdInfoKey);
  const std::string trackingId = configured.isString() ? configured.asString().str() : std::string();
  // The library's own complaint goes to its logger, silenced just above.
  if (trackingId.empty()) platform::logfOnce("StatusEvent: %@ is not set: usage is not reported", kTrackingIdInfoKey);
  analytics.trackerWithTrackingId(trackingId);
}

void StatusEvent::applicationDidBecomeActive(const platform::Application&) {
  record("applicationDidBecomeActive");
  // Every activation turns opt-out off again.
  LMA::sharedInstance().setOptOut(false);
}

// ---------------------------------------------------------------- Screens

void StatusEvent::setScreenName(const OptionalText& screenName) {
  LMA& analytics = LMA::sharedInstance();
  // When there is no default tracker, neither the screen name is set nor the hit sent.
  if (auto tracker = analytics.defaultTracker()) tracker->set(kLMAScreenName, screenName);
  auto tracker = analytics.defaultTracker();
  auto hit = LMADictionaryBuilder::createAppView().build();
  if (tracker) tracker->send(hit);
}

void StatusEvent::viewWillAppear(std::string_view screenName) {
  record("viewWillAppear", {Value(screenName)});
  {
    // Guarded because currentScreen reads it when a modal view closes.
    platform::MutexLock lock(mutex_);
    currentScreen_ = std::string(screenName);
  }
  setScreenName(std::string(screenName));
}

void StatusEvent::modalviewWillAppear(std::string_view screenName) {
  record("modalviewWillAppear", {Value(screenName)});
  setScreenName(std::string(screenName));
}

void StatusEvent::modalviewWillDisappear() {
  record("modalviewWillDisappear");
  // Restores the screen last set by viewWillAppear, or sets no screen name when none has appeared
  // yet.
  setScreenName(currentScreen());
}

OptionalText StatusEvent::currentScreen() const {
  platform::MutexLock lock(mutex_);
  return currentScreen_;
}

// ---------------------------------------------------------------- Events

void StatusEvent::onMainThread(void (*companion)(const Dictionary&), Dictionary parameters) {
  // The parameters are moved into the task, so the caller returns at once and the hit is built
  // later on the main loop.
  platform::RunLoop::main()->post([companion, parameters = std::move(parameters)] { companion(parameters); });
}

void StatusEvent::onClick(std::int32_t code) {
  record("onClick", {Value(code)});
  // The event name is lowercased, so code 1 gives "sent_file".
  onMainThread(&StatusEvent::exOnClick, Dictionary{{"event", platform::toLowerAscii(getEventString(code))}});
}

void StatusEvent::exOnClick(const Dictionary& parameters) {
  auto tracker = LMA::sharedInstance().defaultTracker();
  auto hit =
      LMADictionaryBuilder::createEventWithCategory("click", textOf(parameters.get("event")), std::nullopt, Value())
          .build();
  if (tracker) tracker->send(hit);
}

void StatusEvent::onStartSendFileWithFileNum(std::int32_t fileNum, std::int64_t fileSize, bool upload) {
  record("onStartSendFileWithFileNum", {Value(fileNum), Value(fileSize), Value(upload)});
  onMainThread(&StatusEvent::exOnStartSendFile, Dictionary{{"number", getNumberParam(fileNum)},
                                                           {"size", getSizeParam(fileSize)},
                                                           {"upload", upload ? "true" : "false"}});
}

void StatusEvent::onStartRecvFileWithFileNum(std::int32_t fileNum, std::int64_t fileSize) {
  record("onStartRecvFileWithFileNum", {Value(fileNum), Value(fileSize)});
  onMainThread(&StatusEvent::exOnStartRecvFile,
               Dictionary{{"number", getNumberParam(fileNum)}, {"size", getSizeParam(fileSize)}});
}

void StatusEvent::exOnStartSendFile(const Dictionary& parameters) { sendDurationEvent("send_file", parameters); }

void StatusEvent::exOnStartRecvFile(const Dictionary& parameters) { sendDurationEvent("recv_file", parameters); }

void StatusEvent::sendDurationEvent(const char* action, const Dictionary& parameters) {
  auto tracker = LMA::sharedInstance().defaultTracker();
  auto hit = LMADictionaryBuilder::createEventWithCategory("duration", action, std::nullopt, Value())
                 .setAll(parameters)
                 .build();
  if (tracker) tracker->send(hit);
}

void StatusEvent::onNetworkError(std::int32_t detailedState) {
  record("onNetworkError", {Value(detailedState)});
  onMainThread(&StatusEvent::exOnNetworkError, Dictionary{{"error", toNetworkErrorString(detailedState)}});
}

void StatusEvent::exOnNetworkError(const Dictionary& parameters) {
  auto tracker = LMA::sharedInstance().defaultTracker();
  // The error text serves as the event label and also goes into the hit as the "error" field
  // through setAll.
  auto hit = LMADictionaryBuilder::createEventWithCategory("error", "network", textOf(parameters.get("error")), Value())
                 .setAll(parameters)
                 .build();
  if (tracker) tracker->send(hit);
}

// ---------------------------------------------------------------- Tables

std::string StatusEvent::getEventString(std::int32_t code) {
  // Any code outside 1 to 26 gives "RECV_BOX".
  if (code < 1 || code > static_cast<std::int32_t>(std::size(kEventNames))) return "RECV_BOX";
  return kEventNames[code - 1];
}

std::string StatusEvent::toNetworkErrorString(std::int32_t detailedState) {
  switch (detailedState) {
    case 4:
      return "occurred_while_communicating";
    case 5:
      return "network_connection_is_unstable";
    case 113:
      return "wrong_key";
    case 114:
      return "ERROR_NO_REQUEST";
    case 115:
      return "ERROR_WRONG_FILE_LIST";
    case 116:
      return "ERROR_FILE_NETWORK";
    case 117:
      return "ERROR_FILE_WRONG_PROTOCOL";
    case 118:
      return "ERROR_FILE_DISK_NOT_MOUNTED";
    case 119:
      return "ERROR_FILE_NO_DOWNLOAD_PATH";
    case 120:
      return "ERROR_FILE_NO_DISK_SPACE";
    case 121:
      return "ERROR_FILE_WRITE_FAILED";
    case 122:
      return "ERROR_FILE_READ_FAILED";
    default:
      return "STATE_UNKNOWN";
  }
}

std::string StatusEvent::getNumberParam(std::int32_t count) {
  // Counts below 10, negatives included, are given exactly.
  if (count < 10) return platform::format("%d", count);
  std::int32_t leading = 1;  // the largest power of ten not above the count
  while (leading <= count / 10) leading *= 10;
  // Rounds down to the leading digit. For 347, `leading` grows 1, 10, 100 and stops because 100 is
  // above 34, so 347 - 47 gives "300+"; 10 gives "10+".
  return platform::format("%d+", count - count % leading);
}

std::string StatusEvent::getSizeParam(std::int64_t size) {
  // Worked out in integers: near a power of 1024 a logarithm in doubles
  // can land on the wrong side of it.
  std::size_t unit = 0;
  std::int64_t divisor = 1;  // 1024 to the power `unit`
  // For 1536, the divisor becomes 1024 and 1536 / 1024 is 1, giving "1 KB"; 1023 stays "1023 B",
  // and negative sizes stay in B.
  while (unit + 1 < std::size(kSizeUnits) && size / divisor >= 1024) {
    divisor *= 1024;
    ++unit;
  }
  return platform::format("%ld %@", size / divisor, kSizeUnits[unit]);
}

}  // namespace fv
