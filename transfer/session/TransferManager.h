#pragma once
// TransferManager is the one transfer session of the application, between
// the screens and the engine. A screen asks it to send the chosen content to
// devices, to park it on the server, or to receive by key; it builds the
// session's file list (photo-library items, contacts written as vCards,
// files, the files of chosen directories, documents opened in the
// application), runs the matching engine task with fresh options, folds the
// task's reports into its own state (current file, sizes, key, how it
// ended), does the end-of-transfer work (history rows with thumbnails, the
// local notification, received media handed to the photo album, the
// unfinished received file deleted, the peer device recorded, usage events)
// and forwards each accepted report to its one delegate, the screen on top.
//
// A session ends with its first finished report, or with one of the six
// cancel and force-fail operations, which end it at once themselves; after
// that every report is dropped and nothing starts until the next session
// (reset, or a new send or receive). Parking on the server is only reached
// by switching from a send to devices: the device upload is cancelled, and
// its end starts the server upload with the same files.
//
// Threads: the session belongs to the main thread, where the engine reports.
// From any thread: type() and isFinished(), and the cancel and force-fail
// operations, which run on the main loop when called elsewhere (the
// background watcher, the expiry handler of background time). The file
// list's entries are safe to read from any thread. The peer device of a
// finished transfer is recorded on a thread of its own, joined once it is
// done. A session's history rows are written at its end, in one
// transaction; their thumbnails follow on a background queue, and a row
// names its thumbnail only once the file is there. Going away, the object
// waits for both.
//
// Owned by a shared_ptr (create() or initWithDelegate()); it holds its
// delegate weakly.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data/library/CContactPerson.h"
#include "data/library/UTLMediaWriteToAlbum.h"
#include "data/thumbnails/UTLGetThumbnail.h"
#include "engine/DownloadTask.h"
#include "engine/EncryptedContent.h"
#include "engine/TaskState.h"
#include "engine/UploadTask.h"
#include "platform/core/Mutex.h"
#include "platform/core/OptionalText.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "platform/runtime/Dispatch.h"
#include "transfer/session/SessionKeys.h"
#include "transfer/session/TransferFileInfo.h"
#include "transfer/session/TransferMode.h"
#include "transfer/session/TransferTaskListener.h"
#include "transfer/content/AnyFileInfo.h"
#include "transfer/content/PIKAsset.h"

namespace fv {

class TransferManagerDelegate {
 public:
  virtual ~TransferManagerDelegate() = default;
  // Each report of the session's task that the session accepted, unchanged.
  virtual void TransferManagerOnNotify(TaskState state, DetailedState detailedState, const platform::Value& object) {
    (void)state, (void)detailedState, (void)object;
  }
  // The session is ready for the content to send (readyUpload2Device).
  virtual void TransferManagerReadyForUpload() {}
  // The file list of a send is built.
  virtual void TransferManagerReadyForFiles() {}
  // Entry `index` of the file list has a new picture (a received file was
  // saved to the album, or its thumbnail was made).
  virtual void TransferManagerSavedToPhotosAlbum(int index) { (void)index; }
  // The send's typed key (typedKey()) is ready: a parked key's once the
  // server keeps its slot.
  virtual void TransferManagerUpdatedTypedKey() {}
};

class TransferManager final : public TransferTaskListenerDelegate,
                              public UTLMediaWriteToAlbumDelegate,
                              public UTLGetThumbnailDelegate,
                              public std::enable_shared_from_this<TransferManager> {
  struct Private {
    explicit Private() = default;
  };

 public:
  using Thumbnail = TransferFileInfo::Thumbnail;
  using FileList = std::vector<std::shared_ptr<TransferFileInfo>>;

  // How deep the files of a chosen directory are looked for.
  static constexpr int kMaxDirectoryDepth = 32;

  // How the sends of new sessions go: end-to-end encrypted, unless a caller
  // that must read the server's bytes (a test) asks for plain. Process-wide;
  // whoever changes it puts it back.
  enum class SendContent { EndToEndEncrypted, Plain };
  static SendContent sendContent();
  static void setSendContent(SendContent content);

  // The plain initializer: no delegate, mode None, an empty file list,
  // current index 0 (the application delegate's one session).
  static std::shared_ptr<TransferManager> create();
  // initWithDelegate: reset(), then the delegate (which reset() would
  // forget).
  static std::shared_ptr<TransferManager> initWithDelegate(std::weak_ptr<TransferManagerDelegate> delegate);

  explicit TransferManager(Private);
  ~TransferManager() override;
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  // --- Any thread.

  TransferMode type() const { return type_.load(); }
  bool isFinished() const { return isFinished_.load(); }
  // Peer recorder threads not joined yet: those still running, and those
  // whose end the main loop has not taken yet.
  std::size_t heldRecorderThreads() const EXCLUDES(recordersMutex_);

  // Ending a session: it ends at once as cancelled (or failed) with that
  // report handled here (history, notification, forwarding), then the task
  // is cancelled (its own report is dropped). Nothing once the session has
  // ended. Off the main thread the call is posted to the main loop.
  void cancelUpload2Device();
  void cancelUpload2Server();
  void cancelDownload();
  void forceFailUpload2Device();
  void forceFailUpload2Server();
  void forceFailDownload();

  // The entries of the file list (a copy of the list; the entries are
  // shared and safe from any thread).
  FileList getFiles() const EXCLUDES(filesMutex_);
  // Files moved completely: 0 before the first; the current index, plus 1
  // when the current file is the last and complete.
  int getTransferedCount() const EXCLUDES(filesMutex_);
  int getRemainedFileCount() const;
  // Whether a received file could not be saved to the album.
  bool isFailSaveToAlbum() const EXCLUDES(filesMutex_);

  // --- Main thread.

  std::shared_ptr<TransferManagerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<TransferManagerDelegate> delegate) { delegate_ = std::move(delegate); }

  // Back to idle: mode None, no key or short link, current index -1, the
  // end flags cleared, no delegate, an empty file list, the idle timer on
  // again; the album writer forgets this session and deletes the received
  // files it saved to the album. Tasks are left alone.
  void reset();

  // Tells the delegate the session is ready for content to send.
  void readyUpload2Device();
  // A send to devices of the chosen content: builds the file list (telling
  // the delegate when it is ready) and runs an upload that waits for
  // receivers; the key arrives as a report.
  void runUpload2DeviceWithImages(const std::vector<std::shared_ptr<PIKAsset>>& images,
                                  const std::vector<CContactPerson>& contacts, const std::vector<AnyFileInfo>& anyFiles,
                                  const std::vector<platform::Url>& receivedContents);
  // Switches the send to devices to parking on the server, under the wished
  // key (none or empty: the key server makes one): cancels the device
  // upload, whose end then starts the server upload. `keyId` is not used.
  void runUpload2ServerWithWishKey(const OptionalText& wishKey, const OptionalText& keyId);
  // Starts the server upload of the current file list under the session's
  // key (a new one when it is empty).
  void runUpload2Server();
  // Receives the key `entered` names (readEnteredKey()). Its digits (or its
  // link without the fragment) become the session's key; its secret part (a
  // link's secret, a typed key's words) stays apart, is taken once by the
  // download or by the opening of the words, and is wiped then. A key that
  // could not be read fails the session on the next turn, saying why
  // (keyFailure()). A key without a secret part of its own takes the one
  // held for its digits (holdHandedSecret). `byKey`: the key was typed or
  // scanned (rather than opened from a link or a notification).
  void runDownload(platform::Result<EnteredKey> entered, bool byKey);
  // The same for a key as text (read with readEnteredKey()); none does
  // nothing. The caller's text is its own to wipe.
  void runDownload(const OptionalText& key, bool byKey);
  // The link secret of a key handed over apart from its text (a pushed
  // key's, opened from its push), held until the receive that follows takes
  // it: that of `digits` uses it, any other drops it. A second replaces the
  // first. Wiped when taken, replaced or dropped, and when the session is
  // reset or its receive cancelled.
  void holdHandedSecret(const std::string& digits, e2e::Secret linkSecret);
  // Whether the session holds a key's secret part: a handed link secret not
  // taken yet, or a typed key's words being opened (what a cancel wipes).
  bool holdsKeySecret() const { return handedSecret_.has_value() || keyOpener_ != nullptr; }

  // --- The session's state (main thread).

  const OptionalText& key() const { return key_; }
  const OptionalText& shortURL() const { return shortURL_; }
  void setShortURL(OptionalText url) { shortURL_ = std::move(url); }
  // The detailed state of the session's last error report; FinishedSuccess
  // while it has had none.
  DetailedState error() const { return error_; }
  // What the request that failed the task of the session's mode got (see
  // BaseTask::failedRequest()); none when no error report ended it or the
  // task is gone.
  std::optional<RequestOutcome> failedRequest() const;
  // The session failed without an error of its own: its task ended failed
  // with no error report, which the file server causes when the other
  // side's transfer failed or stopped. Not so for a session this device
  // force-failed.
  bool isFailedByTheOtherSide() const { return isFailed_ && !errorReported_ && !forceFailed_; }
  // Index in the file list of the file being moved; -1 before the first.
  int currentIndex() const { return currentIndex_.load(); }
  // Files at the head of the list that are done: the ones before the
  // current file, and a received current file once it is in place (a stop
  // that comes after that leaves it where it is, received). -1 before the
  // first file starts, as the current index.
  int doneCount() const;
  bool isCanceled() const { return isCanceled_; }
  bool isFailed() const { return isFailed_; }
  bool isReceivedWrongKeyEvent() const { return isReceivedWrongKeyEvent_; }
  bool isStartReceiveByKey() const { return isStartReceiveByKey_; }
  int receiveCountStartNewFile() const { return receiveCountStartNewFile_; }

  const std::shared_ptr<UploadTask>& upload2DeviceTask() const { return upload2DeviceTask_; }
  const std::shared_ptr<UploadTask>& upload2ServerTask() const { return upload2ServerTask_; }
  const std::shared_ptr<DownloadTask>& downloadTask() const { return downloadTask_; }
  const std::shared_ptr<TransferTaskListener>& upload2DeviceTaskListener() const { return upload2DeviceTaskListener_; }
  const std::shared_ptr<TransferTaskListener>& upload2ServerTaskListener() const { return upload2ServerTaskListener_; }
  const std::shared_ptr<TransferTaskListener>& downloadTaskListener() const { return downloadTaskListener_; }

  // The key's download link and expiry (seconds since 1970) of the upload
  // of the session's mode; none and 0 in other modes or without a task. An
  // encrypted send's link carries the key's secret in its fragment, which
  // no browser sends to the server; getServerLink() is the link without it,
  // for what is kept on this device (the history).
  OptionalText getLink() const;
  OptionalText getServerLink() const;
  // The session's send is end-to-end encrypted (from its start on).
  bool isEncrypted() const { return encryptedSend_ != nullptr; }
  // The encrypted send's link secret (what its link's fragment carries),
  // for a push that seals it to the device it goes to; none for a plain
  // send. Wiped by the copy's owner.
  std::optional<e2e::Secret> linkSecret() const;
  // The send's key as a person types it ("964 126 · plum orbit"; a parked
  // key's six words once the server keeps its slot); none before, and for
  // a plain send.
  OptionalText typedKey() const;
  // Why the session's key could not open or protect it, in words a person
  // reads: a typed key or link that could not be read, words that do not
  // match, an encrypted key's digits alone, the other side's key refused
  // in the exchange. None otherwise.
  std::optional<std::string> keyFailure() const;
  std::int64_t getExpiresTime() const;

  // --- The file list (main thread).

  // A new empty list.
  void initFiles() EXCLUDES(filesMutex_);
  // A photo-library item under `name` (in precomposed form).
  void addFile4SendWithName(const std::string& name, const platform::Asset& asset, Thumbnail thumbnail);
  // A file under `name` (in precomposed form), or every file below a
  // directory, each named by its path below the directory's parent
  // ("Docs/sub/a.txt").
  void addFile4SendWithName(const std::string& name, const std::string& path, Thumbnail thumbnail);
  // The files below `path`, named by their path relative to `root` (the
  // chosen directory's parent); images and videos get a thumbnail. Symbolic
  // links below `path` are left out (a link to a directory could loop), and
  // so is anything deeper than kMaxDirectoryDepth levels below it.
  void addSubFilesInDirectory4Send(const std::string& path, const std::string& root);
  // A received file with its sizes.
  void addFile4ReceiveWithName(const std::string& name, const std::string& path, std::uint64_t transferSize,
                               std::uint64_t totalSize);
  // The entry a start-of-file report names: the current one or the one
  // after it when named so (two entries may share a name), else the first
  // of that name; -1 for none. A missing name keeps `curIndex`.
  int indexOfFilesByFileName(const OptionalText& name, int curIndex) const EXCLUDES(filesMutex_);
  // The first entry with `path` gets the picture (and the album URL when
  // one is given); its index, or -1 when there is no picture, path or such
  // entry.
  int setThumbnail(const OptionalText& assetUrl, Thumbnail thumbnail, const OptionalText& path) EXCLUDES(filesMutex_);
  void setSavedStorage(SavedStorage storage, const OptionalText& path) EXCLUDES(filesMutex_);

  // --- Answers.

  void TransferTaskListenerOnNotify(TransferMode tag, TaskState state, DetailedState detailedState,
                                    const platform::Value& object) override;
  // The album writer's answer for a received file (main thread); also used
  // for received files kept out of the album.
  void utlMediaWriteToAlbumOnNotify(const std::string& path, const OptionalText& assetURL,
                                    const std::optional<platform::Image>& thumbnail) override;
  // A thumbnail maker's answer, from any thread: handled on the main loop.
  void UTLGetThumbnailOnNotify(const std::optional<std::string>& assetURL, const std::string& path,
                               const std::optional<platform::Error>& error) override;

 private:
  // Which end an ending operation gives the session.
  enum class Ending { Cancel, ForceFail };

  void end(TransferMode taskKind, Ending ending);
  // onNotify:detailedState:object: the report handler.
  void onNotify(TaskState state, DetailedState detailedState, const platform::Value& object);
  // The per-mode part of the handler; false when the report goes no
  // further (not forwarded).
  bool handleSending(DetailedState detailedState);
  bool handleReceiving(DetailedState detailedState, const platform::Value& object);
  // The received files the download lists, into the session's list.
  void takeReceivedList();
  // Whether a report's file is an encrypted transfer's file list.
  bool isListStream(const platform::Value& object) const;
  // 107: the current entry's sizes from the report.
  void takeProgress(const platform::Value& object);
  // 1 and 2 of the per-mode part: marks the session cancelled or failed;
  // false when it had already ended so.
  bool markEnd(DetailedState detailedState);
  // 109 and 111: the entry the report names becomes current.
  void selectFileOf(DetailedState detailedState, const platform::Value& object);
  // 107 and 110 of a receive: a file in place for the first time goes to
  // the album (or stays in the application's storage).
  void handOverReceivedFile(int index);
  // The history rows of the file list, in one transaction, then their
  // thumbnails (writeHistoryThumbnails).
  void writeHistoryRows(TaskState state, DetailedState detailedState);
  struct HistoryThumbnail {
    std::int64_t rowId;
    std::string name;  // the row's FILE_NAME
    Thumbnail image;
  };
  // Writes each thumbnail as PNG on the history queue, then names the
  // written ones in their rows, in one transaction.
  void writeHistoryThumbnails(const std::string& key, std::vector<HistoryThumbnail> thumbnails);
  void notifyLocally(const std::string& textKey);
  // The unfinished received file, deleted from disk.
  void deletePartialReceivedFile();
  // Records the peer device of a finished transfer on a thread of its own,
  // which the main loop joins when it is done.
  void recordPeerDevice(TransferMode mode, OptionalText deviceId);
  void joinRecorder(std::uint64_t id);

  // A fresh session is starting: the end of the previous one is forgotten.
  void beginSession();
  // Encrypts `task`'s content unless sends are plain; false (the reason
  // kept for keyFailure()) when the files cannot be.
  bool encryptContent(UploadTask& task, const std::vector<UploadFileInfo>& uploads);
  // The typed key offered for the upload of the session's mode, once its
  // key is known.
  void offerTypedKey();
  // Runs the download of the session's key, with the link secret of an
  // encrypted one (taken here, and wiped once the task has made its own).
  void startDownload(const std::string& key, std::optional<e2e::Secret> linkSecret);
  // The key's secret parts still held here are wiped: the handed secret,
  // the opening of a typed key's words.
  void wipeKeySecrets();
  // Ends the session as failed for `why` (said by keyFailure()), on the
  // next turn: the screen that started it is shown first.
  void failSoon(platform::Error why);
  // No error report, no forced end: how the last session failed is gone.
  void forgetFailure();
  // What the engine is asked to send: each entry with a name and an item
  // or a path, in list order.
  std::vector<UploadFileInfo> uploadList() const;
  // The upload of the session's mode.
  std::shared_ptr<UploadTask> uploadTaskOfMode() const;
  // Cancels a task being replaced, its listener detached first, and lets
  // both go on the next turn (the task may be reporting right now).
  static void retire(std::shared_ptr<TransferTask> task, std::shared_ptr<TransferTaskListener> listener);
  void addSubFiles(const std::string& path, const std::string& root, int depth);
  void appendFile(std::shared_ptr<TransferFileInfo> file) EXCLUDES(filesMutex_);
  std::shared_ptr<TransferFileInfo> fileAt(int index) const;
  int fileCount() const EXCLUDES(filesMutex_);
  void setIdleTimerDisabled(bool disabled);
  static void checkOnMain(const char* what);

  // --- Any thread.
  std::atomic<TransferMode> type_{TransferMode::None};
  std::atomic<bool> isFinished_{false};
  // Written on the main thread; the counts read it from any thread.
  std::atomic<int> currentIndex_{0};
  // Received files put in place, counted from the list's head.
  std::atomic<int> receivedThrough_{0};
  mutable platform::Mutex filesMutex_;
  FileList files_ GUARDED_BY(filesMutex_);
  mutable platform::Mutex recordersMutex_;
  std::map<std::uint64_t, std::thread> recorders_ GUARDED_BY(recordersMutex_);
  std::uint64_t nextRecorder_ GUARDED_BY(recordersMutex_) = 0;
  // Serial: a session's thumbnails, then the update of its rows.
  const std::shared_ptr<platform::DispatchQueue> historyQueue_;

  // --- Main thread.
  std::weak_ptr<TransferManagerDelegate> delegate_;
  OptionalText key_;
  OptionalText shortURL_;
  DetailedState error_ = DetailedState::FinishedSuccess;
  // The session's task reported an error; the session was force-failed here.
  bool errorReported_ = false;
  bool forceFailed_ = false;
  bool isCanceled_ = false;
  bool isFailed_ = false;
  bool isReceivedWrongKeyEvent_ = false;
  bool isStartReceiveByKey_ = false;
  int receiveCountStartNewFile_ = 0;
  // Received entries already handed to the album (or kept out of it).
  std::set<int> handedOver_;

  // The encrypted content of the current upload, and the typed key offered
  // for it; the opening of a typed key being received.
  std::shared_ptr<const EncryptedSend> encryptedSend_;
  std::unique_ptr<TypedKeyGiver> keyGiver_;
  std::string offeredKey_;  // the digits keyGiver_ offers words for
  std::unique_ptr<TypedKeyOpener> keyOpener_;
  // A handed key's digits and link secret (holdHandedSecret).
  struct HandedSecret {
    std::string digits;
    e2e::Secret linkSecret;
  };
  std::optional<HandedSecret> handedSecret_;
  std::optional<std::string> keyFailure_;
  // Counts sessions, so that work posted for one never ends the next.
  std::uint64_t sessionNumber_ = 0;

  std::shared_ptr<UploadTask> upload2DeviceTask_;
  std::shared_ptr<UploadTask> upload2ServerTask_;
  std::shared_ptr<DownloadTask> downloadTask_;
  std::shared_ptr<TransferTaskListener> upload2DeviceTaskListener_;
  std::shared_ptr<TransferTaskListener> upload2ServerTaskListener_;
  std::shared_ptr<TransferTaskListener> downloadTaskListener_;
};

}  // namespace fv
