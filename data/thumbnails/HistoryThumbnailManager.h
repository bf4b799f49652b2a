#pragma once
// HistoryThumbnailManager loads the thumbnails of a list's rows in the
// background, rows on screen first, and keeps them in memory for as long as
// the manager lives. A list makes one manager, asks getImage() for a row
// and pushes a request only when it answers none; the delegate is told when
// the thumbnail of a visible row is ready, and the list asks again.
//
// One worker serves the requests, on a background queue, so at most one
// picture is decoded at a time. A request whose row is off screen when its
// turn comes is set aside and served after every visible row, in the order
// the requests were set aside. Files get their thumbnails (videos through
// the cache files, which they also fill), photo-library items their own
// thumbnail, anything else its type icon.
//
// Easy to get wrong: the delegate, held weakly, is called on the worker's
// thread. cancel() stops the worker, detaches the delegate and waits for a
// delegate message under way, so that no message arrives once it has
// returned. A delegate message must therefore not wait for a thread that
// may be calling cancel(): answer isVisibleRow from state the delegate
// keeps itself and move work to the main thread without waiting for it.

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/core/Mutex.h"
#include "platform/media/Image.h"
#include "platform/ui/tables/IndexPath.h"

namespace fv {

// A row of a sectioned list: the interface kit's.
using IndexPath = platform::IndexPath;

class HistoryThumbnailManagerDelegate {
 public:
  virtual ~HistoryThumbnailManagerDelegate() = default;
  // Whether the row is on screen now.
  virtual bool isVisibleRow(const IndexPath& indexPath) = 0;
  // The row's thumbnail is in the manager's cache.
  virtual void historyThumbnailManagerDelegateOnNotifyImageGenerated(const IndexPath& indexPath) = 0;
};

class HistoryThumbnailManager : public std::enable_shared_from_this<HistoryThumbnailManager> {
 public:
  using Image = std::shared_ptr<const platform::Image>;

  static std::shared_ptr<HistoryThumbnailManager> create();
  HistoryThumbnailManager(const HistoryThumbnailManager&) = delete;
  HistoryThumbnailManager& operator=(const HistoryThumbnailManager&) = delete;

  // Sets the delegate and queues a request for the row (unless cancelled),
  // starting the worker when none runs. `path` is a file path or a
  // photo-library URL ("assets-library://...").
  void pushRequest(const std::string& path, const IndexPath& indexPath,
                   std::weak_ptr<HistoryThumbnailManagerDelegate> delegate) EXCLUDES(mutex_);
  // Sets a request aside as if its row were off screen, and starts nothing:
  // lists feed their rows this way, then call start().
  void pushRequestOnBuffer(const std::string& path, const IndexPath& indexPath) EXCLUDES(mutex_);
  // Clears the cancellation and starts the worker when none runs.
  void start();
  // Stops the worker at its next step and detaches the delegate; the queued
  // requests stay for start(). Returns once no delegate message is under
  // way (a message may call cancel() itself).
  void cancel();

  // The cached thumbnail; none when there is none yet or once cancelled.
  Image getImage(const std::string& path) const EXCLUDES(mutex_);

  void setDelegate(std::weak_ptr<HistoryThumbnailManagerDelegate> delegate) EXCLUDES(mutex_);
  std::weak_ptr<HistoryThumbnailManagerDelegate> delegate() const EXCLUDES(mutex_);

 private:
  struct Request {
    std::string path;
    IndexPath indexPath;
    friend bool operator==(const Request&, const Request&) = default;
  };

  HistoryThumbnailManager() = default;

  void startWorkerLocked() REQUIRES(mutex_);
  static void scheduleStep(std::weak_ptr<HistoryThumbnailManager> weak);
  // Serves one request; false when the worker has ended.
  bool serveNext();
  std::optional<Request> nextRequest();
  Image make(const std::string& path) const;
  // False when the request was dropped because of a cancel.
  bool complete(const Request& request, Image image);
  bool isVisibleRow(const IndexPath& indexPath);
  void notifyImageGenerated(const IndexPath& indexPath);

  mutable platform::Mutex mutex_;
  std::deque<Request> requestQueue_ GUARDED_BY(mutex_);
  std::deque<Request> requestQueueOnInvisible_ GUARDED_BY(mutex_);
  std::optional<Request> request_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Image> imageDic_ GUARDED_BY(mutex_);
  std::weak_ptr<HistoryThumbnailManagerDelegate> delegate_ GUARDED_BY(mutex_);
  bool workerRunning_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> isCanceled_ = false;
  // Held while a delegate message is sent and by cancel(); taken before
  // mutex_, never while holding it.
  platform::RecursiveMutex deliveryMutex_;
};

}  // namespace fv
