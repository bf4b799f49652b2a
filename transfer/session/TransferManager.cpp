#include "transfer/session/TransferManager.h"

#include <cctype>
#include <filesystem>
#include <string_view>
#include <utility>

#include "analytics/StatusEvent.h"
#include "data/db/DeviceDB.h"
#include "data/db/HistoryDBUtils.h"
#include "data/db/TransferHistoryDB.h"
#include "data/files/FileUtils.h"
#include "data/base/InternalStorageUtils.h"
#include "data/base/PathUtils.h"
#include "data/files/Utils.h"
#include "data/library/CVCard.h"
#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefValue.h"
#include "data/files/ThumbUtils.h"
#include "platform/storage/DownloadsFolder.h"
#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/security/SecureMemory.h"
#include "e2e/KeySchedule.h"
#include "engine/KeyText.h"
#include "platform/device/Localized.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/MainThread.h"
#include "transfer/base/ReleaseLater.h"
#include "transfer/friends/QueryFriendTaskUpdateDeviceInfoManager.h"

namespace fv {

using platform::FileManager;
using platform::Value;

namespace {

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash);
}

std::string lastComponentOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TransferFileInfo::Thumbnail shared(std::optional<platform::Image> image) {
  return image ? std::make_shared<const platform::Image>(std::move(*image)) : nullptr;
}

std::shared_ptr<TransferFileState> fileStateOf(const Value& object) { return object.asObject<TransferFileState>(); }

// A file's sizes as a person counts them (moved, whole): its own bytes, not
// the ciphertext an encrypted transfer moves, which is a little longer.
std::pair<std::uint64_t, std::uint64_t> shownSizes(const TransferFileState& state) {
  const std::uint64_t total = state.totalSize();
  const std::uint64_t content = state.contentSize();
  const std::uint64_t moved = state.transferSize();
  if (content == total || total == 0) return {moved, total};
  if (moved >= total) return {content, content};
  return {static_cast<std::uint64_t>(static_cast<long double>(moved) * content / total), content};
}

// A download that says when an encrypted key's file list has opened: only
// then are the names and sizes of its files known.
class ListingDownloadTask : public DownloadTask {
 public:
  ListingDownloadTask(ConstructionKey constructionKey, std::string key, std::function<void()> opened)
      : DownloadTask(constructionKey, std::move(key)), opened_(std::move(opened)) {}

 protected:
  bool didOpenFileList() override {
    if (opened_) opened_();
    return true;
  }

 private:
  std::function<void()> opened_;
};

// Whether `path` may be deleted as a received file: a regular file (not a
// link) inside the download directory, also once links among its folders
// are resolved.
bool isReceivedFileBelow(const std::string& path, const std::string& downloadDirectory) {
  const std::string normal = normalPath(path);
  const std::string directory = normalPath(downloadDirectory);
  if (!isStrictlyBelow(normal, directory)) return false;
  auto attributes = FileManager::attributes(normal);
  if (!attributes || attributes->type != platform::FileType::Regular) return false;
  std::error_code error;
  const auto realFolder = std::filesystem::canonical(std::filesystem::path(normal).parent_path(), error);
  if (error) return false;
  const auto realDirectory = std::filesystem::canonical(directory, error);
  if (error) return false;
  const std::string folder = realFolder.string();
  const std::string base = realDirectory.string();
  return folder == base || isStrictlyBelow(folder, base);
}

}  // namespace

// --- creation -------------------------------------------------------------------

std::shared_ptr<TransferManager> TransferManager::create() { return std::make_shared<TransferManager>(Private{}); }

std::shared_ptr<TransferManager> TransferManager::initWithDelegate(std::weak_ptr<TransferManagerDelegate> delegate) {
  auto manager = create();
  // reset() forgets the delegate, so it comes first here: the delegate
  // given is the one kept.
  manager->reset();
  manager->setDelegate(std::move(delegate));
  return manager;
}

TransferManager::TransferManager(Private)
    : historyQueue_(platform::DispatchQueue::serial("TransferManager.history", platform::Priority::Background)) {}

TransferManager::~TransferManager() {
  // Neither the recorders nor the history queue ever wait for this thread,
  // so waiting for them cannot deadlock.
  std::map<std::uint64_t, std::thread> recorders;
  {
    platform::MutexLock lock(recordersMutex_);
    recorders.swap(recorders_);
  }
  for (auto& [id, recorder] : recorders) recorder.join();
  historyQueue_->sync([] {});
}

void TransferManager::checkOnMain(const char* what) { platform::checkMainThread(what); }

void TransferManager::setIdleTimerDisabled(bool disabled) {
  platform::Application::sharedApplication().setIdleTimerDisabled(disabled);
}

void TransferManager::reset() {
  checkOnMain("TransferManager::reset");
  type_ = TransferMode::None;
  // The key's words stop working with the session: its exchange ends.
  keyGiver_.reset();
  offeredKey_.clear();
  keyOpener_.reset();
  handedSecret_.reset();
  encryptedSend_.reset();
  key_.reset();
  shortURL_.reset();
  currentIndex_ = -1;
  receivedThrough_ = 0;
  isFinished_ = false;
  isCanceled_ = false;
  isFailed_ = false;
  forgetFailure();
  isReceivedWrongKeyEvent_ = false;
  delegate_.reset();
  initFiles();
  setIdleTimerDisabled(false);
  auto album = UTLMediaWriteToAlbum::sharedInstance();
  album->setDelegate({});
  album->deleteTempFiles();
}

void TransferManager::forgetFailure() {
  error_ = DetailedState::FinishedSuccess;
  errorReported_ = false;
  forceFailed_ = false;
}

void TransferManager::beginSession() {
  // A session started without a reset must not inherit the end of the last
  // one: its reports would all be dropped.
  ++sessionNumber_;
  keyFailure_.reset();
  keyGiver_.reset();
  offeredKey_.clear();
  keyOpener_.reset();
  handedSecret_.reset();
  encryptedSend_.reset();
  isFinished_ = false;
  isCanceled_ = false;
  isFailed_ = false;
  forgetFailure();
  isReceivedWrongKeyEvent_ = false;
  currentIndex_ = -1;
  receivedThrough_ = 0;
  receiveCountStartNewFile_ = 0;
}

void TransferManager::retire(std::shared_ptr<TransferTask> task, std::shared_ptr<TransferTaskListener> listener) {
  if (listener) listener->setDelegate({});
  if (task && !task->isFinished()) task->cancel();
  releaseOnNextTurn(std::move(task));
  releaseOnNextTurn(std::move(listener));
}

// --- starting a session ---------------------------------------------------------

std::vector<UploadFileInfo> TransferManager::uploadList() const {
  std::vector<UploadFileInfo> uploads;
  for (const auto& file : getFiles()) {
    if (auto asset = file->asset())
      uploads.emplace_back(file->name(), *asset);
    else if (auto path = file->path())
      uploads.emplace_back(file->name(), *path);
  }
  return uploads;
}

void TransferManager::readyUpload2Device() {
  checkOnMain("TransferManager::readyUpload2Device");
  if (auto delegate = delegate_.lock()) delegate->TransferManagerReadyForUpload();
}

void TransferManager::runUpload2DeviceWithImages(const std::vector<std::shared_ptr<PIKAsset>>& images,
                                                 const std::vector<CContactPerson>& contacts,
                                                 const std::vector<AnyFileInfo>& anyFiles,
                                                 const std::vector<platform::Url>& receivedContents) {
  checkOnMain("TransferManager::runUpload2DeviceWithImages");
  beginSession();
  type_ = TransferMode::SendToDevices;
  key_ = std::string();

  initFiles();
  InternalStorageUtils::createUploadDirectory();
  for (const auto& image : images) {
    if (!image) continue;
    const platform::Asset& asset = image->asset();
    const std::string name = image->forceDisplayName().value_or(asset.fileName());
    Thumbnail thumbnail;
    if (auto bitmap = asset.thumbnail(ThumbUtils::kThumbnailPixels))
      thumbnail = std::make_shared<const platform::Image>(std::move(*bitmap), ThumbUtils::kScreenScale);
    addFile4SendWithName(name, asset, thumbnail);
  }
  InternalStorageUtils::createUploadContactDirectory();
  const std::string contactDirectory = InternalStorageUtils::getUploadContactDirectory();
  for (const auto& contact : contacts) {
    const std::string name = platform::format("%@.%@", contact.getDisplayName(), CVCard::getExt());
    const std::string path = platform::format("%@/%d.%@", contactDirectory, contact.recordId(), CVCard::getExt());
    const std::string card = contact.getVCardContent();
    const auto bytes = platform::byteView(card);
    if (auto written =
            FileManager::writeAtomically(path, {bytes.data(), bytes.size()}, 0600, platform::ModeFromUmask::Apply);
        !written) {
      // Sending a missing or stale card would fail the upload or send the
      // wrong person.
      platform::logf("Contact left out, its card cannot be written: %@: %@", path,
                     written.error().localizedDescription());
      continue;
    }
    addFile4SendWithName(name, path, nullptr);
  }
  for (const auto& file : anyFiles) addFile4SendWithName(file.name(), file.path(), file.thumbnail());
  for (const auto& url : receivedContents) {
    if (!url.isFileUrl()) {
      platform::logf("Not a file, left out: %@", url.absoluteString());
      continue;
    }
    addFile4SendWithName(url.lastPathComponent(), url.filePath(), nullptr);
  }
  if (auto delegate = delegate_.lock()) delegate->TransferManagerReadyForFiles();

  const std::vector<UploadFileInfo> uploads = uploadList();
  retire(std::move(upload2DeviceTask_), std::move(upload2DeviceTaskListener_));
  upload2DeviceTaskListener_ = std::make_shared<TransferTaskListener>(TransferMode::SendToDevices, weak_from_this());
  upload2DeviceTask_ = BaseTask::create<UploadTask>(upload2DeviceTaskListener_, uploads, false);
  if (!encryptContent(*upload2DeviceTask_, uploads)) return;
  upload2DeviceTask_->setOptionValues(std::make_shared<PrefValue>());
  upload2DeviceTask_->run();
  setIdleTimerDisabled(true);
}

void TransferManager::runUpload2ServerWithWishKey(const OptionalText& wishKey, const OptionalText& /*keyId*/) {
  checkOnMain("TransferManager::runUpload2ServerWithWishKey");
  type_ = TransferMode::UploadToServer;
  key_ = wishKey.value_or("");
  currentIndex_ = -1;
  receivedThrough_ = 0;
  receiveCountStartNewFile_ = 0;
  // The device-to-device words stop working: the key is parked now, and
  // gets words of its own.
  keyGiver_.reset();
  offeredKey_.clear();
  // Its end report starts the server upload (see TransferTaskListenerOnNotify).
  if (upload2DeviceTask_) upload2DeviceTask_->cancel();
}

void TransferManager::runUpload2Server() {
  checkOnMain("TransferManager::runUpload2Server");
  const std::vector<UploadFileInfo> uploads = uploadList();
  OptionalText wishKey;
  if (key_ && !key_->empty()) wishKey = key_;
  retire(std::move(upload2ServerTask_), std::move(upload2ServerTaskListener_));
  upload2ServerTaskListener_ = std::make_shared<TransferTaskListener>(TransferMode::UploadToServer, weak_from_this());
  upload2ServerTask_ = BaseTask::create<UploadTask>(upload2ServerTaskListener_, uploads, true, wishKey);
  if (!encryptContent(*upload2ServerTask_, uploads)) return;
  upload2ServerTask_->setOptionValues(std::make_shared<PrefValue>());
  upload2ServerTask_->run();
  setIdleTimerDisabled(true);
}

void TransferManager::runDownload(const OptionalText& key, bool byKey) {
  if (!key) return;
  runDownload(readEnteredKey(*key), byKey);
}

void TransferManager::runDownload(platform::Result<EnteredKey> entered, bool byKey) {
  checkOnMain("TransferManager::runDownload");
  // The receive that follows a hand-over takes its secret; the new session
  // would wipe it.
  std::optional<HandedSecret> handed = std::exchange(handedSecret_, std::nullopt);
  beginSession();
  type_ = TransferMode::Receive;
  isStartReceiveByKey_ = byKey;
  // What the search sends, never the text as given: a link's fragment or a
  // typed key's words would stay in it.
  key_ = entered.ok() ? entered->searched : std::string();
  initFiles();
  retire(std::move(downloadTask_), std::move(downloadTaskListener_));
  setIdleTimerDisabled(true);
  if (!entered.ok()) return failSoon(entered.error());
  if (!entered->typed) {
    std::optional<e2e::Secret> linkSecret = std::move(entered->linkSecret);
    if (!linkSecret && handed && handed->digits == entered->searched) linkSecret = std::move(handed->linkSecret);
    handed.reset();
    return startDownload(entered->searched, std::move(linkSecret));
  }
  handed.reset();
  // A typed key's words give the link secret first: by the exchange with
  // its sender, or by its parked slot.
  keyOpener_ = std::make_unique<TypedKeyOpener>();
  keyOpener_->start(PrefManager::getApiServer(), *entered->typed,
                    [weak = weak_from_this(), number = sessionNumber_](platform::Result<e2e::Secret> opened) {
                      auto self = weak.lock();
                      if (!self || self->sessionNumber_ != number || self->isCanceled_ || self->isFinished_) return;
                      // Done with the words; the opener is inside this answer.
                      releaseOnNextTurn(std::shared_ptr<TypedKeyOpener>(std::move(self->keyOpener_)));
                      if (!opened.ok()) return self->failSoon(opened.error());
                      self->startDownload(self->key_.value_or(""), std::move(*opened));
                    });
}

void TransferManager::holdHandedSecret(const std::string& digits, e2e::Secret linkSecret) {
  checkOnMain("TransferManager::holdHandedSecret");
  handedSecret_.reset();
  handedSecret_.emplace(HandedSecret{normalizedKey(digits), std::move(linkSecret)});
}

void TransferManager::wipeKeySecrets() {
  handedSecret_.reset();
  if (keyOpener_) {
    keyOpener_->cancel();
    releaseOnNextTurn(std::shared_ptr<TypedKeyOpener>(std::move(keyOpener_)));
  }
}

void TransferManager::startDownload(const std::string& key, std::optional<e2e::Secret> linkSecret) {
  downloadTaskListener_ = std::make_shared<TransferTaskListener>(TransferMode::Receive, weak_from_this());
  downloadTask_ = BaseTask::create<ListingDownloadTask>(
      downloadTaskListener_, key, [weak = weak_from_this(), number = sessionNumber_] {
        auto self = weak.lock();
        if (!self || self->sessionNumber_ != number || self->isFinished_) return;
        self->takeReceivedList();
        if (auto delegate = self->delegate_.lock())
          delegate->TransferManagerOnNotify(TaskState::Preparing, DetailedState::PreparingUpdatedFileList, Value());
      });
  if (linkSecret) {
    downloadTask_->setLinkSecret(*linkSecret);
    linkSecret.reset();
  }
  downloadTask_->setOptionValues(std::make_shared<PrefValue>());
  downloadTask_->run();
}

namespace {
std::atomic<TransferManager::SendContent> sendContentOfNewSessions{TransferManager::SendContent::EndToEndEncrypted};
}  // namespace

TransferManager::SendContent TransferManager::sendContent() { return sendContentOfNewSessions.load(); }
void TransferManager::setSendContent(SendContent content) { sendContentOfNewSessions.store(content); }

bool TransferManager::encryptContent(UploadTask& task, const std::vector<UploadFileInfo>& uploads) {
  encryptedSend_.reset();
  if (sendContent() == SendContent::Plain) return true;
  auto prepared = EncryptedSend::prepare(uploads);
  if (!prepared.ok()) {
    // Sent plain instead, the files would reach the server readable.
    failSoon(platform::Error(
        "ferrovane.session", 1,
        platform::Dictionary{{platform::kLocalizedDescriptionKey,
                              "The files cannot be encrypted: " + prepared.error().localizedDescription()}}));
    return false;
  }
  encryptedSend_ = std::move(*prepared);
  task.encryptContent(encryptedSend_);
  return true;
}

std::optional<e2e::Secret> TransferManager::linkSecret() const {
  if (!encryptedSend_) return std::nullopt;
  std::optional<platform::Bytes> decoded = e2e::fromB64u(encryptedSend_->fragment());
  if (!decoded) return std::nullopt;
  e2e::Secret secret(platform::ByteView(decoded->data(), decoded->size()));
  platform::secureZero(*decoded);
  return secret;
}

void TransferManager::offerTypedKey() {
  if (!encryptedSend_ || !key_ || key_->empty()) return;
  if (keyGiver_ && offeredKey_ == *key_) return;
  const std::optional<e2e::Secret> secret = linkSecret();
  if (!secret) return;
  const e2e::Secret& linkSecret = *secret;
  offeredKey_ = *key_;
  keyGiver_ = std::make_unique<TypedKeyGiver>();
  keyGiver_->start(PrefManager::getApiServer(), *key_, linkSecret,
                   type() == TransferMode::UploadToServer ? TypedKeyGiver::Kind::Parked
                                                          : TypedKeyGiver::Kind::DeviceToDevice,
                   [weak = weak_from_this(), number = sessionNumber_] {
                     auto self = weak.lock();
                     if (!self || self->sessionNumber_ != number || !self->keyGiver_) return;
                     if (const auto& failure = self->keyGiver_->failure()) {
                       // The exchange refused the receiver's words, or they
                       // refused these: the key is dead, and so is the send.
                       self->keyFailure_ = failure->localizedDescription();
                       self->end(self->type(), Ending::ForceFail);
                     }
                     if (auto delegate = self->delegate_.lock()) delegate->TransferManagerUpdatedTypedKey();
                   });
}

void TransferManager::failSoon(platform::Error why) {
  platform::RunLoop::main()->post([weak = weak_from_this(), number = sessionNumber_, why = std::move(why)] {
    auto self = weak.lock();
    if (!self || self->sessionNumber_ != number || self->isCanceled_ || self->isFinished_) return;
    self->keyFailure_ = why.localizedDescription();
    const DetailedState error =
        self->type() == TransferMode::Receive ? DetailedState::ErrorWrongKey : DetailedState::ErrorFileReadFailed;
    self->onNotify(TaskState::Error, error, Value());
    self->onNotify(TaskState::Finished, DetailedState::FinishedError, Value());
  });
}

// --- ending a session -----------------------------------------------------------

void TransferManager::cancelUpload2Device() { end(TransferMode::SendToDevices, Ending::Cancel); }
void TransferManager::cancelUpload2Server() { end(TransferMode::UploadToServer, Ending::Cancel); }
void TransferManager::cancelDownload() { end(TransferMode::Receive, Ending::Cancel); }
void TransferManager::forceFailUpload2Device() { end(TransferMode::SendToDevices, Ending::ForceFail); }
void TransferManager::forceFailUpload2Server() { end(TransferMode::UploadToServer, Ending::ForceFail); }
void TransferManager::forceFailDownload() { end(TransferMode::Receive, Ending::ForceFail); }

void TransferManager::end(TransferMode taskKind, Ending ending) {
  if (!platform::RunLoop::main()->isCurrent()) {
    platform::RunLoop::main()->post([weak = weak_from_this(), taskKind, ending] {
      if (auto self = weak.lock()) self->end(taskKind, ending);
    });
    return;
  }
  // A session that has ended stays as it ended.
  if (isCanceled_ || isFinished_) return;
  // The words being opened, or a secret handed for this receive, have
  // nothing left to open.
  if (taskKind == TransferMode::Receive) wipeKeySecrets();
  forceFailed_ = ending == Ending::ForceFail;
  onNotify(TaskState::Finished,
           ending == Ending::Cancel ? DetailedState::FinishedCancel : DetailedState::FinishedError, Value());
  std::shared_ptr<TransferTask> task;
  switch (taskKind) {
    case TransferMode::SendToDevices: task = upload2DeviceTask_; break;
    case TransferMode::UploadToServer: task = upload2ServerTask_; break;
    case TransferMode::Receive: task = downloadTask_; break;
    case TransferMode::None: break;
  }
  if (task) task->cancel();
}

// --- queries ------------------------------------------------------------------------

std::shared_ptr<UploadTask> TransferManager::uploadTaskOfMode() const {
  switch (type()) {
    case TransferMode::SendToDevices: return upload2DeviceTask_;
    case TransferMode::UploadToServer: return upload2ServerTask_;
    default: return nullptr;
  }
}

std::optional<RequestOutcome> TransferManager::failedRequest() const {
  const std::shared_ptr<TransferTask> task =
      type() == TransferMode::Receive ? std::shared_ptr<TransferTask>(downloadTask_) : uploadTaskOfMode();
  return task ? task->failedRequest() : std::nullopt;
}

OptionalText TransferManager::getServerLink() const {
  auto task = uploadTaskOfMode();
  return task ? task->link() : std::nullopt;
}

OptionalText TransferManager::getLink() const {
  OptionalText link = getServerLink();
  if (link && encryptedSend_) return *link + "#" + encryptedSend_->fragment();
  return link;
}

OptionalText TransferManager::typedKey() const {
  if (!keyGiver_ || type() == TransferMode::Receive) return std::nullopt;
  return keyGiver_->typedKey();
}

bool TransferManager::isListStream(const Value& object) const {
  auto state = fileStateOf(object);
  if (!state) return false;
  if (type() == TransferMode::Receive)
    return downloadTask_ && downloadTask_->isEncrypted() && !downloadTask_->getFileStateList().empty() &&
           downloadTask_->getFileStateList().front() == state;
  auto task = uploadTaskOfMode();
  return task && task->isEncrypted() && !task->getFileStateList().empty() && task->getFileStateList().front() == state;
}

std::optional<std::string> TransferManager::keyFailure() const {
  std::optional<std::string> why = keyFailure_;
  if (!why && type() == TransferMode::Receive && downloadTask_)
    if (const auto& failure = downloadTask_->contentFailure()) why = failure->localizedDescription();
  if (!why || why->empty()) return why;
  // The engine words its reasons as a line of the command's; a screen
  // shows a sentence.
  (*why)[0] = static_cast<char>(std::toupper(static_cast<unsigned char>((*why)[0])));
  if (why->back() != '.' && why->back() != '!' && why->back() != '?') why->push_back('.');
  return why;
}

std::int64_t TransferManager::getExpiresTime() const {
  auto task = uploadTaskOfMode();
  return task ? task->expiresTime() : 0;
}

// --- the reports ----------------------------------------------------------------------

void TransferManager::TransferTaskListenerOnNotify(TransferMode tag, TaskState state, DetailedState detailedState,
                                                   const Value& object) {
  checkOnMain("TransferManager::TransferTaskListenerOnNotify");
  // Once the session has ended nothing of it goes on: not the engine's own
  // report of a cancel the session already handled, nor the switch to the
  // server of a session that was cancelled or failed meanwhile.
  if (isCanceled_ || isFinished_) return;
  if (tag == TransferMode::SendToDevices && state == TaskState::Finished && type() == TransferMode::UploadToServer) {
    // The device upload has ended after a switch to the server.
    runUpload2Server();
    return;
  }
  if (tag != type()) return;
  onNotify(state, detailedState, object);
}

void TransferManager::onNotify(TaskState state, DetailedState detailedState, const Value& object) {
  const TransferMode mode = type();
  if (state == TaskState::Error) {
    error_ = detailedState;
    errorReported_ = true;
    StatusEvent::sharedInstance().onNetworkError(code(detailedState));
  }
  if (state == TaskState::Finished) {
    isFinished_ = true;
    setIdleTimerDisabled(false);
    writeHistoryRows(state, detailedState);
    if (receiveCountStartNewFile_ > 0) {
      receiveCountStartNewFile_ = 0;
      if (mode == TransferMode::Receive)
        StatusEvent::sharedInstance().onEndRecvFile();
      else
        StatusEvent::sharedInstance().onEndSendFile();
    }
  }
  if (mode == TransferMode::None) return;
  // An encrypted transfer's file list (its stream 0) is no file of the
  // person's: its progress goes nowhere.
  if (state == TaskState::Transferring && isListStream(object)) return;
  // What sending and receiving share: progress and the current file.
  if (detailedState == DetailedState::TransferringActive) takeProgress(object);
  // Byte reports are spaced out, so the last one of a sent file may stop
  // short of its end: the end-of-file report carries the final count. (A
  // received file's end is taken below, by its name.)
  if (detailedState == DetailedState::TransferringEndFile && mode != TransferMode::Receive) takeProgress(object);
  if (detailedState == DetailedState::TransferringStartNewFile || detailedState == DetailedState::TransferringResume)
    selectFileOf(detailedState, object);
  switch (mode) {
    case TransferMode::None: return;
    case TransferMode::SendToDevices:
    case TransferMode::UploadToServer:
      if (!handleSending(detailedState)) return;
      break;
    case TransferMode::Receive:
      if (!handleReceiving(detailedState, object)) return;
      break;
  }
  if (auto delegate = delegate_.lock()) delegate->TransferManagerOnNotify(state, detailedState, object);
}

void TransferManager::selectFileOf(DetailedState detailedState, const Value& object) {
  auto state = fileStateOf(object);
  const OptionalText name = state ? OptionalText(state->name()) : std::nullopt;
  int index = indexOfFilesByFileName(name, currentIndex_);
  // Two files of one name (two photos both called IMG_0001.JPG): a new file
  // that starts while the current entry of that name is done is the next
  // one, not the same one again.
  if (detailedState == DetailedState::TransferringStartNewFile && index >= 0 && index == currentIndex_)
    if (auto current = fileAt(index); current && current->isComplete())
      if (auto next = fileAt(index + 1); next && next->isEqualByName(name)) index += 1;
  currentIndex_ = index;
  // A file that resumes is no new start for the usage events.
  if (detailedState != DetailedState::TransferringStartNewFile) return;
  if (receiveCountStartNewFile_++ != 0) return;
  std::int64_t totalSize = 0;
  const FileList files = getFiles();
  for (const auto& file : files) totalSize += static_cast<std::int64_t>(file->totalSize());
  const auto count = static_cast<std::int32_t>(files.size());
  if (type() == TransferMode::Receive)
    StatusEvent::sharedInstance().onStartRecvFileWithFileNum(count, totalSize);
  else
    StatusEvent::sharedInstance().onStartSendFileWithFileNum(count, totalSize, type() == TransferMode::UploadToServer);
}

void TransferManager::takeProgress(const Value& object) {
  auto state = fileStateOf(object);
  auto file = fileAt(currentIndex_);
  if (!state || !file) return;
  const auto [moved, whole] = shownSizes(*state);
  file->setSizes(moved, whole);
}

bool TransferManager::markEnd(DetailedState detailedState) {
  // A second cancel or failure after the session ended so is swallowed.
  if (isCanceled_ || isFailed_) return false;
  (detailedState == DetailedState::FinishedCancel ? isCanceled_ : isFailed_) = true;
  return true;
}

bool TransferManager::handleSending(DetailedState detailedState) {
  const TransferMode mode = type();
  switch (detailedState) {
    case DetailedState::PreparingUpdatedFileList:
      if (auto task = uploadTaskOfMode()) {
        const auto states = task->listedFiles();
        for (std::size_t i = 0; i < states.size(); ++i)
          if (auto file = fileAt(static_cast<int>(i))) file->setSizes(0, shownSizes(*states[i]).second);
      }
      break;
    case DetailedState::PreparingUpdatedKey:
      if (auto task = uploadTaskOfMode()) key_ = task->key();
      offerTypedKey();
      break;
    case DetailedState::FinishedSuccess:
      // Delivered: nobody else is to type the words. (A parked key's slot
      // is still being kept, and a failed send's exchange may yet say why.)
      if (mode == TransferMode::SendToDevices && keyGiver_) keyGiver_->cancel();
      notifyLocally("ntf_send_completed_success");
      if (mode == TransferMode::SendToDevices && upload2DeviceTask_)
        recordPeerDevice(mode, upload2DeviceTask_->getPeerDeviceId());
      break;
    case DetailedState::FinishedCancel:
    case DetailedState::FinishedError:
      if (!markEnd(detailedState)) return false;
      // Stopped here: the key is gone, and so is any use of its words.
      if (isCanceled_ && keyGiver_) keyGiver_->cancel();
      if (!isReceivedWrongKeyEvent_)
        notifyLocally(isCanceled_ ? "ntf_send_completed_cancel" : "ntf_send_completed_error");
      break;
    default: break;
  }
  return true;
}

bool TransferManager::handleReceiving(DetailedState detailedState, const Value& object) {
  switch (detailedState) {
    case DetailedState::TransferringEndFile:
      // The engine keeps a file's bytes aside until it is complete and puts
      // it at its path just before this report: from here on it can be
      // read, and its path is the one it got.
      if (auto state = fileStateOf(object)) {
        int index = currentIndex_;
        auto file = fileAt(index);
        if (!file || !file->isEqualByName(state->name())) {
          index = indexOfFilesByFileName(state->name(), currentIndex_);
          file = fileAt(index);
        }
        if (file) {
          if (auto path = state->path()) file->setPath(*path);
          const auto [moved, whole] = shownSizes(*state);
          file->setSizes(moved, whole);
          handOverReceivedFile(index);
          // Files end in the list's order.
          if (index + 1 > receivedThrough_) receivedThrough_ = index + 1;
        }
      }
      break;
    case DetailedState::PreparingUpdatedFileList:
      takeReceivedList();
      break;
    case DetailedState::ErrorWrongKey:
      isReceivedWrongKeyEvent_ = true;
      break;
    case DetailedState::FinishedSuccess:
      notifyLocally("ntf_recv_completed_success");
      if (downloadTask_) recordPeerDevice(TransferMode::Receive, downloadTask_->getPeerDeviceId());
      break;
    case DetailedState::FinishedCancel:
    case DetailedState::FinishedError:
      if (!markEnd(detailedState)) return false;
      // A link's secret that does not open the file list (a wrong or
      // changed link) is a wrong key, said in its words; without this the
      // receive ended with no file and nothing said.
      if (detailedState == DetailedState::FinishedError && downloadTask_ && downloadTask_->contentFailure() &&
          getFiles().empty())
        isReceivedWrongKeyEvent_ = true;
      deletePartialReceivedFile();
      if (!isReceivedWrongKeyEvent_)
        notifyLocally(isCanceled_ ? "ntf_recv_completed_cancel" : "ntf_recv_completed_error");
      break;
    default: break;
  }
  return true;
}

void TransferManager::takeReceivedList() {
  if (!downloadTask_) return;
  for (const auto& state : downloadTask_->listedFiles()) {
    const OptionalText path = state->path();
    bool listed = false;
    for (const auto& file : getFiles()) {
      if (!file->isEqualByPath(path)) continue;
      // A later list of the same receive: the entry is updated.
      file->setName(state->name());
      const auto [moved, whole] = shownSizes(*state);
      file->setSizes(moved, whole);
      listed = true;
      break;
    }
    if (!listed) {
      const auto [moved, whole] = shownSizes(*state);
      addFile4ReceiveWithName(state->name(), path.value_or(""), moved, whole);
    }
  }
}

void TransferManager::handOverReceivedFile(int index) {
  auto file = fileAt(index);
  if (!file || file->totalSize() == 0 || !file->isComplete()) return;
  // A file that is resumed and completes again is handed over once.
  if (!handedOver_.insert(index).second) return;
  const OptionalText path = file->path();
  if (!path) return;
  // Files received into the host's own folder stay there under their
  // names: that is where its people look for them.
  if (!PrefManager::isSaveToAlbum() || platform::downloadsFolderIsTheHosts()) {
    utlMediaWriteToAlbumOnNotify(*path, std::nullopt, std::nullopt);
    setSavedStorage(SavedStorage::AppStorage, path);
    return;
  }
  const int type = FileUtils::getFileTypeByPath(*path);
  if (type == FileTypeCode::Image || type == FileTypeCode::Video)
    UTLMediaWriteToAlbum::sharedInstance()->save(*path, weak_from_this());
  else
    setSavedStorage(SavedStorage::AppStorage, path);
}

void TransferManager::deletePartialReceivedFile() {
  if (!downloadTask_) return;
  const FileList files = getFiles();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i]->isComplete()) continue;
    // The file that was in progress; the ones after it were never started.
    // Its bytes are in the engine's partial file beside its path, never at
    // the path itself (which may even be an older file of that name).
    auto partial = downloadTask_->partialFilePathOf(i + downloadTask_->firstListedFile());
    if (partial && isReceivedFileBelow(*partial, InternalStorageUtils::getDefaultDownloadDirectory()))
      (void)FileManager::removeItem(*partial);
    return;
  }
}

void TransferManager::notifyLocally(const std::string& textKey) {
  const bool receiving = type() == TransferMode::Receive;
  const std::string done = std::to_string(getTransferedCount());
  const std::string total = std::to_string(fileCount());
  Utils::notifyLocalNotification(
      platform::localized(textKey, {{receiving ? "RECEIVED_CNT" : "SENT_CNT", done}, {"TOTAL_CNT", total}}));
}

void TransferManager::writeHistoryRows(TaskState state, DetailedState detailedState) {
  const FileList files = getFiles();
  if (files.empty()) return;
  const TransferMode mode = type();
  const int succeeded =
      detailedState == DetailedState::FinishedSuccess ? static_cast<int>(files.size()) : doneCount();
  const std::string downloadPrefix = InternalStorageUtils::getDefaultDownloadDirectory() + "/";
  // What every row of the session shares, worked out once: a session may
  // hold thousands of files.
  HistoryRecord shared;
  shared.key = key_.value_or("");
  shared.mode = HistoryDBUtils::getTransferModeString(code(mode));
  shared.modifiedTime = shared.transferredDatetime =
      platform::format("%ld", static_cast<long>(platform::Clock::current()->now().secondsSince1970));
  shared.state = HistoryDBUtils::getStateToString(code(state));
  shared.expiresTime = platform::format("%lld", static_cast<long long>(getExpiresTime()));
  // Without its secret: the history is no place for one.
  shared.link = mode == TransferMode::Receive ? "" : getServerLink().value_or("");
  shared.succeedCount = platform::format("%d", succeeded);
  const std::string movedState = HistoryDBUtils::getDetailedStateToString(code(DetailedState::FinishedSuccess));
  const std::string endState = HistoryDBUtils::getDetailedStateToString(code(detailedState));

  std::vector<HistoryRecord> rows(files.size(), shared);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    HistoryRecord& row = rows[i];
    row.path = file->assetUrl().value_or(file->path().value_or(""));
    if (mode == TransferMode::Receive) {
      row.name = file->path().value_or("");
      if (row.name.starts_with(downloadPrefix)) row.name.erase(0, downloadPrefix.size());
    } else {
      row.name = file->name();
    }
    row.length = std::to_string(file->totalSize());
    row.detailedState = static_cast<int>(i) < succeeded ? movedState : endState;
    // The thumbnail's path comes once the file is there.
  }
  // One transaction: a commit per row would wait for the disk each time.
  const auto rowIds = HistoryDBUtils::insertAll(rows);
  if (!rowIds) {
    platform::logf("History rows not written: %d", static_cast<int>(rows.size()));
    return;
  }
  std::vector<HistoryThumbnail> thumbnails;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (auto image = files[i]->thumbnail())
      thumbnails.push_back({(*rowIds)[i], std::move(rows[i].name), std::move(image)});
  writeHistoryThumbnails(shared.key, std::move(thumbnails));
}

void TransferManager::writeHistoryThumbnails(const std::string& key, std::vector<HistoryThumbnail> thumbnails) {
  if (thumbnails.empty()) return;
  InternalStorageUtils::createDBHistoryThumbDirectory();
  // Encoding and flushing each picture takes long for a session of many
  // files: the queue does it, a task per picture so that the shared worker
  // threads are not held for the whole list. The queue is serial, so the
  // list of written ones needs no lock.
  auto written = std::make_shared<std::vector<std::pair<std::int64_t, std::string>>>();
  for (auto& thumbnail : thumbnails) {
    historyQueue_->async([key, thumbnail = std::move(thumbnail), written] {
      const std::string path = FileUtils::genThumbFilePath(key, thumbnail.name);
      auto png = thumbnail.image->pngData();
      if (png && FileManager::writeAtomically(path, *png, 0600))
        written->emplace_back(thumbnail.rowId, path);
      else
        platform::logf("History thumbnail not written: %@", path);
    });
  }
  historyQueue_->async([written] {
    if (!HistoryDBUtils::setThumbnailPaths(*written))
      platform::logf("History thumbnails not named in their rows: %d", static_cast<int>(written->size()));
  });
}

void TransferManager::recordPeerDevice(TransferMode mode, OptionalText deviceId) {
  const std::string key = key_.value_or("");
  // The one who sent a received transfer, or who received a sent one.
  const int historyMode = mode == TransferMode::Receive ? TransferHistoryDB::kModeRecv : TransferHistoryDB::kModeSend;
  platform::MutexLock lock(recordersMutex_);
  const std::uint64_t id = nextRecorder_++;
  recorders_.emplace(id, std::thread([weak = weak_from_this(), id, deviceId = std::move(deviceId), key, historyMode] {
    const std::string peer = deviceId.value_or("");
    TransferHistoryDB().insertDeviceId(peer, key, historyMode);
    DeviceDB().insertOrUpdate(DeviceDBData(peer, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false));
    // The search starts on the main loop, which also joins this thread;
    // nothing here waits for either.
    platform::RunLoop::main()->post([weak, id, deviceId] {
      QueryFriendTaskUpdateDeviceInfoManager::sharedInstance()->runWithDeviceId(deviceId);
      if (auto self = weak.lock()) self->joinRecorder(id);
    });
  }));
}

void TransferManager::joinRecorder(std::uint64_t id) {
  std::thread recorder;
  {
    platform::MutexLock lock(recordersMutex_);
    auto found = recorders_.find(id);
    if (found == recorders_.end()) return;
    recorder = std::move(found->second);
    recorders_.erase(found);
  }
  // It has posted its last step: it is returning, if it has not already.
  recorder.join();
}

std::size_t TransferManager::heldRecorderThreads() const {
  platform::MutexLock lock(recordersMutex_);
  return recorders_.size();
}

// --- answers from the album writer and the thumbnail maker ------------------------------

void TransferManager::utlMediaWriteToAlbumOnNotify(const std::string& path, const OptionalText& assetURL,
                                                   const std::optional<platform::Image>& thumbnail) {
  checkOnMain("TransferManager::utlMediaWriteToAlbumOnNotify");
  int index = -1;
  if (assetURL && thumbnail) {
    index = setThumbnail(assetURL, shared(thumbnail), path);
    setSavedStorage(SavedStorage::PhotoAlbum, path);
  } else {
    const int type = FileUtils::getFileTypeByPath(path);
    std::optional<platform::Image> picture;
    if (type == FileTypeCode::Image) picture = ThumbUtils::getThumbByImagePath(path);
    if (type == FileTypeCode::Video) picture = ThumbUtils::getThumbByVideoPath(path);
    if (picture) index = setThumbnail(std::nullopt, shared(std::move(picture)), path);
    setSavedStorage(SavedStorage::AppStorage, path);
  }
  if (index < 0) return;
  if (auto delegate = delegate_.lock()) delegate->TransferManagerSavedToPhotosAlbum(index);
}

void TransferManager::UTLGetThumbnailOnNotify(const std::optional<std::string>& assetURL, const std::string& path,
                                              const std::optional<platform::Error>& /*error*/) {
  if (!platform::RunLoop::main()->isCurrent()) {
    platform::RunLoop::main()->post([weak = weak_from_this(), assetURL, path] {
      if (auto self = weak.lock()) self->UTLGetThumbnailOnNotify(assetURL, path, std::nullopt);
    });
    return;
  }
  auto image = ThumbUtils::readCacheFile(ThumbUtils::getPath(path));
  if (!image) return;
  const int index = setThumbnail(assetURL, shared(std::move(image)), path);
  if (index < 0) return;
  if (auto delegate = delegate_.lock()) delegate->TransferManagerSavedToPhotosAlbum(index);
}

// --- the file list ------------------------------------------------------------------------

void TransferManager::initFiles() {
  platform::MutexLock lock(filesMutex_);
  files_.clear();
  handedOver_.clear();
}

void TransferManager::appendFile(std::shared_ptr<TransferFileInfo> file) {
  platform::MutexLock lock(filesMutex_);
  files_.push_back(std::move(file));
}

TransferManager::FileList TransferManager::getFiles() const {
  platform::MutexLock lock(filesMutex_);
  return files_;
}

int TransferManager::fileCount() const {
  platform::MutexLock lock(filesMutex_);
  return static_cast<int>(files_.size());
}

std::shared_ptr<TransferFileInfo> TransferManager::fileAt(int index) const {
  platform::MutexLock lock(filesMutex_);
  if (index < 0 || index >= static_cast<int>(files_.size())) return nullptr;
  return files_[static_cast<std::size_t>(index)];
}

void TransferManager::addFile4SendWithName(const std::string& name, const platform::Asset& asset,
                                           Thumbnail thumbnail) {
  appendFile(TransferFileInfo::withAsset(platform::toPrecomposed(name), asset, std::move(thumbnail)));
}

void TransferManager::addFile4SendWithName(const std::string& name, const std::string& path, Thumbnail thumbnail) {
  if (FileUtils::getFileTypeByPath(path) == FileTypeCode::Directory) {
    // The directory's own name and the path below it name each file.
    const std::string directory = withoutTrailingSlashes(path);
    addSubFilesInDirectory4Send(directory, parentOf(directory));
    return;
  }
  // The path stays as the file system spells it, or it would not find the
  // file; the name is what the peer and the reports compare.
  appendFile(TransferFileInfo::withPath(platform::toPrecomposed(name), path, std::move(thumbnail)));
}

void TransferManager::addSubFilesInDirectory4Send(const std::string& path, const std::string& root) {
  addSubFiles(withoutTrailingSlashes(path), root, 0);
}

void TransferManager::addSubFiles(const std::string& path, const std::string& root, int depth) {
  const std::string rootPrefix = root + "/";
  const std::string name =
      platform::toPrecomposed(path.starts_with(rootPrefix) ? path.substr(rootPrefix.size()) : lastComponentOf(path));
  switch (FileUtils::getFileTypeByPath(path)) {
    case FileTypeCode::Directory: {
      if (depth >= kMaxDirectoryDepth) {
        platform::logf("Too deep, left out: %@", path);
        return;
      }
      auto entries = FileManager::entriesOfDirectory(path);
      if (!entries) return;
      for (const auto& entry : *entries) {
        const std::string child = path + "/" + entry.name;
        if (entry.attributes.type == platform::FileType::SymbolicLink) {
          // Followed, a link to a directory could lead back up the tree for
          // ever, and one to a file would be announced with the link's own
          // size.
          platform::logf("Link, left out: %@", child);
          continue;
        }
        if (entry.attributes.type == platform::FileType::Other) {
          // A FIFO would hold the send until something wrote to it, and a
          // socket or a device has no bytes of its own to send.
          platform::logf("Not a regular file, left out: %@", child);
          continue;
        }
        addSubFiles(child, root, depth + 1);
      }
      return;
    }
    case FileTypeCode::Image:
      appendFile(TransferFileInfo::withPath(name, path, shared(UTLGetThumbnail::genThumbFromImageFile(path))));
      return;
    case FileTypeCode::Video:
      appendFile(TransferFileInfo::withPath(name, path, shared(UTLGetThumbnail::genThumbFromVideoFile(path))));
      return;
    default:
      appendFile(TransferFileInfo::withPath(name, path, nullptr));
      return;
  }
}

void TransferManager::addFile4ReceiveWithName(const std::string& name, const std::string& path,
                                              std::uint64_t transferSize, std::uint64_t totalSize) {
  auto file = TransferFileInfo::withPath(name, path, nullptr);
  file->setSizes(transferSize, totalSize);
  appendFile(std::move(file));
}

int TransferManager::doneCount() const {
  // Before any file the current index is -1, which the history keeps.
  const int received = receivedThrough_;
  return received > 0 ? std::max(currentIndex_.load(), received) : currentIndex_.load();
}

int TransferManager::getTransferedCount() const {
  const int index = doneCount();
  if (index < 0) return 0;
  platform::MutexLock lock(filesMutex_);
  const int count = static_cast<int>(files_.size());
  if (index >= count) return count;
  if (index == count - 1 && files_.back()->isComplete()) return index + 1;
  return index;
}

int TransferManager::getRemainedFileCount() const { return fileCount() - getTransferedCount(); }

int TransferManager::indexOfFilesByFileName(const OptionalText& name, int curIndex) const {
  if (!name) return curIndex;
  platform::MutexLock lock(filesMutex_);
  const int count = static_cast<int>(files_.size());
  auto namedAt = [&](int index) REQUIRES(filesMutex_) {
    return index >= 0 && index < count && files_[static_cast<std::size_t>(index)]->isEqualByName(name);
  };
  if (namedAt(curIndex)) return curIndex;
  if (namedAt(curIndex + 1)) return curIndex + 1;
  for (int i = 0; i < count; ++i)
    if (namedAt(i)) return i;
  return -1;
}

int TransferManager::setThumbnail(const OptionalText& assetUrl, Thumbnail thumbnail, const OptionalText& path) {
  if (!thumbnail || !path) return -1;
  platform::MutexLock lock(filesMutex_);
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (!files_[i]->isEqualByPath(path)) continue;
    if (assetUrl) files_[i]->setAssetUrl(assetUrl);
    files_[i]->setThumbnail(std::move(thumbnail));
    return static_cast<int>(i);
  }
  return -1;
}

void TransferManager::setSavedStorage(SavedStorage storage, const OptionalText& path) {
  if (!path) return;
  platform::MutexLock lock(filesMutex_);
  for (const auto& file : files_) {
    if (!file->isEqualByPath(path)) continue;
    file->setSavedStorage(storage);
    return;
  }
}

bool TransferManager::isFailSaveToAlbum() const {
  platform::MutexLock lock(filesMutex_);
  for (const auto& file : files_)
    if (file->savedStorage() == SavedStorage::AppStorage) return true;
  return false;
}

}  // namespace fv
