#include "engine/UploadTask.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "engine/KeyServerWire.h"
#include "engine/TaskState.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Url.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"

namespace fv {

using platform::Value;

namespace {

TransferTask::FileStateList fileStates(const std::vector<UploadFileInfo>& files) {
  TransferTask::FileStateList list;
  for (const auto& info : files)
    list.push_back(std::make_shared<TransferFileStateEx>(info.name(), info.path(), info.asset()));
  return list;
}

}  // namespace

class UploadTask::StreamReporter : public NSInputStreamTrace::Delegate {
 public:
  using Report = std::pair<std::weak_ptr<NSInputStreamTrace>, DetailedState>;

  // On the network thread: kept until the task's loop takes them. The
  // stream is held weakly: it holds this reporter.
  void streamDidReport(NSInputStreamTrace& stream, DetailedState detailedState) override {
    platform::MutexLock lock(mutex_);
    pending_.emplace_back(stream.weak_from_this(), detailedState);
  }

  // On the loop: the reports made so far, oldest first, in place of
  // `taken` (emptied: its room serves the next reports).
  void takeInto(std::vector<Report>& taken) {
    taken.clear();
    platform::MutexLock lock(mutex_);
    std::swap(taken, pending_);
  }

 private:
  platform::Mutex mutex_;
  std::vector<Report> pending_ GUARDED_BY(mutex_);
};

UploadTask::UploadTask(ConstructionKey key, const std::vector<UploadFileInfo>& files, bool isAsync,
                       OptionalText wishKey)
    : TransferTask(key, "send", fileStates(files)), isAsync_(isAsync), wishKey_(std::move(wishKey)) {}

UploadTask::~UploadTask() {
  dropPutsAhead();
  stopDataRequest();
}

void UploadTask::encryptContent(std::shared_ptr<const EncryptedSend> send) {
  // The streams in the files' place: the list first, then each file's, the
  // file's path (or item) kept only for the stream to read it.
  FileStateList streams;
  streams.push_back(std::make_shared<TransferFileStateEx>(streamName(0), std::nullopt, std::nullopt));
  const FileStateList& files = getFileStateList();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Its name stays here, for what this side shows; the wire has positions.
    streams.push_back(std::make_shared<TransferFileStateEx>(files[i]->name(), files[i]->path(), files[i]->asset()));
    streams.back()->setContentSize(send->contentSize(i + 1));
  }
  setFileStateList(std::move(streams));
  encrypted_ = std::move(send);
}

TransferTask::FileStateList UploadTask::listedFiles() const {
  const FileStateList& all = getFileStateList();
  if (!encrypted_ || all.empty()) return all;
  return FileStateList(all.begin() + 1, all.end());
}

platform::Array UploadTask::fileListEntries() const {
  if (!encrypted_) return TransferTask::fileListEntries();
  platform::Array files;
  for (std::size_t i = 0; i < getFileStateList().size(); ++i)
    files.emplace_back(platform::Dictionary{{"name", streamName(i)},
                                            {"size", static_cast<std::int64_t>(encrypted_->streamSize(i))},
                                            {"time", std::int64_t{0}}});
  return files;
}

void UploadTask::setOptionValues(std::shared_ptr<DefaultValue> options) {
  if (!options) return;
  TransferTask::setOptionValues(options);
  optRegion_ = optionValues()->getRegion();
  optSecureLevel_ = optionValues()->isMixNumNAlphOfSecureKey() ? 1 : 0;
  optWaitTimeout_ = isAsync_ ? optionValues()->getSaveToServerTimeout() : optionValues()->getTimeout();
}

void UploadTask::generateKey() {
  progress(TaskState::Preparing, DetailedState::PreparingRequestKey);
  std::string path = "key/create";
  platform::Dictionary body;
  if (wishKey_) {
    path = keyPath("key/update/", *wishKey_);
  } else {
    body.set("secure", optSecureLevel_ + (isAsync_ ? 10 : 0));
  }
  body.set("timeout", optWaitTimeout_);
  if (encrypted_) body.set("e2e", 1);
  body.set("async", isAsync_);
  if (optRegion_) body.set("region", *optRegion_);
  platform::Array files;
  for (const auto& offered : fileListEntries()) {
    platform::Dictionary entry{{"name", offered["name"]}, {"size", offered["size"]}};
    files.emplace_back(std::move(entry));
  }
  body.set("file", std::move(files));
  getServerJsonData(path, body);
}

void UploadTask::didReceivedKey(const Value& jsonData) {
  // Stored first so that every report from the key report on can read them.
  if (jsonData["link"].isString()) link_ = jsonData["link"].asString();
  expiresTime_ = jsonData["expires_time"].asInt();
  TransferTask::didReceivedKey(jsonData);
}

bool UploadTask::setFileState(const platform::Array& files) {
  TransferTask::setFileState(files);
  startShown_.reset();
  const FileStateList& list = getFileStateList();
  if (files.size() != list.size()) {
    platform::logf("Wrong file list: %u files offered, %u answered", list.size(), files.size());
    exitWithError(DetailedState::ErrorWrongFileList);
    return false;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name = list[i]->name();
    takeOverEntry(*list[i], files[i]);
    if (encrypted_) list[i]->setName(name);
    noteHeld(i, list[i]->transferSize());
  }
  return true;
}

// Takes no report: a put ahead is reported when its file's turn comes.
class DroppedReports final : public NSInputStreamTrace::Delegate {
 public:
  void streamDidReport(NSInputStreamTrace&, DetailedState) override {}
};

void UploadTask::doTransferData() {
  auto file = currentFile();
  if (!file) {
    exitWithError(DetailedState::ErrorWrongFileList);
    return;
  }
  if (auto ahead = ahead_.find(currentIndex()); ahead != ahead_.end()) {
    // Under way, it goes on when it ends (didPutAhead).
    waitingAhead_ = goOnFromAhead(ahead->second.result.has_value(), [this] { return takePutAhead(); });
    // Its turn has come with its put still under way: the file starts for
    // whoever shows the send now, as one put in turn does, and not again
    // when the put ends.
    if (waitingAhead_ && !ahead->second.startReported) {
      ahead->second.startReported = true;
      startShown_ = currentIndex();
      progress(TaskState::Transferring, DetailedState::TransferringStartNewFile, Value(file));
    }
    putAhead();
    return;
  }
  if (!streamReporter_) streamReporter_ = std::make_shared<StreamReporter>();
  std::shared_ptr<NSInputStreamTrace> stream;
  platform::UrlRequest request = putRequest(currentIndex(), file, streamReporter_, stream);
  startDataRequest(std::move(request), "put");
  fileStream_ = std::move(stream);
  // After the file in turn: the network layer gives a host a few
  // connections at a time, in the order asked for, and the file in turn
  // must not wait behind those put ahead of it.
  putAhead();
}

platform::UrlRequest UploadTask::putRequest(std::size_t index, const FilePtr& file,
                                            std::shared_ptr<NSInputStreamTrace::Delegate> reporter,
                                            std::shared_ptr<NSInputStreamTrace>& streamMade) {
  const std::uint64_t offset = file->transferSize();
  const std::uint64_t total = file->totalSize();
  platform::UrlRequest request(*file->url());
  request.setMethod("PUT");
  if (offset != 0) request.setHeader("Content-Range", platform::format("bytes %llu-%llu/%llu", offset, total, total));
  request.setHeader("Last-Modified", formatModifiedTime(file->modifiedTime()));
  request.setHeader("Content-Length", std::to_string(total - offset));

  auto stream = std::make_shared<NSInputStreamTrace>(file, std::move(reporter), openerOf(index));
  platform::BodyStream body;
  body.length = static_cast<std::int64_t>(total - offset);
  // The body is read once: a request sent again would count its bytes twice.
  body.open = [stream, opened = std::make_shared<std::atomic<bool>>(false)]() -> platform::BodyReader {
    if (opened->exchange(true)) return {};
    stream->open();
    if (stream->status() == platform::StreamStatus::Error) return {};
    return [stream](std::uint8_t* buffer, std::size_t capacity) -> std::int64_t {
      return stream->read(buffer, capacity);
    };
  };
  request.setBodyStream(std::move(body));
  streamMade = std::move(stream);
  return request;
}

NSInputStreamTrace::Opener UploadTask::openerOf(std::size_t index) const {
  if (!encrypted_) return nullptr;
  return [send = encrypted_, index](std::uint64_t at) { return send->openStream(index, at); };
}

std::shared_ptr<TransferFileStateEx> UploadTask::aheadRecord(std::size_t index) const {
  const FilePtr& file = getFileStateList()[index];
  auto record = std::make_shared<TransferFileStateEx>(file->name(), file->path(), file->asset());
  record->setTotalSize(file->totalSize());
  record->setModifiedTime(file->modifiedTime());
  record->setUrl(file->url());
  record->setContentSize(file->contentSize());
  return record;
}

void UploadTask::putAhead() {
  // Only a parked upload (a relay's receiver takes the files one at a
  // time), and only in the data phase: a report may have stopped the task.
  if (!isAsync_ || isFinished() || isCancelled() || phase() != Phase::Data) return;
  const std::size_t current = currentIndex();
  for (auto behind = ahead_.begin(); behind != ahead_.end() && behind->first < current;) {
    // A run goes on for its files ahead (and ends on its own).
    if (behind->second.run == 0) {
      if (behind->second.connection) behind->second.connection->cancel();
      if (behind->second.stream) behind->second.stream->detach();
    }
    behind = ahead_.erase(behind);
  }
  if (putRunsAhead()) return;
  const FileStateList& files = getFileStateList();
  std::size_t pending = 0;
  for (const auto& [at, ahead] : ahead_)
    if (at > current) ++pending;
  for (std::size_t index = current + 1;
       index < files.size() && pending < kAheadWindow && index <= current + kAheadWindow; ++index) {
    const FilePtr& file = files[index];
    if (ahead_.contains(index) || !file->url() || file->transferSize() != 0 || file->totalSize() == 0 ||
        file->totalSize() > kAheadMaxSize || (encrypted_ && index == 0))
      continue;
    Ahead& ahead = ahead_[index];
    platform::UrlRequest request =
        putRequest(index, aheadRecord(index), std::make_shared<DroppedReports>(), ahead.stream);
    ahead.connection = platform::UrlConnection::sendAsynchronousRequest(
        std::move(request), platform::RunLoop::current(),
        platform::bindWeak(std::static_pointer_cast<UploadTask>(shared_from_this()),
                           [index](UploadTask& task, platform::UrlLoadResult result) {
                             task.didPutAhead(index, std::move(result));
                           }));
    ++pending;
  }
}

bool UploadTask::runnable(std::size_t index) const {
  const FilePtr& file = getFileStateList()[index];
  // An empty file costs a run nothing.
  return !ahead_.contains(index) && file->url() && file->transferSize() == 0 && file->totalSize() <= kAheadMaxSize &&
         !(encrypted_ && index == 0);
}

bool UploadTask::putRunsAhead() {
  if (noRuns_) return false;
  const FileStateList& files = getFileStateList();
  // The next run starts past the runs under way (their files are not
  // looked at again each file), and looks no further than runs could
  // reach: a list of large files is not walked to its end at each file.
  std::size_t index = currentIndex() + 1;
  for (const auto& [run, last] : runs_) index = std::max(index, last + 1);
  const std::size_t reach = std::min(files.size(), currentIndex() + 1 + kRunsAhead * kRunMaxFiles);
  while (runs_.size() < kRunsAhead) {
    while (index < reach && !runnable(index)) ++index;
    if (index >= reach) break;
    const std::size_t first = index;
    const auto prefix = runUrlPrefix(*files[first]->url(), first);
    std::uint64_t bytes = 0;
    // Files whose data URLs are the run's, one after another.
    while (prefix && index < reach && index - first < kRunMaxFiles && runnable(index) &&
           bytes + files[index]->totalSize() <= kRunMaxBytes &&
           files[index]->url()->absoluteString() == *prefix + std::to_string(index)) {
      bytes += files[index]->totalSize();
      ++index;
    }
    if (index == first) {
      ++index;
      continue;
    }
    const std::size_t last = index - 1;
    // A run of one empty file is no request worth making: it goes in turn.
    if (last == first && files[first]->totalSize() == 0) continue;
    if (auto url = platform::Url::parse(platform::format("%@%u-%u", *prefix, first, last))) putRun(first, last, *url);
  }
  return true;
}

namespace {

// A run's body: its files' streams one after another, each read to its
// announced size, no further (the stream fails a file that ends early or
// goes on past its size), and closed once read. On the network thread.
class RunBody {
 public:
  explicit RunBody(std::vector<std::shared_ptr<NSInputStreamTrace>> streams) : streams_(std::move(streams)) {}

  std::int64_t read(std::uint8_t* buffer, std::size_t capacity) {
    while (at_ < streams_.size()) {
      NSInputStreamTrace& stream = *streams_[at_];
      const std::uint64_t size = stream.fileState()->totalSize();
      if (!opened_) {
        stream.open();
        if (stream.status() == platform::StreamStatus::Error) return -1;
        opened_ = true;
      }
      if (taken_ == size) {
        if (size == 0) stream.close();
        ++at_;
        taken_ = 0;
        opened_ = false;
        continue;
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size - taken_));
      const std::ptrdiff_t got = stream.read(buffer, want);
      if (got <= 0) return -1;
      taken_ += static_cast<std::uint64_t>(got);
      // Read whole: what it holds open goes now, not with the run.
      if (taken_ == size) stream.close();
      return got;
    }
    return 0;
  }

 private:
  const std::vector<std::shared_ptr<NSInputStreamTrace>> streams_;
  std::size_t at_ = 0;
  std::uint64_t taken_ = 0;
  bool opened_ = false;
};

}  // namespace

void UploadTask::putRun(std::size_t first, std::size_t last, const platform::Url& url) {
  const std::uint64_t run = ++lastRun_;
  std::vector<std::shared_ptr<NSInputStreamTrace>> streams;
  std::uint64_t length = 0;
  for (std::size_t index = first; index <= last; ++index) {
    auto stream = std::make_shared<NSInputStreamTrace>(aheadRecord(index), std::make_shared<DroppedReports>(),
                                                       openerOf(index));
    length += stream->fileState()->totalSize();
    Ahead& ahead = ahead_[index];
    ahead.stream = stream;
    ahead.run = run;
    streams.push_back(std::move(stream));
  }
  platform::UrlRequest request(url);
  request.setMethod("PUT");
  request.setHeader("Content-Length", std::to_string(length));
  platform::BodyStream body;
  body.length = static_cast<std::int64_t>(length);
  // Read once, as a single put's body: a request sent again would count
  // its bytes twice.
  body.open = [streams = std::move(streams),
               opened = std::make_shared<std::atomic<bool>>(false)]() -> platform::BodyReader {
    if (opened->exchange(true)) return {};
    return [reading = std::make_shared<RunBody>(streams)](std::uint8_t* buffer, std::size_t capacity) {
      return reading->read(buffer, capacity);
    };
  };
  request.setBodyStream(std::move(body));
  platform::logf("put: %@", url.absoluteString());
  auto connection = platform::UrlConnection::sendAsynchronousRequest(
      std::move(request), platform::RunLoop::current(),
      platform::bindWeak(std::static_pointer_cast<UploadTask>(shared_from_this()),
                         [run, first, last](UploadTask& task, platform::UrlLoadResult result) {
                           task.didPutRun(run, first, last, std::move(result));
                         }));
  for (std::size_t index = first; index <= last; ++index) ahead_[index].connection = connection;
  runs_[run] = last;
}

void UploadTask::didPutRun(std::uint64_t run, std::size_t first, std::size_t last, platform::UrlLoadResult result) {
  runs_.erase(run);
  if (isFinished()) return;
  const int status = result.response ? result.response->statusCode() : 0;
  // A file server without runs answers their path as no file it has (404)
  // or refuses its form (400, 405, 411): each file alone from then on.
  const bool withoutRuns = status == 404 || status == 400 || status == 405 || status == 411;
  if (withoutRuns && !noRuns_) platform::logf("Runs of files refused (http code %d): each file is put alone", status);
  noRuns_ = noRuns_ || withoutRuns;
  // Its files go alone, from where they stand (409: one of them is begun
  // there), as do those of a run that failed before a byte of its body
  // went (the puts alone have the retries) or met a file that changed
  // after it was measured (put in its turn, it ends the send naming it). A
  // run that failed after its body began may have left any of its files
  // whole or cut there: the file server says where each stands.
  bool bodyBegun = false;
  bool changed = false;
  for (std::size_t index = first; index <= last; ++index) {
    auto ahead = ahead_.find(index);
    if (ahead == ahead_.end() || ahead->second.run != run || !ahead->second.stream) continue;
    bodyBegun = bodyBegun || ahead->second.stream->fileState()->transferSize() > 0;
    changed = changed || ahead->second.stream->fileChanged();
  }
  const bool alone = withoutRuns || status == 409 || changed || (!isHttpSuccess(status) && !bodyBegun);
  bool dropped = false;
  for (std::size_t index = first; index <= last; ++index) {
    auto ahead = ahead_.find(index);
    if (ahead == ahead_.end() || ahead->second.run != run) continue;
    if (alone) {
      ahead_.erase(ahead);
      dropped = true;
      continue;
    }
    ahead->second.connection.reset();
    ahead->second.askWhereItStands = !isHttpSuccess(status);
    ahead->second.result = result;
  }
  if (waitingAhead_ && currentIndex() >= first && currentIndex() <= last) {
    aheadEnded(currentIndex(), waitingAhead_, [this] { return takePutAhead(); });
  } else if (dropped && phase() == Phase::Data) {
    putAhead();
  }
}

void UploadTask::didPutAhead(std::size_t index, platform::UrlLoadResult result) {
  auto ahead = ahead_.find(index);
  if (ahead == ahead_.end() || isFinished()) return;
  ahead->second.connection.reset();
  ahead->second.result = std::move(result);
  aheadEnded(index, waitingAhead_, [this] { return takePutAhead(); });
}

bool UploadTask::takePutAhead() {
  auto ahead = ahead_.find(currentIndex());
  if (ahead == ahead_.end() || !ahead->second.result) return false;
  const Ahead taken = std::move(ahead->second);
  ahead_.erase(ahead);
  auto file = currentFile();
  if (!file) return false;
  if (taken.askWhereItStands && file->transferSize() == 0) {
    // Every file of a failed run is asked about in the one negotiation.
    std::erase_if(ahead_, [](const auto& entry) { return entry.second.askWhereItStands; });
    renegotiate();
    return true;
  }
  const int status = taken.result->response ? taken.result->response->statusCode() : 0;
  const bool whole = taken.stream && !taken.stream->fileChanged() &&
                     taken.stream->fileState()->transferSize() == file->totalSize();
  // Anything but the whole file taken: put in turn, which has the retries,
  // the resume and the check of a file that changed.
  if (taken.result->error || !isHttpSuccess(status) || !whole || file->transferSize() != 0) return false;
  beginDataRequest();
  noteResponse(status);
  if (!taken.startReported) {
    progress(TaskState::Transferring, DetailedState::TransferringStartNewFile, Value(file));
    if (isFinished()) return true;
  }
  file->setTransferSize(file->totalSize());
  progress(TaskState::Transferring, DetailedState::TransferringActive, Value(file));
  if (!isFinished()) endDataRequest(status);
  return true;
}

void UploadTask::dropPutsAhead() {
  waitingAhead_ = false;
  runs_.clear();
  for (auto& [index, ahead] : std::exchange(ahead_, {})) {
    if (ahead.connection) ahead.connection->cancel();
    if (ahead.stream) ahead.stream->detach();
  }
}

void UploadTask::reportStreamProgress() {
  if (!streamReporter_) return;
  // The task may end on a report: the rest are dropped then.
  auto self = shared_from_this();
  // Each call takes a list of its own, should a delegate's report lead
  // here again.
  std::vector<StreamReporter::Report> reports = std::move(spareReports_);
  streamReporter_->takeInto(reports);
  for (const auto& [weakStream, detailedState] : reports) {
    auto stream = weakStream.lock();
    // A stream that is gone or detached was given up with its request.
    if (!stream || stream->isDetached() || isFinished()) continue;
    // A file whose turn was shown while its put ahead was under way, put in
    // turn after all (its run refused): it started once.
    if (detailedState == DetailedState::TransferringStartNewFile && startShown_ == currentIndex() &&
        stream == fileStream_)
      continue;
    progress(TaskState::Transferring, detailedState, Value(stream->fileState()));
  }
  reports.clear();
  spareReports_ = std::move(reports);
}

void UploadTask::didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) {
  if (isDataCallback(connection)) reportStreamProgress();
  TransferTask::didReceiveResponse(connection, response);
}

void UploadTask::didSendBodyData(platform::UrlConnection& connection, std::int64_t, std::int64_t, std::int64_t) {
  if (isDataCallback(connection)) reportStreamProgress();
}

void UploadTask::didFail(platform::UrlConnection& connection, const platform::Error& error) {
  if (isDataCallback(connection)) {
    reportStreamProgress();
    // Sending it again would meet the same file: the send ends at once.
    if (fileStream_ && fileStream_->fileChanged() && !isFinished()) {
      changedFile_ = fileStream_->fileState()->name();
      platform::logf("File changed while sent: %@", *changedFile_);
      exitWithError(DetailedState::ErrorFileReadFailed);
      return;
    }
  }
  TransferTask::didFail(connection, error);
}

void UploadTask::didFinishLoading(platform::UrlConnection& connection) {
  if (isDataCallback(connection)) reportStreamProgress();
  TransferTask::didFinishLoading(connection);
}

void UploadTask::stopDataRequest() {
  // A file waiting for its put ahead waits no more (what it did stays for a
  // later turn of the file).
  waitingAhead_ = false;
  if (!fileStream_) return;
  fileStream_->detach();
  fileStream_.reset();
}

bool UploadTask::isFileDelivered(const TransferFileStateEx& file) const {
  return file.isComplete() && isHttpSuccess(lastHttpCode());
}

std::uint64_t UploadTask::heldAfterRequest(const TransferFileStateEx& file) const {
  return isHttpSuccess(lastHttpCode()) ? file.transferSize() : 0;
}

Ending UploadTask::cancel() {
  // A stop stops every byte at once, not once the file server has answered
  // the final message: the puts ahead go before it is sent.
  dropPutsAhead();
  return TransferTask::cancel();
}

Ending UploadTask::exitWithError(DetailedState detailedState) {
  dropPutsAhead();
  return TransferTask::exitWithError(detailedState);
}

void UploadTask::willFinish(DetailedState outcome) {
  dropPutsAhead();
  TransferTask::willFinish(outcome);
}

void UploadTask::didTransferFailed() {
  TransferTask::didTransferFailed();
  if (key() && isAsync_) deleteKey();
}

void UploadTask::deleteKey() {
  if (!apiBaseUrl()) return;
  setServerURL(apiBaseUrl()->absoluteString());
  auto url = platform::Url::parse(keyPath("key/delete/", *key()), *apiBaseUrl());
  if (!url) return;
  platform::UrlRequest request = jsonPostRequest(*url);
  setBearerAuthHeader(request);
  platform::logf("request [%@]: %@", optionValues()->getDeviceId(), url->absoluteString());
  // The task has ended: only deletingKey() follows the reply.
  keyDelete_ = platform::UrlConnection::sendAsynchronousRequest(
      std::move(request), platform::RunLoop::current(),
      platform::bindWeak(std::static_pointer_cast<UploadTask>(shared_from_this()),
                         [](UploadTask& task, platform::UrlLoadResult) { task.keyDelete_.reset(); }));
}

}  // namespace fv
