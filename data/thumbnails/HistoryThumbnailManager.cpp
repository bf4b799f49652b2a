#include "data/thumbnails/HistoryThumbnailManager.h"

#include <algorithm>

#include "data/files/FileUtils.h"
#include "data/files/ThumbUtils.h"
#include "data/thumbnails/UTLGetThumbnail.h"
#include "platform/core/Mutex.h"
#include "platform/media/PhotoLibrary.h"
#include "platform/runtime/Dispatch.h"

namespace fv {

namespace {

HistoryThumbnailManager::Image shared(std::optional<platform::Image> image) {
  if (!image) return nullptr;
  return std::make_shared<const platform::Image>(std::move(*image));
}

// An image file's thumbnail, or else what its cache file holds.
HistoryThumbnailManager::Image thumbnailOfImage(const std::string& path) {
  if (auto thumbnail = ThumbUtils::getThumbByImagePath(path)) return shared(std::move(thumbnail));
  return shared(ThumbUtils::readCacheFile(ThumbUtils::getPath(path)));
}

// A video's cache file, or else the thumbnail of its first frame (which
// then fills the cache file), or else its type icon.
HistoryThumbnailManager::Image thumbnailOfVideo(const std::string& path) {
  if (auto cached = ThumbUtils::readCacheFile(ThumbUtils::getPath(path))) return shared(std::move(cached));
  if (auto made = UTLGetThumbnail::genThumbFromVideoFile(path)) return shared(std::move(made));
  return FileUtils::getIconByPath(path);
}

template <class T>
void eraseAll(std::deque<T>& queue, const T& item) {
  queue.erase(std::remove(queue.begin(), queue.end(), item), queue.end());
}

}  // namespace

std::shared_ptr<HistoryThumbnailManager> HistoryThumbnailManager::create() {
  return std::shared_ptr<HistoryThumbnailManager>(new HistoryThumbnailManager());
}

void HistoryThumbnailManager::pushRequest(const std::string& path, const IndexPath& indexPath,
                                          std::weak_ptr<HistoryThumbnailManagerDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
  if (isCanceled_) return;
  requestQueue_.push_back({path, indexPath});
  startWorkerLocked();
}

void HistoryThumbnailManager::pushRequestOnBuffer(const std::string& path, const IndexPath& indexPath) {
  platform::MutexLock lock(mutex_);
  requestQueueOnInvisible_.push_back({path, indexPath});
}

void HistoryThumbnailManager::start() {
  platform::MutexLock lock(mutex_);
  isCanceled_ = false;
  startWorkerLocked();
}

void HistoryThumbnailManager::cancel() {
  platform::MutexLock delivery(deliveryMutex_);
  platform::MutexLock lock(mutex_);
  isCanceled_ = true;
  delegate_.reset();
}

HistoryThumbnailManager::Image HistoryThumbnailManager::getImage(const std::string& path) const {
  platform::MutexLock lock(mutex_);
  if (isCanceled_) return nullptr;
  auto found = imageDic_.find(path);
  return found == imageDic_.end() ? nullptr : found->second;
}

void HistoryThumbnailManager::setDelegate(std::weak_ptr<HistoryThumbnailManagerDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

std::weak_ptr<HistoryThumbnailManagerDelegate> HistoryThumbnailManager::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_;
}

// The worker is one task at a time on the background queue: each serves
// one request and queues the next, until no request is left or the manager
// is cancelled. `workerRunning_` changes only under the lock, together with
// the look at the queues and the cancellation, so that a request pushed as
// the worker ends starts a new one and never a second one beside it.
void HistoryThumbnailManager::startWorkerLocked() {
  if (workerRunning_) return;
  workerRunning_ = true;
  scheduleStep(weak_from_this());
}

// Each step holds the manager only while it runs, so a manager that its
// list dropped ends with the step under way.
void HistoryThumbnailManager::scheduleStep(std::weak_ptr<HistoryThumbnailManager> weak) {
  platform::DispatchQueue::global(platform::Priority::Background)->async([weak = std::move(weak)] {
    bool more = false;
    if (auto self = weak.lock()) more = self->serveNext();
    if (more) scheduleStep(weak);
  });
}

bool HistoryThumbnailManager::serveNext() {
  auto request = nextRequest();
  return request && complete(*request, make(request->path));
}

std::optional<HistoryThumbnailManager::Request> HistoryThumbnailManager::nextRequest() {
  for (;;) {
    Request candidate;
    bool onScreenQueue = false;
    {
      platform::MutexLock lock(mutex_);
      request_.reset();
      if (isCanceled_ || (requestQueue_.empty() && requestQueueOnInvisible_.empty())) {
        workerRunning_ = false;
        return std::nullopt;
      }
      onScreenQueue = !requestQueue_.empty();
      candidate = onScreenQueue ? requestQueue_.front() : requestQueueOnInvisible_.front();
      if (!onScreenQueue) {
        request_ = candidate;
        return candidate;
      }
    }
    const bool visible = isVisibleRow(candidate.indexPath);
    platform::MutexLock lock(mutex_);
    // A cancel meanwhile leaves the request where it is.
    if (isCanceled_) continue;
    // Only the worker takes requests out, so the first one is still ours.
    if (visible) {
      request_ = candidate;
      return candidate;
    }
    requestQueueOnInvisible_.push_back(candidate);
    requestQueue_.pop_front();
  }
}

// Makes the picture even when a cancel came meanwhile: complete() drops it
// then. Answering none for a cancel would let a start() that follows before
// complete() store the type icon as this path's picture for good.
HistoryThumbnailManager::Image HistoryThumbnailManager::make(const std::string& path) const {
  if (auto cached = getImage(path)) return cached;
  if (platform::PhotoLibrary::isAssetUrl(path)) return shared(ThumbUtils::getThumbByAssetUrl(path));
  if (path.empty()) return nullptr;
  switch (FileUtils::getFileTypeByPath(path)) {
    case FileTypeCode::Image:
      return thumbnailOfImage(path);
    case FileTypeCode::Video:
      return thumbnailOfVideo(path);
    default:
      return FileUtils::getIconByPath(path);
  }
}

bool HistoryThumbnailManager::complete(const Request& request, Image image) {
  // A cancel comes before the image is stored or after the row was told,
  // never between: a stored image of a visible row is always reported.
  platform::MutexLock delivery(deliveryMutex_);
  bool isNew = false;
  {
    platform::MutexLock lock(mutex_);
    if (isCanceled_ || !request_) {
      workerRunning_ = false;
      return false;
    }
    request_.reset();
    eraseAll(requestQueue_, request);
    eraseAll(requestQueueOnInvisible_, request);
    if (!image) image = FileUtils::getIconByPath("");
    isNew = imageDic_.try_emplace(request.path, std::move(image)).second;
  }
  if (isNew && isVisibleRow(request.indexPath)) notifyImageGenerated(request.indexPath);
  return true;
}

bool HistoryThumbnailManager::isVisibleRow(const IndexPath& indexPath) {
  platform::MutexLock delivery(deliveryMutex_);
  auto target = delegate().lock();
  return target && !isCanceled_ && target->isVisibleRow(indexPath);
}

void HistoryThumbnailManager::notifyImageGenerated(const IndexPath& indexPath) {
  platform::MutexLock delivery(deliveryMutex_);
  auto target = delegate().lock();
  if (target && !isCanceled_) target->historyThumbnailManagerDelegateOnNotifyImageGenerated(indexPath);
}

}  // namespace fv
