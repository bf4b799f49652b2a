#pragma once
// TransferTask is what sending and receiving files have in common. One task
// runs three phases in turn: the key step on the key server (the upload
// creates a key, the download looks one up), the file-list negotiation with
// the file server the key reply names ("send" or "recv" messages, which the
// file server pairs by key), and the data phase, in which each file moves
// with a ranged request and resumes where it stopped. The file server's
// state word says whether to move data, wait, or stop; a final "cancel" or
// "fail" message tells it this side is leaving, and whatever the file server
// answers to that, nothing starts again.
//
//   run() ─► [login step] ─► KeyStep ── key reply ──► Negotiation ◄──────────────┐
//                              │                       │  reply word:           │
//                              │ no key                ├─ "no_request": again   │
//                              ▼                       │   after 3 s ───────────┤
//                          finished                    ├─ "transfer" ──► Data ──┤ a file stopped after
//                                                      │                 │      │ progress, or its
//                                                      │                 │      │ retries spent
//                                                      │     last file ◄─┘      │
//                                                      │     complete: "complete" message
//                                                      ├─ "complete" ─► finished (success)
//                                                      └─ "cancel", "fail", "wrong_key", other
//                                                           ─► Stopped, finished
//   cancel() or exitWithError() after the key step: final "cancel" or "fail"
//   message ─► its reply (or its failure) ─► Stopped, finished.
//
// Attempts: the key step shares the login's 3 attempts 3 s apart; each
// negotiation gets 5 attempts 3 s apart; the data phase 10 attempts 1 s apart
// per file. A file that stops after moving bytes is renegotiated at once
// (the file server says where to resume). Rounds that get no file further
// than it was ever held on the receiving side (bytes written by a download,
// bytes the file server accepted from an upload: bytes fetched or sent
// again are no progress) are capped: after kMaxIdleRounds of them in a row
// the task fails with (Error, ErrorServerNetwork) rather than trying for
// ever. A "no_request" answer (no counterpart yet) is asked again after the
// negotiation delay, never at once.
//
// Like every task it is bound to the run loop of the thread that runs it;
// subclasses provide the key request, the per-file data request and what to
// do with its bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/KeyServerTask.h"
#include "engine/TransferFileStateEx.h"

namespace fv {

class TransferTask : public KeyServerTask {
 public:
  // What the login step's own request is (numbered as stored elsewhere).
  enum class Phase : int { KeyStep = 0, Stopped = 1, Negotiation = 2, Data = 3 };
  using FilePtr = std::shared_ptr<TransferFileStateEx>;
  using FileStateList = std::vector<FilePtr>;

  // Renegotiations in a row, after rounds that moved no byte, before the
  // task gives up.
  static constexpr int kMaxIdleRounds = 3;

  const OptionalText& key() const { return key_; }
  const FileStateList& getFileStateList() const { return fileStateList_; }
  const OptionalText& getPeerDeviceId() const { return peerDeviceId_; }
  const OptionalText& fileServer() const { return fileServer_; }
  bool isPassive() const { return passive_; }
  // The sender's side: how many receivers looked at the files and declined
  // them (left without taking a byte), as the file server last said.
  std::int64_t declinedCount() const { return declined_; }
  Phase phase() const { return phase_; }

  // States Preparing and Transferring and detailed states 100-122; others
  // through the base.
  std::optional<std::string> StateToString(TaskState state) const override;
  std::optional<std::string> DetailedStateToString(DetailedState detailedState) const override;

  // After the key step: sends a final "cancel" and finishes with
  // FinishedCancel on its reply, whatever the reply says. A second cancel
  // before that reply stops at once.
  Ending cancel() override;
  // After the key step: reports (Error, d), sends a final "fail" and
  // finishes with FinishedError on its reply, whatever the reply says. After
  // a final message, it finishes at once as that message said, reporting no
  // second error.
  Ending exitWithError(DetailedState detailedState) override;

  // A random number from 1000 to 9999 followed by the time in whole seconds.
  static std::string generateId();
  // The URL a file server hands out, with every "{SERVER_IP}" replaced by
  // the host of the file server's base URL; none when the result is not an
  // http or https URL (data is moved over nothing else).
  std::optional<platform::Url> getTransferURL(std::string_view url) const;

  // "Sun, 6 Nov 1994 08:49:37 GMT" (the day without a leading zero).
  static std::string formatModifiedTime(std::int64_t secondsSince1970);
  static std::optional<std::int64_t> parseModifiedTime(std::string_view text);

 protected:
  // What each phase's attempts get.
  static constexpr RetryBudget kNegotiationBudget{5, platform::Duration(3.0)};
  static constexpr RetryBudget kDataBudget{10, platform::Duration(1.0)};

  // `type` is the file server's path: "send" or "recv". The files are the
  // list of an upload, the key the one a download looks up.
  TransferTask(ConstructionKey constructionKey, std::string type, FileStateList files = {},
               OptionalText key = std::nullopt);

  // The own request of the login step, by phase.
  void updateServer() override;
  // The key request. Abstract here.
  virtual void generateKey();
  // Starts the current file's data request. Abstract here.
  virtual void doTransferData();
  // Takes over a reply's "file" array; false when that ended the task (it
  // has already reported why). The base only resets the current index.
  virtual bool setFileState(const platform::Array& files);
  // Per-file data hooks of the current file's request.
  virtual void onStartTransfer(const FilePtr& file, const platform::HttpResponse& response);
  virtual void onEndTransfer(const FilePtr& file);
  // Whether the current file's bytes are all on the far side once its
  // request has ended; the base trusts the byte count.
  virtual bool isFileDelivered(const TransferFileStateEx& file) const { return file.isComplete(); }
  // How far the current file is held on the receiving side once its request
  // has ended; the base (a download) holds what it counted.
  virtual std::uint64_t heldAfterRequest(const TransferFileStateEx& file) const { return file.transferSize(); }
  // File `index` is held up to `offset` on the receiving side: past the
  // highest offset noted before, that is progress of the round.
  void noteHeld(std::size_t index, std::uint64_t offset);
  // The transfer stopped without finishing (called once, as the finished
  // report goes out): the phase becomes Stopped.
  virtual void didTransferFailed();
  void willFinish(DetailedState outcome) override;
  // Called when the file server says "transfer" and the list has what the
  // data phase needs, before the first incomplete file is chosen; false when
  // it ended the task. Nothing here.
  virtual bool prepareDataPhase() { return true; }
  // Called when the file server says "complete", before the task finishes
  // successfully; false when it ended the task instead, or chose to wait on
  // (askAgainLater). Nothing here.
  virtual bool confirmComplete() { return true; }
  // Sends the last file-list message again after the negotiation delay, as
  // after "no_request": for a subclass that waits on the file server's word.
  void askAgainLater();
  // The data request in flight (if any) is being given up.
  virtual void stopDataRequest() {}

  // The key reply: key and file server, then the negotiation.
  virtual void didReceivedKey(const platform::Value& jsonData);
  void didReceivedData(const platform::Value& jsonData) override;

  // Replaces the list of files (a download's first list).
  void setFileStateList(FileStateList files) { fileStateList_ = std::move(files); }
  // The current file; null when the index is past the end of the list.
  FilePtr currentFile() const;
  std::size_t currentIndex() const { return transferStateIdx_; }
  // Reads "name" (when a text), "url", "sent", "size" and "time" of one
  // reply entry into `file`; a member of the wrong kind is logged and ends
  // the reading of the entry.
  void takeOverEntry(TransferFileStateEx& file, const platform::Value& entry) const;
  // Ends the task with 115 unless every file has a data URL, a known size
  // and no more bytes sent than its size: what the data phase needs, checked
  // when it is about to start (other replies may list files without them).
  bool checkFileList();
  // The "file" members of a file-list message, one per file: its current
  // name, and its size and time as the first call measured them.
  virtual platform::Array fileListEntries() const;

  // Starts a data request for the current file, replacing whatever was in
  // flight, and logs "<verb>: <url>".
  void startDataRequest(platform::UrlRequest request, std::string_view verb);
  // The current file's data request begins now, at the file's offset;
  // startDataRequest() does this, a subclass that moves the bytes by other
  // means calls it itself.
  void beginDataRequest();
  // The current file's data request ended with `httpStatus` (0: no
  // response), as the connection callbacks end it; for a subclass that
  // moves the bytes by other means.
  void endDataRequest(int httpStatus);
  // The current file continues from `offset`: its byte count and the
  // request's starting point become `offset`.
  void resumeFrom(std::uint64_t offset);
  // For a subclass that moves small files ahead of their turn on requests
  // of its own: the current file's move ahead has `ended` or not. Its data
  // request begins; once ended, `take` runs from the loop (a run of such
  // files nests no call a file) while the data phase is still at this
  // file, and the file is moved in turn (doTransferData) when `take` gives
  // false. True when the file waits for a move under way: the subclass
  // takes it when that ends.
  bool goOnFromAhead(bool ended, std::function<bool()> take);
  // The move ahead of file `index` ended: when the current file is that
  // one and `waiting` for it (cleared then), `take` runs, and the file is
  // moved in turn when it gives false.
  void aheadEnded(std::size_t index, bool& waiting, const std::function<bool()>& take);
  // The data phase hands over to a new negotiation now, whose list says
  // where each file stands on the file server: for a subclass whose move
  // ahead of several files was cut (as a cut request of the current file
  // hands over). Counts as a round (see noteHeld).
  void renegotiate();
  // The URL of a run of files (".../<first>-<last>") from the data URL of
  // its first file, ".../<first>": the part before "<first>"; none when that
  // URL does not end with the file's index.
  static std::optional<std::string> runUrlPrefix(const platform::Url& url, std::size_t first);
  // HTTP status of the current file's data response; 0 before it arrives.
  int lastHttpCode() const { return lastHttpCode_; }

  static bool isHttpSuccess(int status) { return status >= 200 && status <= 299; }
  // Whether a connection callback is the current data request's. Its body
  // goes to the sink a subclass names for it (bodySink), or nowhere.
  bool isDataCallback(const platform::UrlConnection& connection) const;

  bool retryAction() override;
  void setRequestHeader(platform::UrlRequest& request) override;

  void didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) override;
  void didReceiveData(platform::UrlConnection& connection, platform::ByteView data) override;
  void didFail(platform::UrlConnection& connection, const platform::Error& error) override;
  void didFinishLoading(platform::UrlConnection& connection) override;

 private:
  void didReceivedFileInfo(const platform::Value& jsonData);
  // Ends the task as the final message that went out said: FinishedCancel
  // after "cancel", FinishedError after "fail".
  void finishAsFinalMessageSaid();
  // Negotiation budget, then a "transfer" message.
  void startUpdateFileList();
  // Sends a file-list message with `state` ("transfer", "complete",
  // "cancel", "fail").
  void updateFileList(const std::string& state);
  // Data budget, the first incomplete file, doTransferData().
  void startTransferData();
  // Called whenever the data phase hands over to a new negotiation: counts
  // rounds without progress (see noteHeld); false (after failing the task)
  // once too many came in a row.
  bool noteRoundEnded();
  // The data phase goes on: not cancelled, failed or finished (a report
  // may have ended the task meanwhile).
  bool isDataPhaseOn() const;

  // Fixed at creation.
  const std::string type_;
  Phase phase_ = Phase::KeyStep;

  // From the key reply.
  OptionalText key_;
  OptionalText fileServer_;

  // From the file-list replies.
  OptionalText peerDeviceId_;
  bool passive_ = false;
  bool noRetry_ = false;
  std::int64_t declined_ = 0;
  // The state word of the last file-list message, which a retry repeats.
  std::string lastFileListState_ = "transfer";
  // A final "cancel" or "fail" message has been sent.
  bool isSendFinishing_ = false;

  // The data phase.
  FileStateList fileStateList_;
  // Each file's size and time as fileListEntries() first measured them.
  struct Measured {
    std::uint64_t size = 0;
    std::int64_t time = 0;
  };
  mutable std::vector<Measured> measured_;
  std::size_t transferStateIdx_ = 0;
  // The current file's byte count when its data request began, and when its
  // data response arrived (when its request began, until then).
  std::uint64_t requestStartSize_ = 0;
  std::uint64_t oldTransferSize_ = 0;
  int lastHttpCode_ = 0;

  // Progress, for the cap on idle rounds: the highest offset each file was
  // ever held up to, and whether one grew in the current round.
  std::vector<std::uint64_t> highestHeld_;
  bool progressThisRound_ = false;
  int idleRounds_ = 0;
};

}  // namespace fv
