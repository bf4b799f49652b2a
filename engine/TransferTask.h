#pragma once
// TransferTask is what sending and receiving files have in common. One task
// runs three phases in turn: the key step on the key server (the upload
// creates a key, the download looks one up), the file-list negotiation with
// the file server the key reply names ("send" or "recv" messages, which the
// file server pairs by key), and the data phase, in which each file moves
// with a ranged request and resumes where it stopped. The file server's
// state word says whether to move data, wait, or stop; a final "cancel" or
// "fail" message tells it this side is leaving.
//
// Attempts: the key step shares the login's 3 attempts 3 s apart; each
// negotiation gets 5 attempts 3 s apart; the data phase 10 attempts 1 s apart
// per file. A file that stops after moving bytes is renegotiated at once
// (the file server says where to resume). Rounds that move no byte at all
// are capped: after kMaxIdleRounds of them in a row the task fails with
// (2, 5) rather than trying forever. A "no_request" answer (no counterpart
// yet) is asked again after the negotiation delay, never at once.
//
// Like every task it is bound to the run loop of the thread that runs it;
// subclasses provide the key request, the per-file data request and what to
// do with its bytes.

#include <cstdint>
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
  enum Phase : int { KeyStep = 0, Stopped = 1, Negotiation = 2, Data = 3 };
  using FilePtr = std::shared_ptr<TransferFileStateEx>;
  using FileStateList = std::vector<FilePtr>;

  // Renegotiations in a row, after rounds that moved no byte, before the
  // task gives up.
  static constexpr int kMaxIdleRounds = 3;

  // `type` is the file server's path: "send" or "recv".
  TransferTask(ConstructionKey key, std::string type);

  const OptionalText& key() const { return key_; }
  const FileStateList& getFileStateList() const { return fileStateList_; }
  const OptionalText& getPeerDeviceId() const { return peerDeviceId_; }
  const OptionalText& fileServer() const { return fileServer_; }
  bool isPassive() const { return passive_; }
  int connectionState() const { return connectionState_; }

  // States 100-101 and detailed states 100-122; others through the base.
  std::optional<std::string> StateToString(TaskState state) const override;
  std::optional<std::string> DetailedStateToString(DetailedState detailedState) const override;

  // After the key step: sends a final "cancel" and finishes on its reply. A
  // second cancel before that reply stops at once with (1, 1).
  void cancel() override;
  // After the key step: reports (2, d), sends a final "fail" and finishes on
  // its reply.
  void exitWithError(DetailedState detailedState) override;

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
  virtual void onTransfer(const FilePtr& file, platform::ByteView data);
  virtual void onEndTransfer(const FilePtr& file);
  // Whether the current file's bytes are all on the far side once its
  // request has ended; the base trusts the byte count.
  virtual bool isFileDelivered(const TransferFileStateEx& file) const { return file.isComplete(); }
  // The transfer stopped without finishing: the phase becomes Stopped.
  virtual void didTransferFailed();
  // The data request in flight (if any) is being given up.
  virtual void stopDataRequest() {}

  // The key reply: key and file server, then the negotiation.
  virtual void didReceivedKey(const platform::Value& jsonData);
  void didReceivedFileInfo(const platform::Value& jsonData);
  void didReceivedData(const platform::Value& jsonData) override;

  // Budget 5 x 3 s, then a "transfer" message.
  void startUpdateFileList();
  // Sends a file-list message with `state` ("transfer", "complete",
  // "cancel", "fail").
  void updateFileList(const std::string& state);
  // Budget 10 x 1 s, the first incomplete file, doTransferData().
  void startTransferData();
  // Starts a data request for the current file, replacing whatever was in
  // flight, and logs "<verb>: <url>".
  void startDataRequest(platform::UrlRequest request, std::string_view verb);
  // Reads "name" (when a text), "url", "sent", "size" and "time" of one
  // reply entry into `file`; a member of the wrong kind is logged and ends
  // the reading of the entry.
  void takeOverEntry(TransferFileStateEx& file, const platform::Value& entry) const;
  // Ends the task with 115 unless every file has a data URL, a known size
  // and no more bytes sent than its size.
  bool checkFileList();
  // Reports (2, d) from a reply handler and stops the phase unless a final
  // "fail" message went out (its reply stops it).
  void failFromReply(DetailedState detailedState);

  // The "file" members of a file-list message, one per file.
  virtual platform::Array fileListEntries() const;

  static bool isHttpSuccess(int status) { return status >= 200 && status <= 299; }

  bool retryAction() override;
  void setRequestHeader(platform::UrlRequest& request) override;

  void didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) override;
  void didReceiveData(platform::UrlConnection& connection, platform::ByteView data) override;
  void didFail(platform::UrlConnection& connection, const platform::Error& error) override;
  void didFinishLoading(platform::UrlConnection& connection) override;

  // The current file; null when the index is past the end of the list.
  FilePtr currentFile();

  OptionalText key_;
  OptionalText fileServer_;
  OptionalText peerDeviceId_;
  FileStateList fileStateList_;
  int transferStateIdx_ = 0;
  int connectionState_ = KeyStep;
  std::string type_;
  bool passive_ = false;
  bool noRetry_ = false;
  std::uint64_t oldTransferSize_ = 0;
  int lastHttpCode_ = 0;
  bool isSendFinishing_ = false;

 private:
  // Called whenever the data phase hands over to a new negotiation: counts
  // rounds that moved nothing; false (after failing the task) once too many
  // came in a row.
  bool noteRoundEnded();
  bool isDataCallback(const platform::UrlConnection& connection) const;

  // The state word of the last file-list message, which a retry repeats.
  std::string lastFileListState_ = "transfer";
  bool movedThisRound_ = false;
  int idleRounds_ = 0;
};

}  // namespace fv
