/*
 * Saves queued received files into the saved-photos album one at a time. save() appends a path
 * under queueMutex_, and only the call that finds no chain running posts runSave to the main
 * thread. runSave takes the front path, skips anything that is not an image or video, and hands
 * the file to startWrite, which runs write on a serial background queue. The Outcome comes back to
 * onWriteComplete on the main queue, which either schedules a retry for a busy library or goes on
 * to onCompleteSave. That method notifies the delegate, updates the history, dequeues the path,
 * deletes the file or defers its deletion, and then calls runSave again. The chain ends by
 * clearing saving_ and hiding the HUD.
 */
#include "data/library/UTLMediaWriteToAlbum.h"

#include <algorithm>

#include "data/base/PerSandbox.h"
#include "data/db/HistoryDBUtils.h"
#include "data/files/FileUtils.h"
#include "data/files/ThumbUtils.h"
#include "platform/core/Mutex.h"
#include "platform/device/Localized.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/views/View.h"
#include "widgets/PGProgressHUD.h"

namespace fv {

using platform::DispatchQueue;
using platform::OptionalText;

namespace {

// Returns "" when there is no "/" or the only "/" is first: "a.jpg" and "/a.jpg" both give "", so
// the directory cleanup is skipped; "/x/a.jpg" gives "/x".
std::string parentDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void deleteWithEmptyDirectories(const std::string& path) {
  FileUtils::deleteFile(path);
  const std::string parent = parentDirectory(path);
  if (!parent.empty()) FileUtils::deleteEmptyDirs(parent);
}

}  // namespace

std::shared_ptr<UTLMediaWriteToAlbum> UTLMediaWriteToAlbum::sharedInstance() {
  static PerSandbox<UTLMediaWriteToAlbum> instances;
  return instances.instance();
}

// Has its own library object, and a serial queue so two writes never overlap.
UTLMediaWriteToAlbum::UTLMediaWriteToAlbum()
    : assetLibrary_(std::make_shared<platform::PhotoLibrary>()),
      writeQueue_(DispatchQueue::serial("UTLMediaWriteToAlbum", platform::Priority::Background)) {}

UTLMediaWriteToAlbum::~UTLMediaWriteToAlbum() = default;

// --- Any thread

void UTLMediaWriteToAlbum::save(const OptionalText& path, std::weak_ptr<UTLMediaWriteToAlbumDelegate> delegate) {
  bool start = false;
  {
    platform::MutexLock lock(queueMutex_);
    delegate_ = std::move(delegate);
    // A missing path still replaces the delegate before returning.
    if (!path) return;
    requestPathsQueue_.push_back(*path);
    // exchange returns the earlier flag, so only the call that turns saving_ from false to true
    // starts a chain; later calls just add to the queue the running chain drains.
    start = !std::exchange(saving_, true);
  }
  if (!start) return;
  // Posted without waiting, so a caller on any thread is not blocked; the weak capture skips the
  // run if the object is already gone.
  platform::performOnMainThread(
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->runSave();
      },
      platform::Wait::No);
}

void UTLMediaWriteToAlbum::setDelegate(std::weak_ptr<UTLMediaWriteToAlbumDelegate> delegate) {
  platform::MutexLock lock(queueMutex_);
  delegate_ = std::move(delegate);
}

void UTLMediaWriteToAlbum::deleteTempFiles() {
  std::vector<std::string> paths;
  {
    platform::MutexLock lock(deleteMutex_);
    // Swapped out under the lock and deleted outside it, so file I/O never holds deleteMutex_;
    // paths added in the meantime wait for the next call.
    paths.swap(deleteFilePathsQueue_);
  }
  for (const auto& path : paths) deleteWithEmptyDirectories(path);
}

// --- The save chain (main thread)

void UTLMediaWriteToAlbum::runSave() {
  // Runs on every pass, including busy retries; showHud(true) does nothing while a HUD already
  // exists.
  showHud(true);
  for (;;) {
    std::string first;
    {
      platform::MutexLock lock(queueMutex_);
      if (requestPathsQueue_.empty()) {
        // saving_ is cleared under the same lock as the emptiness check, so a save() that arrives
        // afterwards sees false and starts a new chain rather than being lost.
        saving_ = false;
        break;
      }
      // The front path is only read, not removed; it stays queued while it is written and is
      // dequeued in onCompleteSave.
      first = requestPathsQueue_.front();
    }
    const int type = FileUtils::getFileTypeByPath(first);
    if (type == FileTypeCode::Image || type == FileTypeCode::Video) {
      startWrite(first, type);
      return;
    }
    removePath(first);  // not album material: dropped without a word
  }
  showHud(false);
}

void UTLMediaWriteToAlbum::startWrite(const std::string& path, int fileType) {
  // Captures a strong reference so the object lives until the write and its main-thread completion
  // have run.
  writeQueue_->async([self = shared_from_this(), path, fileType]() mutable {
    Outcome outcome = write(*self->assetLibrary_, path, fileType);
    // The last reference may be this one: let it go on the main thread.
    DispatchQueue::main()->async([self = std::move(self), path, outcome = std::move(outcome)]() mutable {
      self->onWriteComplete(path, std::move(outcome));
    });
  });
}

UTLMediaWriteToAlbum::Outcome UTLMediaWriteToAlbum::write(const platform::PhotoLibrary& library,
                                                          const std::string& path, int fileType) {
  Outcome outcome;
  // Only non-image files, meaning videos here, are checked for album compatibility before writing.
  if (fileType != FileTypeCode::Image && !library.isVideoCompatibleWithSavedPhotosAlbum(path)) {
    outcome.incompatible = true;
    return outcome;
  }
  // An image's bytes go into the album unchanged, metadata and all.
  auto written = fileType == FileTypeCode::Image ? library.writeImageToSavedPhotosAlbum(path)
                                                 : library.writeVideoToSavedPhotosAlbum(path);
  if (!written) {
    outcome.error = written.error();
    return outcome;
  }
  outcome.assetURL = std::move(*written);
  // The thumbnail is best effort: if the new item or its thumbnail cannot be read, the URL is
  // still reported without a thumbnail.
  if (auto asset = library.assetForUrl(*outcome.assetURL))
    if (auto bitmap = asset->thumbnail(ThumbUtils::kThumbnailPixels))
      outcome.thumbnail = platform::Image(std::move(*bitmap), ThumbUtils::kScreenScale);
  return outcome;
}

void UTLMediaWriteToAlbum::onWriteComplete(const std::string& path, Outcome outcome) {
  const bool busy = outcome.error && outcome.error->code() == platform::assets_library_error::kWriteBusy;
  // With kBusyRetries = 5, busy answers 1 to 5 each schedule a retry; the sixth busy answer falls
  // through and counts as one failure. saving_ stays true during the delay, so save() does not
  // start a second chain.
  if (busy && busyRetries_ < kBusyRetries) {
    // The same file is still first: ask again in a moment.
    ++busyRetries_;
    platform::RunLoop::main()->schedule(kBusyRetryDelay,
                                        platform::bindWeak(shared_from_this(), [](auto& self) { self.runSave(); }));
    return;
  }
  busyRetries_ = 0;
  // An incompatible video and a write error both leave assetURL empty and count toward the failure
  // alert.
  if (outcome.incompatible || outcome.error) ++failCount_;
  onCompleteSave(path, outcome.assetURL, outcome.thumbnail);
}

void UTLMediaWriteToAlbum::onCompleteSave(const std::string& path, const OptionalText& assetURL,
                                          const std::optional<platform::Image>& thumbnail) {
  std::shared_ptr<UTLMediaWriteToAlbumDelegate> delegate;
  {
    platform::MutexLock lock(queueMutex_);
    // The delegate is locked under the mutex but called outside it, so it may call save() or
    // setDelegate() without deadlocking.
    delegate = delegate_.lock();
  }
  if (delegate) delegate->utlMediaWriteToAlbumOnNotify(path, assetURL, thumbnail);
  if (assetURL) HistoryDBUtils::updatePath(*assetURL, std::nullopt, std::nullopt, path);
  // Dequeued before runSave, so the next pass takes the next file; with duplicate paths only the
  // first copy is removed.
  removePath(path);
  if (!delegate) {
    // Nobody keeps track of the file any more; it may go only once its
    // album copy exists.
    if (assetURL) deleteWithEmptyDirectories(path);
  } else if (assetURL && thumbnail) {
    platform::MutexLock lock(deleteMutex_);
    deleteFilePathsQueue_.push_back(path);
  }
  runSave();
}

void UTLMediaWriteToAlbum::removePath(const std::string& path) {
  platform::MutexLock lock(queueMutex_);
  auto it = std::find(requestPathsQueue_.begin(), requestPathsQueue_.end(), path);
  if (it != requestPathsQueue_.end()) requestPathsQueue_.erase(it);
}

// --- Progress and failures (main thread)

void UTLMediaWriteToAlbum::showResultOn(std::shared_ptr<platform::View> view) {
  // Passing a null view detaches: the HUD is hidden and nothing else is shown.
  platform::checkMainThread("UTLMediaWriteToAlbum::showResultOn");
  // Failures are told once the queue has drained, not at a change of view.
  hideHud();
  view_ = view;
  if (!view) return;
  bool waiting;
  {
    platform::MutexLock lock(queueMutex_);
    waiting = !requestPathsQueue_.empty();
  }
  if (waiting) {
    showHud(true);
  } else {
    showFailMessage();
  }
}

void UTLMediaWriteToAlbum::showHud(bool show) {
  if (!show) {
    hideHud();
    showFailMessage();
    return;
  }
  auto view = view_.lock();
  // At most one HUD exists at a time, and none is created without a live view.
  if (!view || hud_) return;
  hud_ = PGProgressHUD::showHUDAddedTo(*view, true);
  hud_->setLabelText(platform::localized("progdlg_waiting"));
}

void UTLMediaWriteToAlbum::hideHud() {
  if (!hud_) return;
  // Gone from the view once hidden, rather than left there invisible.
  hud_->setRemoveFromSuperViewOnHide(true);
  hud_->hide(true);
  hud_.reset();
}

void UTLMediaWriteToAlbum::showFailMessage() {
  // Without a view the count is kept, so failures are reported once a view is attached, then reset
  // to zero so the same failures are not reported again; the alert object is created once and
  // reused.
  if (view_.expired() || failCount_ == 0) return;
  if (!failAlert_)
    failAlert_ = std::make_shared<platform::AlertView>(
        platform::localized("fail_save_to_album_title"), platform::localized("fail_save_to_album_message"),
        std::weak_ptr<platform::AlertViewDelegate>(), platform::localized("btn_ok"));
  failAlert_->show();
  failCount_ = 0;
}

// --- Queries

std::vector<std::string> UTLMediaWriteToAlbum::requestPaths() const {
  platform::MutexLock lock(queueMutex_);
  // Includes the front path even while that file is being written.
  return {requestPathsQueue_.begin(), requestPathsQueue_.end()};
}

std::vector<std::string> UTLMediaWriteToAlbum::deleteFilePaths() const {
  platform::MutexLock lock(deleteMutex_);
  return deleteFilePathsQueue_;
}

}  // namespace fv
