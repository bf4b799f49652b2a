#pragma once
// UTLMediaWriteToAlbum saves received images and videos into the photo
// library's saved-photos album, one file at a time in the order given. For
// each file it tells its delegate the album copy's URL and thumbnail (none
// when the file did not get there) and points the file's history rows at
// the album copy. A received file that now lives in the album is deleted
// later, at deleteTempFiles() (the transfer session calls it when it
// resets), or at once when no delegate is set; a file that did not reach
// the album is never deleted. Other file types are dropped from the queue
// without a word.
//
// While files wait and a view is attached (showResultOn), a progress HUD
// labelled with the text of "progdlg_waiting" covers the view; when the
// queue has drained and files failed, one alert says so. A busy library
// (kWriteBusy) is asked again after kBusyRetryDelay, at most kBusyRetries
// times; then the file counts as failed and the next one follows.
//
// Threads: save(), setDelegate() and deleteTempFiles() may be called from
// any thread; showResultOn() and the queries belong to the main thread.
// Writing (a video can be gigabytes) runs on a serial background queue; the
// delegate, the HUD, the alert and the history are served on the main
// thread, where the phone's library delivers its answers. The delegate is
// held weakly.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Mutex.h"
#include "platform/core/OptionalText.h"
#include "platform/media/Image.h"
#include "platform/media/PhotoLibrary.h"

namespace platform {
class AlertView;
class DispatchQueue;
class View;
}  // namespace platform

namespace fv {

class PGProgressHUD;
template <class T>
class PerSandbox;

class UTLMediaWriteToAlbumDelegate {
 public:
  virtual ~UTLMediaWriteToAlbumDelegate() = default;
  // One saved (or failed) file, on the main thread: the album URL and the
  // album item's thumbnail, each none when it did not come back.
  virtual void utlMediaWriteToAlbumOnNotify(const std::string& path, const platform::OptionalText& assetURL,
                                            const std::optional<platform::Image>& thumbnail) = 0;
};

class UTLMediaWriteToAlbum : public std::enable_shared_from_this<UTLMediaWriteToAlbum> {
 public:
  static constexpr int kBusyRetries = 5;
  static constexpr platform::Duration kBusyRetryDelay{0.5};

  // One object for the process (per sandbox where that changes: tests).
  static std::shared_ptr<UTLMediaWriteToAlbum> sharedInstance();

  ~UTLMediaWriteToAlbum();
  UTLMediaWriteToAlbum(const UTLMediaWriteToAlbum&) = delete;
  UTLMediaWriteToAlbum& operator=(const UTLMediaWriteToAlbum&) = delete;

  // Sets the delegate and queues the file; none only sets the delegate.
  void save(const platform::OptionalText& path, std::weak_ptr<UTLMediaWriteToAlbumDelegate> delegate);
  void setDelegate(std::weak_ptr<UTLMediaWriteToAlbumDelegate> delegate) EXCLUDES(queueMutex_);
  // Deletes the received files whose album copies exist, and the
  // directories below the download directory that they leave empty.
  void deleteTempFiles();

  // Main thread. Hides the HUD and attaches `view` (none detaches): while
  // files wait it shows the HUD there; otherwise it shows the failure alert
  // when files failed.
  void showResultOn(std::shared_ptr<platform::View> view);

  // --- What it holds (main thread).
  std::vector<std::string> requestPaths() const EXCLUDES(queueMutex_);
  std::vector<std::string> deleteFilePaths() const EXCLUDES(deleteMutex_);
  int failCount() const { return failCount_; }
  // Busy answers in a row for the file being saved.
  int busyRetryCount() const { return busyRetries_; }
  std::shared_ptr<PGProgressHUD> hud() const { return hud_; }

 private:
  friend class PerSandbox<UTLMediaWriteToAlbum>;
  UTLMediaWriteToAlbum();

  // What a write on the background queue brings back.
  struct Outcome {
    platform::OptionalText assetURL;
    std::optional<platform::Error> error;
    bool incompatible = false;  // a video the album does not take
    std::optional<platform::Image> thumbnail;
  };

  void runSave();
  void startWrite(const std::string& path, int fileType);
  static Outcome write(const platform::PhotoLibrary& library, const std::string& path, int fileType);
  void onWriteComplete(const std::string& path, Outcome outcome);
  void onCompleteSave(const std::string& path, const platform::OptionalText& assetURL,
                      const std::optional<platform::Image>& thumbnail);
  void removePath(const std::string& path) EXCLUDES(queueMutex_);
  void showHud(bool show);
  void hideHud();
  void showFailMessage();

  // --- Fixed at creation.
  const std::shared_ptr<platform::PhotoLibrary> assetLibrary_;
  const std::shared_ptr<platform::DispatchQueue> writeQueue_;

  // --- Any thread.
  mutable platform::Mutex queueMutex_;
  std::deque<std::string> requestPathsQueue_ GUARDED_BY(queueMutex_);  // the first is being saved
  bool saving_ GUARDED_BY(queueMutex_) = false;  // a chain of runSave is under way
  std::weak_ptr<UTLMediaWriteToAlbumDelegate> delegate_ GUARDED_BY(queueMutex_);

  // --- Any thread.
  mutable platform::Mutex deleteMutex_;
  std::vector<std::string> deleteFilePathsQueue_ GUARDED_BY(deleteMutex_);

  // --- Main thread only.
  int failCount_ = 0;
  int busyRetries_ = 0;
  std::shared_ptr<platform::AlertView> failAlert_;
  std::weak_ptr<platform::View> view_;
  std::shared_ptr<PGProgressHUD> hud_;
};

}  // namespace fv
