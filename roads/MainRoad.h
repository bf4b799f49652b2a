#pragma once
// The main road through the application's real screens, as a person walks
// it: a sender picks entries of its documents and shows a key, a receiver
// types that key and takes the files, and both end on their result screens
// and go back to the root. Everything is done through the UiDriver (taps,
// typing, what the screens show); the key is read from the send screen's
// text, never from the session.
//
// Each road launches the application itself and waits on the clock that is
// current (the system clock in the executable), every wait a condition with
// a deadline. An alert that turns up where the road expects none ends the
// road with its text; the road taps it away first, as a person would.
//
// Main thread only, one road at a time, with the driver made before it.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Result.h"

namespace platform {
class AlertPanel;
class UiDriver;
}  // namespace platform

namespace fv {
class AppDelegate;
class SendTo;
class UploadToServerResult;
}  // namespace fv

namespace roads {

namespace steps {
enum class Waited;
// The key as the send screen shows it (empty until it is shown).
std::string shownKey(const fv::SendTo& screen);
}  // namespace steps

// How one row of a result screen ended.
enum class RoadFileOutcome { Succeeded, Cancelled, Failed };

const char* roadFileOutcomeName(RoadFileOutcome outcome);

struct RoadFile {
  std::string name;
  RoadFileOutcome outcome = RoadFileOutcome::Failed;
};

// What a road saw.
struct RoadReport {
  std::string key;
  // The rows of the result screen, in order.
  std::vector<RoadFile> files;
  // The alert the road met instead of the next screen ("title: message"),
  // empty when it met none.
  std::string alert;
  // The screen the road ended on after an alert.
  std::string endScreen;
  // What the progress screen redrew while the files moved: the engine's
  // reports it took and the rows it filled (none when the road never saw
  // it).
  std::uint64_t progressReports = 0;
  std::uint64_t progressRowRedraws = 0;

  bool allSucceeded() const;
};

struct RoadOptions {
  // Where the road prints what a person would note down: "key: <key>", and
  // "result screen" the moment the result screen is on top.
  std::ostream* out = nullptr;
  // The longest any one screen is waited for.
  platform::Duration stepTimeout{30.0};
  // The longest the transfer itself is waited for (the key being taken,
  // the files moving).
  platform::Duration transferTimeout{900.0};
  // Called on the main thread once the road is on the progress screen (of
  // a transfer or of an upload to the server), so that a test or a program
  // can act while the files move (stop them).
  std::function<void(platform::UiDriver&)> onProgress;
  // The receive road taps Start this often in a row (a person who taps
  // twice): a second tap the screen no longer takes is not an error.
  int startTaps = 1;
  // Answers an alert met while the send screen waits for its key, when it
  // is a question the road takes part in (an invitation asked for): true
  // when it answered, and the way goes on. Unset or false: the alert ends
  // the way, as any other.
  std::function<bool(platform::UiDriver&, platform::AlertPanel&)> answerAlert;
};

// Errors of the roads: a step a person could not take, or a screen that did
// not come in time. An alert met on the way is not an error: it is in the
// report, and the road ends there.
inline constexpr const char* kRoadErrorDomain = "roads.MainRoad";

// Launches `app`; on the root taps send, on the chooser the received-files
// row; in the document browser ticks each of `entries` (names in the
// download directory) and taps Send; waits for the key, prints it, then for
// the progress and the result screens; taps the way home and waits for the
// root.
platform::Result<RoadReport> driveSend(platform::UiDriver& driver, const std::shared_ptr<fv::AppDelegate>& app,
                                       const std::vector<std::string>& entries, const RoadOptions& options = {});

// The sender's road as far as the key: launches `app`, ticks `entries` as
// driveSend does and taps Send; answers the send screen once it shows the
// key (printed as "key: <key>"), or null when an alert stopped the way
// (in the report).
platform::Result<std::shared_ptr<fv::SendTo>> driveToKey(platform::UiDriver& driver,
                                                         const std::shared_ptr<fv::AppDelegate>& app,
                                                         const std::vector<std::string>& entries,
                                                         const RoadOptions& options, RoadReport& report);

// The sender's road to the key as driveToKey takes it, then Upload (the
// notice before the first upload confirmed, printed as "check: the notice:
// ..."); answers the upload's result screen once it is on top with the
// rating question answered "later", or null when an alert stopped the way
// (in the report).
platform::Result<std::shared_ptr<fv::UploadToServerResult>> driveToUploadResult(
    platform::UiDriver& driver, const std::shared_ptr<fv::AppDelegate>& app, const std::vector<std::string>& entries,
    const RoadOptions& options, RoadReport& report);

// From the send screen showing its key: waits for a receiver to take the
// files, then for the progress and the result screens, reads the result
// and taps the way home.
platform::Status finishSend(platform::UiDriver& driver, const RoadOptions& options, RoadReport& report);

// For RoadOptions::onProgress: waits (at most `timeout`) until a row of the
// progress screen (or the upload-to-server's) shows a file part of the way through (between 1 % and
// 80 %, leaving the file time to still be moving when the stop lands), then
// taps Stop and confirms it, as a person would stop a receive in the middle
// of a file.
platform::Status stopMidFile(platform::UiDriver& driver, platform::Duration timeout);

// Which of the chooser's album rows a road takes.
enum class AlbumRow { Photos, Videos };

// The same road through the photo or video pickers: on the chooser that
// row, in the album list `album`, in its grid each of `items` (file names)
// ticked, then Send and on as above.
platform::Result<RoadReport> driveSendFromAlbum(platform::UiDriver& driver, const std::shared_ptr<fv::AppDelegate>& app,
                                                AlbumRow row, const std::string& album,
                                                const std::vector<std::string>& items, const RoadOptions& options = {});

// The name the receive screen goes by (its screenName()).
inline constexpr const char* kReceiveScreenName = "DownloadFileSelector";

// Launches `app`; on the root taps receive; types `key` into the key field
// one character at a time and taps Start; waits for the progress and the
// result screens; taps the way home and waits for the root. A wrong key
// ends in the report's alert, with the screen the alert left it on.
platform::Result<RoadReport> driveReceive(platform::UiDriver& driver, const std::shared_ptr<fv::AppDelegate>& app,
                                          const std::string& key, const RoadOptions& options = {});

// Launches `app` and goes from the root to the receive screen, showing its
// key field.
platform::Result<steps::Waited> openReceiveScreen(platform::UiDriver& driver,
                                                 const std::shared_ptr<fv::AppDelegate>& app,
                                                 const RoadOptions& options, RoadReport& report);

// Once a receive has started (Start tapped, a code read, an offer taken):
// waits for the progress and the result screens, reads the result and taps
// the way home; an alert instead ends in the report with the screen it
// left.
platform::Result<RoadReport> finishReceive(platform::UiDriver& driver, const RoadOptions& options,
                                           RoadReport& report);

}  // namespace roads
