#pragma once
// StatusEvent is the application's usage-event reporter, its only gateway
// to analytics: screens, the transfer session and the sharing code tell it
// what happened in plain values (a screen name, a click code, a file count
// and size, an engine state code), and it turns each into a hit on the
// default tracker of LMA, the tracker made at launch for the application's
// analytics property (the bundle's "LMATrackingId"). Its methods return
// nothing and never fail toward the caller.
//
// Threads: the screen and life-cycle methods run on the main thread and
// send at once. The click, transfer and error methods may be called from
// any thread: they work out their texts on the calling thread and post the
// sending to the main run loop without waiting. The transfer ends and the
// device id send nothing.
//
// Every call is also kept, in order and with its arguments, and
// `recordedCalls` answers the most recent kRecordLimit of them (older ones
// are dropped, so a long run stays small): a record other code's tests read.
// Its size stops moving once it is full, so a reader that wants the calls
// made after some point takes a mark (recordedCallCount) and reads
// recordedCallsSince(mark), rather than comparing sizes or prefixes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/core/OptionalText.h"
#include "platform/core/Value.h"

namespace platform {
class Application;
}

namespace fv {

// The click codes screens and managers pass to onClick().
enum class StatusEventClickCode : std::int32_t {
  SentFile = 1,
  FileOnServer = 2,
  DeviceList = 3,
  AppSettings = 4,
  IntroduceApp = 5,
  ChangedProfile = 6,
  SelectPhoto = 7,
  SelectAudio = 8,
  SelectVideo = 9,
  SelectContact = 10,
  SelectApp = 11,
  SelectFile = 12,
  StopWait = 13,
  WaitTimeout = 14,
  UploadFile = 15,
  StopSend = 16,
  SendKey = 17,
  OpenQrCode = 18,
  SendLink = 19,
  StartRecv = 20,
  StopRecv = 21,
  ScanQrCode = 22,
  DiscoverableOn = 23,
  DiscoverableOff = 24,
  RecvKeyOk = 25,
  RecvKeyCancel = 26,
};

class StatusEvent {
 public:
  // The bundle's entry with the application's analytics property id
  // ("UA-" eight digits "-" one digit).
  static constexpr const char* kTrackingIdInfoKey = "LMATrackingId";

  // Made on first use, thread-safely, and never destroyed.
  static StatusEvent& sharedInstance();

  StatusEvent() = default;
  StatusEvent(const StatusEvent&) = delete;
  StatusEvent& operator=(const StatusEvent&) = delete;

  // --- Main thread.

  // Dispatch interval 120 s, dry run off, the analytics logger silenced,
  // uncaught exceptions tracked, and the tracker of the bundle's property,
  // which becomes the default tracker.
  void applicationDidFinishLaunchingWithOptions();
  // Turns the analytics opt-out off.
  void applicationDidBecomeActive(const platform::Application& application);
  // The default tracker's screen name ("&cd") for this and every later hit,
  // then an app view; no name sends the screen name as nothing.
  void setScreenName(const platform::OptionalText& screenName);
  // A full screen: becomes the current screen, then setScreenName.
  void viewWillAppear(std::string_view screenName);
  // A modal screen: setScreenName; the current screen stays.
  void modalviewWillAppear(std::string_view screenName);
  // setScreenName with the current screen again.
  void modalviewWillDisappear();
  platform::OptionalText currentScreen() const EXCLUDES(mutex_);

  // --- Any thread.

  // An event "click" with the code's event name in lower case as action.
  void onClick(std::int32_t code);
  // An event "error"/"network" labelled with the state's error label, which
  // also goes under "error" (stored with the hit, never sent).
  void onNetworkError(std::int32_t detailedState);
  // An event "duration"/"send_file" with "number", "size" and "upload"
  // (stored with the hit, never sent). The size is the whole transfer's, in
  // bytes.
  void onStartSendFileWithFileNum(std::int32_t fileNum, std::int64_t fileSize, bool upload);
  // An event "duration"/"recv_file" with "number" and "size".
  void onStartRecvFileWithFileNum(std::int32_t fileNum, std::int64_t fileSize);
  void onEndSendFile();
  void onEndRecvFile();
  void setDeviceId(const platform::OptionalText& deviceId);

  // The event name of a click code; "RECV_BOX" for every other code.
  static std::string getEventString(std::int32_t code);
  // The error label of an engine detailed state; "STATE_UNKNOWN" for
  // states without one.
  static std::string toNetworkErrorString(std::int32_t detailedState);
  // A count cut to its leading digit: "7", "30+" for 37, "1000+" for 1999;
  // 0 and negative counts as they are.
  static std::string getNumberParam(std::int32_t count);
  // A size divided by the largest power of 1024 not above it (at most
  // 1024^4), with its unit: "1023 B", "1 KB", "4 MB", "5 GB", "1048576 TB".
  static std::string getSizeParam(std::int64_t size);

  struct Call {
    std::string method;
    platform::Array arguments;
  };
  static constexpr std::size_t kRecordLimit = 256;
  std::vector<Call> recordedCalls() const EXCLUDES(mutex_);
  // Every call recorded so far, those the record no longer keeps included,
  // and the calls recorded since such a count (as many as the record keeps).
  std::uint64_t recordedCallCount() const EXCLUDES(mutex_);
  std::vector<Call> recordedCallsSince(std::uint64_t count) const EXCLUDES(mutex_);
  // Puts back a record read earlier, so that a test leaves the shared
  // record as it found it.
  void restoreRecordedCalls(const std::vector<Call>& calls) EXCLUDES(mutex_);

 private:
  // The sending halves, on the main thread.
  static void exOnClick(const platform::Dictionary& parameters);
  static void exOnStartSendFile(const platform::Dictionary& parameters);
  static void exOnStartRecvFile(const platform::Dictionary& parameters);
  static void exOnNetworkError(const platform::Dictionary& parameters);
  static void sendDurationEvent(const char* action, const platform::Dictionary& parameters);
  static void onMainThread(void (*companion)(const platform::Dictionary&), platform::Dictionary parameters);

  void record(std::string method, platform::Array arguments = {}) EXCLUDES(mutex_);

  mutable platform::Mutex mutex_;
  platform::OptionalText currentScreen_ GUARDED_BY(mutex_);
  std::deque<Call> calls_ GUARDED_BY(mutex_);
  std::uint64_t callCount_ GUARDED_BY(mutex_) = 0;
};

}  // namespace fv
