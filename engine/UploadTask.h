#pragma once
// UploadTask sends a list of files, from paths or from the photo library. It
// asks the key server for a new key ("key/create", or "key/update/" for a key
// the user wants to reuse), offers the files to the file server the reply
// names, and puts each file's bytes to the URL the file server assigned,
// resuming at the offset it reports. An asynchronous upload parks the files
// on the server for later fetching; if it stops without finishing, its key
// is deleted so that no key is left whose files never arrived.
//
// A parked upload's small files are put a few ahead of the one in turn, each
// on a connection of its own (at most kAheadWindow, kAheadMaxSize bytes
// each), from a record of their own: in its turn a file put whole ahead is
// delivered; one whose put ahead failed, or whose file changed, is put in
// turn (the file server takes a parked file's bytes again from its start).
// A file whose turn comes while its put ahead is under way is reported
// started then. A stop (or an error) cancels the puts ahead before the final
// message goes, so that none of their bytes leaves after it.
//
// Where the file server takes runs, those small files (empty ones too) go
// ahead in runs instead: one PUT of consecutive files none of whose bytes
// the server holds yet, their bodies back to back (each from its own record
// and stream, measured against its announced size as a file put alone is),
// at most kRunMaxFiles and kRunMaxBytes, kRunsAhead at once. A server that
// answers a run's path 404, 400, 405 or 411 (one without runs) gets each
// file alone from then on; a run refused 409 (a file of it begun there)
// leaves its files to be put alone, from where they stand; a run cut once
// its body began, or failed by the server, hands over to a new
// negotiation, whose list says where each of its files stands (the one cut
// then goes on by Content-Range, as a cut put of it would).
//
// Made with BaseTask::create<UploadTask>(delegate, files, isAsync[, wishKey]).
// Progress comes from the request body, read on the network thread; it is
// counted atomically there and reported on the task's run loop, never after
// the finished report. The body's reports ride with the data request's own
// callbacks (each round of network work hands both over at once), so they
// come just before the callback that follows them, in order.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/EncryptedContent.h"
#include "engine/NSInputStreamTrace.h"
#include "engine/TransferTask.h"
#include "engine/UploadFileInfo.h"

namespace fv {

class UploadTask : public TransferTask {
 public:
  UploadTask(ConstructionKey key, const std::vector<UploadFileInfo>& files, bool isAsync,
             OptionalText wishKey = std::nullopt);
  ~UploadTask() override;

  // The base's, then region, key kind and wait timeout.
  void setOptionValues(std::shared_ptr<DefaultValue> options) override;

  // Sends the files end to end encrypted (before run()): the key is asked
  // for with the mark, and the file server gets `send`'s streams by their
  // positions and ciphertext sizes (stream 0, the sealed file list, first),
  // never a name, a plaintext size or a time.
  void encryptContent(std::shared_ptr<const EncryptedSend> send);
  bool isEncrypted() const { return encrypted_ != nullptr; }
  // The files sent: the list without an encrypted send's stream 0.
  FileStateList listedFiles() const;

  // A parked upload's small files put ahead, and how large each may be.
  static constexpr std::size_t kAheadWindow = 8;
  static constexpr std::uint64_t kAheadMaxSize = 64 * 1024;
  // A run of small files put in one request: at most as many files, and
  // as many bytes together; as many runs under way at once.
  static constexpr std::size_t kRunMaxFiles = 256;
  static constexpr std::uint64_t kRunMaxBytes = 1024 * 1024;
  static constexpr std::size_t kRunsAhead = 2;

  // The base's, with the puts ahead stopped before the final message goes:
  // after a stop no byte of theirs is sent.
  Ending cancel() override;
  Ending exitWithError(DetailedState detailedState) override;

  bool isAsync() const { return isAsync_; }
  // Whether the delete of a parked key whose upload failed is still on its
  // way: a program that ends meanwhile would leave that key on the server,
  // open to its link with files missing.
  bool deletingKey() const { return keyDelete_ != nullptr; }
  const OptionalText& wishKey() const { return wishKey_; }
  // The key's download link and expiry (seconds since 1970), known from the
  // key report on.
  const OptionalText& link() const { return link_; }
  std::int64_t expiresTime() const { return expiresTime_; }
  // The name of the file that changed while it was sent (it ended before
  // the size it was announced with, or went on past it), when that ended
  // the task with ErrorFileReadFailed.
  const OptionalText& changedFile() const { return changedFile_; }

 protected:
  void generateKey() override;
  void didReceivedKey(const platform::Value& jsonData) override;
  void didTransferFailed() override;
  // The puts ahead are stopped.
  void willFinish(DetailedState outcome) override;
  bool setFileState(const platform::Array& files) override;
  void doTransferData() override;
  void stopDataRequest() override;
  platform::Array fileListEntries() const override;
  // Bytes handed to a request the file server refused did not arrive.
  bool isFileDelivered(const TransferFileStateEx& file) const override;
  // What the file server accepted: all that was handed over, on a 2xx.
  std::uint64_t heldAfterRequest(const TransferFileStateEx& file) const override;

  // The data request's callbacks report the body's progress first.
  void didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) override;
  void didSendBodyData(platform::UrlConnection& connection, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                       std::int64_t totalBytesExpected) override;
  void didFail(platform::UrlConnection& connection, const platform::Error& error) override;
  void didFinishLoading(platform::UrlConnection& connection) override;

 private:
  // Keeps the body stream's reports, made on the network thread, for the
  // task's loop to take (it holds nothing of the task).
  class StreamReporter;
  // Reports what the body stream reported since the last call.
  void reportStreamProgress();
  // The PUT of file `index` (of `file`'s record) from its offset, its body
  // read by `stream` (made here, reporting to `reporter`).
  platform::UrlRequest putRequest(std::size_t index, const FilePtr& file,
                                  std::shared_ptr<NSInputStreamTrace::Delegate> reporter,
                                  std::shared_ptr<NSInputStreamTrace>& stream);
  // A file's put ahead: under way while `result` is empty; its body counted
  // in a record of its own.
  struct Ahead {
    std::shared_ptr<platform::UrlConnection> connection;
    std::shared_ptr<NSInputStreamTrace> stream;
    std::optional<platform::UrlLoadResult> result;
    // The file's turn came while it was under way, and said so.
    bool startReported = false;
    // The run it went in (0: put alone), whose connection it shares; the
    // run failed once its body began, so the file server says where the
    // file stands.
    std::uint64_t run = 0;
    bool askWhereItStands = false;
  };
  // Starts puts ahead for the small files after the current one, up to the
  // window.
  void putAhead();
  // A record of its own for file `index` put ahead: the file's own counts
  // only what the file server holds once its turn says so.
  std::shared_ptr<TransferFileStateEx> aheadRecord(std::size_t index) const;
  // What a body of file `index` reads from an offset: an encrypted send's
  // stream (none for a plain file: its path or item).
  NSInputStreamTrace::Opener openerOf(std::size_t index) const;
  // Starts runs for the small files after the current one, up to
  // kRunsAhead; false when the file server takes no runs.
  bool putRunsAhead();
  // Whether file `index` may go in a run now.
  bool runnable(std::size_t index) const;
  // Puts files `first` to `last` as one run to `url`.
  void putRun(std::size_t first, std::size_t last, const platform::Url& url);
  // A run ended: its files go on as its answer says.
  void didPutRun(std::uint64_t run, std::size_t first, std::size_t last, platform::UrlLoadResult result);
  // A put ahead ended: the current file, waiting for it, goes on.
  void didPutAhead(std::size_t index, platform::UrlLoadResult result);
  // Delivers the current file from its put ahead when that put it whole;
  // false when it must be put in turn.
  bool takePutAhead();
  // Stops every put ahead.
  void dropPutsAhead();

  // Asks the key server to delete the key; the task's end does not wait
  // for the reply (see deletingKey()).
  void deleteKey();

  bool isAsync_;
  std::shared_ptr<platform::UrlConnection> keyDelete_;
  std::shared_ptr<const EncryptedSend> encrypted_;
  OptionalText wishKey_;
  OptionalText link_;
  OptionalText optRegion_;
  OptionalText changedFile_;
  std::shared_ptr<NSInputStreamTrace> fileStream_;
  int optSecureLevel_ = 0;
  int optWaitTimeout_ = 0;
  std::int64_t expiresTime_ = 0;
  std::shared_ptr<StreamReporter> streamReporter_;
  // Room for the reports taken from it, kept from one file to the next.
  std::vector<std::pair<std::weak_ptr<NSInputStreamTrace>, DetailedState>> spareReports_;
  // Puts ahead by file index, and whether the current file waits for its.
  std::map<std::size_t, Ahead> ahead_;
  bool waitingAhead_ = false;
  // Runs under way, by number, with the index of each one's last file; the
  // last number given; whether the file server takes runs.
  std::map<std::uint64_t, std::size_t> runs_;
  std::uint64_t lastRun_ = 0;
  bool noRuns_ = false;
  // The file whose start was shown while its put ahead was under way, in
  // this negotiation's round.
  std::optional<std::size_t> startShown_;
};

}  // namespace fv
