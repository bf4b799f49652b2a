/*
 * Drives one file transfer through its phases: the key step, negotiating the file list with the
 * file server, the data phase, and Stopped. Replies pass through didReceivedData to didReceivedKey
 * or didReceivedFileInfo according to phase_. A reply with state "transfer" starts the data phase,
 * where subclasses supply generateKey and doTransferData, and every data request ends in
 * onEndTransfer. That method either moves on to the next file or opens a new file-list round, and
 * rounds that hold no new bytes count toward kMaxIdleRounds. After the key step, a cancel or an
 * error sends a last "cancel" or "fail" file list, and the task finishes when that message is
 * answered or fails.
 */
#include "engine/TransferTask.h"

#include "engine/KeyServerWire.h"
#include "engine/NetworkInfo.h"
#include "engine/TaskState.h"
#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/net/HttpDate.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/security/Random.h"
#include "platform/storage/FileManager.h"

namespace fv {

using platform::Value;

namespace {

// Placeholder a file server URL may carry in place of its host; getTransferURL replaces it with
// the host of baseUrl().
constexpr std::string_view kServerIp = "{SERVER_IP}";
// States this side sends in a file-list message; the reply's "state" is compared with the same
// words.
constexpr const char* kTransfer = "transfer";
constexpr const char* kComplete = "complete";
constexpr const char* kCancel = "cancel";
constexpr const char* kFail = "fail";

// A non-negative whole number of a reply; nullopt for any other kind.
std::optional<std::uint64_t> sizeMember(const Value& v) {
  // Negative ints are rejected, so the cast to unsigned cannot wrap.
  if (!v.isInt() || v.asInt() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v.asInt());
}

}  // namespace

TransferTask::TransferTask(ConstructionKey constructionKey, std::string type, FileStateList files, OptionalText key)
    : KeyServerTask(constructionKey), type_(std::move(type)), key_(std::move(key)), fileStateList_(std::move(files)) {}

// Names only the two states this class owns; every other state is named by the base class.
std::optional<std::string> TransferTask::StateToString(TaskState state) const {
  if (state == TaskState::Preparing || state == TaskState::Transferring) return stateName(state);
  return KeyServerTask::StateToString(state);
}

std::optional<std::string> TransferTask::DetailedStateToString(DetailedState detailedState) const {
  // Every detailed code from 100 to 122 is named here; lower codes go to KeyServerTask.
  if (code(detailedState) >= code(DetailedState::PreparingRequestKey) &&
      code(detailedState) <= code(DetailedState::ErrorFileReadFailed))
    return detailedStateName(detailedState);
  return KeyServerTask::DetailedStateToString(detailedState);
}

// Builds a decimal id from a number between 1000 and 9999 followed by the current seconds since
// 1970. For example, random 12345 gives 1000 + 12345 % 9000 = 4345, so the id starts with "4345".
std::string TransferTask::generateId() {
  std::uint16_t random = 0;
  // If the random source fails, the number becomes 1000.
  if (!platform::fillRandom({reinterpret_cast<std::uint8_t*>(&random), sizeof random})) random = 0;
  const int number = 1000 + random % 9000;
  const auto seconds = static_cast<std::int64_t>(platform::Clock::current()->now().secondsSince1970);
  return platform::format("%d%d", number, seconds);
}

std::optional<platform::Url> TransferTask::getTransferURL(std::string_view url) const {
  std::string host = baseUrl().host();
  // A host that contains colons is an IPv6 literal and must be bracketed before it goes into a
  // URL, so ::1 becomes [::1].
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  auto parsed = platform::Url::parse(platform::replaceAll(url, kServerIp, host));
  if (!parsed) return std::nullopt;
  const std::string scheme = platform::toLowerAscii(parsed->scheme());
  // Only http or https with a non-empty host is accepted. Anything else leaves the file without a
  // URL, and checkFileList then rejects it.
  if ((scheme != "http" && scheme != "https") || parsed->host().empty()) return std::nullopt;
  return parsed;
}

std::string TransferTask::formatModifiedTime(std::int64_t secondsSince1970) {
  return platform::formatHttpDate(secondsSince1970);
}

std::optional<std::int64_t> TransferTask::parseModifiedTime(std::string_view text) {
  return platform::parseHttpDate(text);
}

// --- phases ------------------------------------------------------------------

void TransferTask::updateServer() {
  // Resends the message of the current phase. In negotiation the last file-list state is repeated,
  // so a pending "cancel" or "fail" is not turned back into "transfer".
  switch (phase_) {
    case Phase::KeyStep: return generateKey();
    case Phase::Negotiation: return updateFileList(lastFileListState_);
    case Phase::Data: return doTransferData();
    case Phase::Stopped: return;
  }
}

// Subclasses must override generateKey and doTransferData; calling either base version raises an
// unrecognized-selector error.
void TransferTask::generateKey() { platform::raiseUnrecognizedSelector("TransferTask", "generateKey"); }

void TransferTask::doTransferData() { platform::raiseUnrecognizedSelector("TransferTask", "doTransferData"); }

// The base version only restarts at the first file and accepts the list. Returning false makes
// didReceivedFileInfo stop reading that reply.
bool TransferTask::setFileState(const platform::Array&) {
  transferStateIdx_ = 0;
  return true;
}

// Replies that arrive in the data phase or after Stopped are ignored here.
void TransferTask::didReceivedData(const Value& jsonData) {
  if (phase_ == Phase::KeyStep)
    didReceivedKey(jsonData);
  else if (phase_ == Phase::Negotiation)
    didReceivedFileInfo(jsonData);
}

void TransferTask::didReceivedKey(const Value& jsonData) {
  key_ = textMember(jsonData, "key");
  fileServer_ = textMember(jsonData, "server");
  // Without a file server there is nobody to move the files with.
  if (!key_ || !fileServer_ || !platform::Url::parse(*fileServer_)) {
    // A reply that lacks a key or a parseable server address ends the task before any negotiation
    // starts.
    exitWithError(DetailedState::ErrorWrongKey);
    return;
  }
  // Reports the new key as the object before the first file-list round begins.
  progress(TaskState::Preparing, DetailedState::PreparingUpdatedKey, Value(*key_));
  startUpdateFileList();
}

void TransferTask::startUpdateFileList() {
  // Each round that starts from "transfer" gets a fresh negotiation retry budget.
  setRetryBudget(kNegotiationBudget);
  updateFileList(kTransfer);
}

platform::Array TransferTask::fileListEntries() const {
  // Measured once, for the first message (the key request): every later one
  // offers the sizes and times the key was made with (a file that changes
  // after that fails its read), and a large folder is not measured again
  // for each message. The names are the current ones: the file server may
  // rename a file.
  if (measured_.size() != fileStateList_.size()) {
    measured_.clear();
    measured_.reserve(fileStateList_.size());
    for (const auto& file : fileStateList_) {
      Measured measured;
      if (auto path = file->path()) {
        // What the upload will read: a link's target, not the link itself.
        if (auto attributes = platform::FileManager::attributesOfTarget(*path)) {
          measured.size = attributes->size;
          measured.time = static_cast<std::int64_t>(attributes->modificationDate.secondsSince1970);
        }
      } else if (auto asset = file->asset()) {
        measured.size = asset->size();
        measured.time = static_cast<std::int64_t>(asset->date().secondsSince1970);
      }
      measured_.push_back(measured);
    }
  }
  platform::Array files;
  files.reserve(fileStateList_.size());
  // measured_[i] belongs to file i; this holds because measured_ was rebuilt whenever its count
  // differed from the file list.
  for (std::size_t i = 0; i < fileStateList_.size(); ++i) {
    platform::Dictionary entry{
        {"name", fileStateList_[i]->name()}, {"size", measured_[i].size}, {"time", measured_[i].time}};
    files.emplace_back(std::move(entry));
  }
  return files;
}

void TransferTask::updateFileList(const std::string& state) {
  // Cancelling the retry timer and any data request first leaves the file-list message as the only
  // request in flight.
  cancelRetryTimer();
  stopDataRequest();
  phase_ = Phase::Negotiation;
  lastFileListState_ = state;
  progress(TaskState::Preparing, DetailedState::PreparingRequestMode);
  // File-list messages go to the file server named in the key reply, once one is known.
  if (fileServer_) setServerURL(*fileServer_);
  // Before a key is known, the key is sent as an empty string.
  platform::Dictionary body{{"key", key_.value_or("")}, {"state", state}};
  if (!fileStateList_.empty()) body.set("file", fileListEntries());
  // A "cancel" or "fail" message is marked FinalMessage. Its reply then ends the task through
  // finishAsFinalMessageSaid instead of being read as negotiation.
  const RequestStep step = state == kCancel || state == kFail ? RequestStep::FinalMessage : RequestStep::Negotiation;
  if (!getServerJsonData(step, type_, body, {NetworkInfo::getInstance()})) {
    // If the request cannot even be started, a retry is tried; with no retry left, the task fails
    // with ErrorServerNetwork.
    if (!retryAction()) exitWithError(DetailedState::ErrorServerNetwork);
  }
}

void TransferTask::didReceivedFileInfo(const Value& jsonData) {
  progress(TaskState::Preparing, DetailedState::PreparingUpdatedMode);
  if (step() == RequestStep::FinalMessage) {
    // This side is leaving: whatever the file server answers, nothing
    // starts again.
    finishAsFinalMessageSaid();
    return;
  }
  passive_ = jsonData["passive"].asBool();
  noRetry_ = jsonData["no_retry"].asBool();
  // declined_ only grows: a reply with a lower count keeps the highest count seen so far.
  if (jsonData["declined"].isInt() && jsonData["declined"].asInt() > declined_) declined_ = jsonData["declined"].asInt();
  if (auto key = textMember(jsonData, "key")) key_ = std::move(key);
  if (jsonData["file"].isArray()) {
    // The list counts as an update when the first file already has a data URL from an earlier
    // list; PreparingUpdatedFileList is reported only for the first list.
    const bool update = !fileStateList_.empty() && fileStateList_.front()->url();
    if (!setFileState(jsonData["file"].asArray())) return;
    if (!update) progress(TaskState::Preparing, DetailedState::PreparingUpdatedFileList);
  }
  if (auto peer = textMember(jsonData, "peer_device_id")) peerDeviceId_ = std::move(peer);

  // A missing state reads as empty. The checks below run in order, so a reply with an empty file
  // list fails with ErrorWrongFileList, even for "transfer" or an empty state.
  const std::string state = textMember(jsonData, "state").value_or("");
  if (state == kComplete) {
    // Success is reported only when confirmComplete agrees; otherwise this reply does nothing
    // more.
    if (confirmComplete()) progress(TaskState::Finished, DetailedState::FinishedSuccess);
    return;
  }
  if (state == "no_request") {
    // Nobody on the other side yet: ask again, but not in a busy loop.
    setRetryBudget(kNegotiationBudget);
    // The next attempt sends "transfer" again, whatever state got this answer.
    lastFileListState_ = kTransfer;
    armRetryTimer();
    return;
  }
  if (state == kCancel) {
    progress(TaskState::Finished, DetailedState::FinishedCancel);
  } else if (state == kFail) {
    progress(TaskState::Finished, DetailedState::FinishedError);
  } else if (state == "wrong_key") {
    exitWithError(DetailedState::ErrorWrongKey);
  } else if (fileStateList_.empty()) {
    exitWithError(DetailedState::ErrorWrongFileList);
  } else if (state == kTransfer) {
    // An upload's files get their data URLs from a file list; one that
    // never came must not start the data phase.
    if (checkFileList() && prepareDataPhase()) startTransferData();
  } else {
    progress(TaskState::Finished, DetailedState::FinishedError);
  }
}

// Same wait as for "no_request", except that lastFileListState_ is kept, so the retry repeats the
// last state sent.
void TransferTask::askAgainLater() {
  setRetryBudget(kNegotiationBudget);
  armRetryTimer();
}

void TransferTask::finishAsFinalMessageSaid() {
  stopDataRequest();
  cancelConnection();
  // A final "cancel" finishes as cancelled; any other final message finishes as an error.
  progress(TaskState::Finished,
           lastFileListState_ == kCancel ? DetailedState::FinishedCancel : DetailedState::FinishedError);
}

void TransferTask::willFinish(DetailedState outcome) {
  // Every way a transfer stops without finishing comes here once.
  if (outcome != DetailedState::FinishedSuccess) didTransferFailed();
  KeyServerTask::willFinish(outcome);
}

// Once Stopped, updateServer does nothing, so a retry timer that fires later sends no message.
void TransferTask::didTransferFailed() { phase_ = Phase::Stopped; }

void TransferTask::takeOverEntry(TransferFileStateEx& file, const Value& entry) const {
  // The file server may rename a file.
  if (auto name = textMember(entry, "name")) file.setName(std::move(*name));
  const OptionalText url = textMember(entry, "url");
  // A URL that is missing, or that getTransferURL rejects, clears the one held before, so
  // checkFileList will refuse the file.
  file.setUrl(url ? getTransferURL(*url) : std::nullopt);
  // "sent", "size" and "time" in turn: a member of the wrong kind is logged
  // and ends the reading of this entry, keeping what was read before it. An
  // absent "sent" or "time" is 0; an absent "size" is unknown.
  auto wrongKind = [] { platform::logf("Error:%@", platform::exception_names::kInvalidArgument); };
  const Value& sent = entry["sent"];
  // For example, an entry with "sent": 10 and "size": "x" sets the transferred count to 10, logs
  // the error, and leaves the total size and the time as they were.
  if (!sent.isNull() && !sizeMember(sent)) return wrongKind();
  file.setTransferSize(sizeMember(sent).value_or(0));
  const Value& size = entry["size"];
  if (!size.isNull() && !sizeMember(size)) return wrongKind();
  file.setTotalSize(sizeMember(size).value_or(TransferFileState::kUnknownSize));
  const Value& time = entry["time"];
  if (!time.isNull() && !time.isInt()) return wrongKind();
  file.setModifiedTime(time.asInt());
}

// The first bad file ends the task with ErrorWrongFileList and returns false; an empty list
// passes.
bool TransferTask::checkFileList() {
  for (const auto& file : fileStateList_) {
    const char* problem = nullptr;
    if (!file->url())
      problem = "no http or https data URL";
    else if (file->totalSize() == TransferFileState::kUnknownSize)
      problem = "no size";
    else if (file->transferSize() > file->totalSize())
      problem = "more sent than its size";
    if (problem) {
      platform::logf("Wrong file list: %@: %@", file->name(), problem);
      exitWithError(DetailedState::ErrorWrongFileList);
      return false;
    }
  }
  return true;
}

void TransferTask::startTransferData() {
  phase_ = Phase::Data;
  transferStateIdx_ = 0;
  setRetryBudget(kDataBudget);
  // Starts at the first incomplete file. If every file is already complete, the index stays at 0
  // and doTransferData runs for the first file.
  for (std::size_t i = 0; i < fileStateList_.size(); ++i) {
    const auto& file = fileStateList_[i];
    if (!file->isComplete()) {
      transferStateIdx_ = i;
      break;
    }
    platform::logf("Skip file: %@ (%@)", file->name(), file->path());
  }
  doTransferData();
}

void TransferTask::startDataRequest(platform::UrlRequest request, std::string_view verb) {
  cancelRetryTimer();
  stopDataRequest();
  beginDataRequest();
  std::optional<std::string> url;
  // The URL is copied, and only when logging, before the request is moved into startRequest.
  if (platform::isLogging()) url = request.url().absoluteString();
  startRequest(RequestStep::Data, std::move(request));
  if (url) platform::logf("%@: %@", verb, *url);
}

void TransferTask::beginDataRequest() {
  // Both counts start where the file stands, so onEndTransfer can tell whether bytes moved and can
  // roll back to requestStartSize_. lastHttpCode_ 0 means no response has arrived yet.
  if (auto file = currentFile()) requestStartSize_ = oldTransferSize_ = file->transferSize();
  lastHttpCode_ = 0;
}

void TransferTask::endDataRequest(int httpStatus) {
  lastHttpCode_ = httpStatus;
  auto file = currentFile();
  if (!file) {
    exitWithError(DetailedState::ErrorWrongFileList);
    return;
  }
  onEndTransfer(file);
}

// When ended is false, it answers true and the caller goes on at once. Otherwise the next step is
// posted to the run loop, bound weakly to the task, and it answers false so the caller stops. The
// posted step is dropped if the task finished, left the data phase, or moved to another file in
// the meantime.
bool TransferTask::goOnFromAhead(bool ended, std::function<bool()> take) {
  beginDataRequest();
  if (!ended) return true;
  auto goOn = [index = transferStateIdx_, take = std::move(take)](BaseTask& base) {
    auto& task = static_cast<TransferTask&>(base);
    // A final message, a new negotiation or another file meanwhile: that is
    // the task's course now.
    if (task.isFinished() || task.phase_ != Phase::Data || task.transferStateIdx_ != index) return;
    if (!take()) task.doTransferData();
  };
  platform::RunLoop::current()->post(platform::bindWeak(shared_from_this(), std::move(goOn)));
  return false;
}

void TransferTask::aheadEnded(std::size_t index, bool& waiting, const std::function<bool()>& take) {
  // Acts once per wait, and only for the current file during the data phase. waiting is cleared
  // before take runs, so a second end of the same request does nothing.
  if (!waiting || index != transferStateIdx_ || phase_ != Phase::Data) return;
  waiting = false;
  if (!take()) doTransferData();
}

void TransferTask::renegotiate() {
  stopDataRequest();
  // A new round starts only while the data phase is still on and the idle-round limit is not
  // exceeded.
  if (isDataPhaseOn() && noteRoundEnded()) startUpdateFileList();
}

std::optional<std::string> TransferTask::runUrlPrefix(const platform::Url& url, std::size_t first) {
  std::string text = url.absoluteString();
  const std::string tail = "/" + std::to_string(first);
  if (!text.ends_with(tail)) return std::nullopt;
  text.resize(text.size() - tail.size() + 1);
  return text;
}

void TransferTask::resumeFrom(std::uint64_t offset) {
  // Both counts move to the offset, so movement is measured from there.
  if (auto file = currentFile()) file->setTransferSize(offset);
  oldTransferSize_ = offset;
}

TransferTask::FilePtr TransferTask::currentFile() const {
  // An index past the end gives null, and callers treat that as ErrorWrongFileList.
  if (transferStateIdx_ >= fileStateList_.size()) return nullptr;
  return fileStateList_[transferStateIdx_];
}

// --- data-phase callbacks -----------------------------------------------------

bool TransferTask::isDataCallback(const platform::UrlConnection& connection) const {
  // Only callbacks from the current connection in the Data step are handled by this class; all
  // others go to the base.
  return step() == RequestStep::Data && isCurrentConnection(connection);
}

void TransferTask::didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) {
  if (!isDataCallback(connection)) return KeyServerTask::didReceiveResponse(connection, response);
  auto file = currentFile();
  if (!file) {
    exitWithError(DetailedState::ErrorWrongFileList);
    return;
  }
  lastHttpCode_ = response.statusCode();
  noteResponse(lastHttpCode_);
  // A non-success status is only recorded here; onEndTransfer acts on it when the request ends.
  if (!isHttpSuccess(lastHttpCode_)) {
    platform::logf("http code: %d", lastHttpCode_);
    return;
  }
  onStartTransfer(file, response);
}

// Response body bytes in the data phase are not used by this class.
void TransferTask::didReceiveData(platform::UrlConnection& connection, platform::ByteView data) {
  if (!isDataCallback(connection)) return KeyServerTask::didReceiveData(connection, data);
}

void TransferTask::didFail(platform::UrlConnection& connection, const platform::Error& error) {
  if (!isDataCallback(connection)) return KeyServerTask::didFail(connection, error);
  noteNetworkFailure(error);
  // A failed request ends with whatever status had arrived, or 0 if none did.
  endDataRequest(lastHttpCode_);
}

void TransferTask::didFinishLoading(platform::UrlConnection& connection) {
  if (!isDataCallback(connection)) return KeyServerTask::didFinishLoading(connection);
  endDataRequest(lastHttpCode_);
}

void TransferTask::onStartTransfer(const FilePtr& file, const platform::HttpResponse&) {
  oldTransferSize_ = file->transferSize();
}

void TransferTask::onEndTransfer(const FilePtr& file) {
  stopDataRequest();
  if (!isDataPhaseOn()) return;
  // Compares with oldTransferSize_, which beginDataRequest, onStartTransfer and resumeFrom set.
  const bool moved = file->transferSize() != oldTransferSize_;
  // The held offset is recorded before a refused request's bytes are rolled back below.
  noteHeld(transferStateIdx_, heldAfterRequest(*file));
  // Bytes handed to a request the file server refused did not arrive: the
  // file goes on from where that request started.
  if (lastHttpCode_ != 0 && !isHttpSuccess(lastHttpCode_)) file->setTransferSize(requestStartSize_);
  if (!isFileDelivered(*file)) {
    // If bytes moved and the status was not 404, a pause is reported and the file list is asked
    // for again. Otherwise the same request is retried; with status 410, or when no retry is left,
    // a new file-list round starts instead.
    if (lastHttpCode_ != 404 && moved) {
      progress(TaskState::Transferring, DetailedState::TransferringPause, Value(file));
      if (isDataPhaseOn() && noteRoundEnded()) startUpdateFileList();
    } else if ((lastHttpCode_ == 410 || !retryAction()) && noteRoundEnded()) {
      // 410: the file server says this transfer has ended (the other side
      // failed or left); the file list says how at once, where a retry of
      // the same request would only be refused again.
      startUpdateFileList();
    }
    return;
  }
  progress(TaskState::Transferring, DetailedState::TransferringEndFile, Value(file));
  // The delegate may have cancelled (or failed) the task on that report: its
  // final message is in flight then, and a next request would replace it.
  if (!isDataPhaseOn()) return;
  // After the last file, "complete" is sent. Otherwise the next file starts with a fresh data
  // budget.
  if (transferStateIdx_ + 1 >= fileStateList_.size()) {
    if (noteRoundEnded()) updateFileList(kComplete);
    return;
  }
  setRetryBudget(kDataBudget);
  ++transferStateIdx_;
  doTransferData();
}

bool TransferTask::isDataPhaseOn() const {
  // A cancel, a finish, or a pending final message each turns the data phase off.
  return !isCancelled() && !isFinished() && !isSendFinishing_ && phase_ == Phase::Data;
}

void TransferTask::noteHeld(std::size_t index, std::uint64_t offset) {
  // The table grows on demand with zeros, and only an offset higher than the one held before
  // counts as progress.
  if (highestHeld_.size() <= index) highestHeld_.resize(index + 1, 0);
  if (offset <= highestHeld_[index]) return;
  highestHeld_[index] = offset;
  progressThisRound_ = true;
}

bool TransferTask::noteRoundEnded() {
  if (progressThisRound_) {
    idleRounds_ = 0;
  } else if (++idleRounds_ > kMaxIdleRounds) {
    platform::logf("No progress in %d rounds", idleRounds_);
    exitWithError(DetailedState::ErrorServerNetwork);
    return false;
  }
  // Clears the flag so the next round has to show its own progress.
  progressThisRound_ = false;
  return true;
}

// --- retries, cancel, errors -----------------------------------------------------

bool TransferTask::retryAction() {
  // A no_retry reply disables retries outside the data phase only.
  if (phase_ != Phase::Data && noRetry_) return false;
  return KeyServerTask::retryAction();
}

void TransferTask::setRequestHeader(platform::UrlRequest& request) {
  // Messages to the file server carry basic auth; every other request gets the base's headers.
  const bool fileServerMessage = step() == RequestStep::Negotiation || step() == RequestStep::FinalMessage;
  if (fileServerMessage)
    setBasicAuthHeader(request);
  else
    KeyServerTask::setRequestHeader(request);
}

Ending TransferTask::cancel() {
  checkOnOwnLoop();
  // During the key step, or once a final message is pending or the task is finished, the base
  // cancel applies. Otherwise "cancel" is sent to the file server and the task waits for its
  // reply.
  if (phase_ == Phase::KeyStep || isSendFinishing_ || isFinished()) {
    stopDataRequest();
    return KeyServerTask::cancel();
  }
  platform::log("Cancel Event.");
  // Set before the message goes out, so the data phase is off and a second cancel goes straight to
  // the base.
  isSendFinishing_ = true;
  updateFileList(kCancel);
  return Ending::AwaitingFinalReply;
}

Ending TransferTask::exitWithError(DetailedState detailedState) {
  if (isSendFinishing_ && !isFinished()) {
    // The final message could not be delivered, or something else failed
    // after it: the transfer's error (or cancel) was reported already.
    finishAsFinalMessageSaid();
    return Ending::Finished;
  }
  // Before negotiation, or once finished, the failure is handled by the base with no final
  // message.
  if (phase_ == Phase::KeyStep || isFinished()) {
    stopDataRequest();
    cancelConnection();
    return KeyServerTask::exitWithError(detailedState);
  }
  // The error is reported first, then "fail" is sent; the task finishes when that message is
  // answered or fails.
  progress(TaskState::Error, detailedState);
  isSendFinishing_ = true;
  updateFileList(kFail);
  return Ending::AwaitingFinalReply;
}

}  // namespace fv
